package com.vorn.harness;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Just enough of the protobuf wire format to look into the messages the natives return and to
 * build the few the tests pass in: fields by number, varints and fixed-width numbers as Long,
 * length-delimited fields as byte[].
 */
public final class Proto {
  private final Map<Integer, List<Object>> fields = new HashMap<>();

  private Proto() {}

  public static Proto parse(byte[] b) {
    Proto p = new Proto();
    int[] pos = {0};
    while (pos[0] < b.length) {
      long tag = varint(b, pos);
      int field = (int) (tag >>> 3);
      Object value;
      switch ((int) (tag & 7)) {
        case 0:
          value = varint(b, pos);
          break;
        case 1:
          value = fixed(b, pos, 8);
          break;
        case 5:
          value = fixed(b, pos, 4);
          break;
        case 2:
          int n = (int) varint(b, pos);
          byte[] v = new byte[n];
          System.arraycopy(b, pos[0], v, 0, n);
          pos[0] += n;
          value = v;
          break;
        default:
          throw new IllegalArgumentException("wire type " + (tag & 7));
      }
      p.fields.computeIfAbsent(field, k -> new ArrayList<>()).add(value);
    }
    return p;
  }

  private static long fixed(byte[] b, int[] pos, int n) {
    long v = 0;
    for (int i = 0; i < n; i++) v |= (long) (b[pos[0]++] & 0xff) << (8 * i);
    return v;
  }

  private static long varint(byte[] b, int[] pos) {
    long v = 0;
    for (int shift = 0; ; shift += 7) {
      byte x = b[pos[0]++];
      v |= (long) (x & 0x7f) << shift;
      if ((x & 0x80) == 0) return v;
    }
  }

  public boolean has(int field) {
    return fields.containsKey(field);
  }

  public long number(int field) {
    return (Long) fields.get(field).get(0);
  }

  public byte[] bytes(int field) {
    return (byte[]) fields.get(field).get(0);
  }

  public Proto message(int field) {
    return parse(bytes(field));
  }

  /** Every message of a repeated message field, in order. */
  public List<Proto> messages(int field) {
    List<Proto> out = new ArrayList<>();
    for (Object o : fields.getOrDefault(field, List.of())) out.add(parse((byte[]) o));
    return out;
  }

  /** The values of a repeated number field (packed or not). */
  public List<Long> numbers(int field) {
    List<Long> out = new ArrayList<>();
    for (Object o : fields.getOrDefault(field, List.of())) {
      if (o instanceof Long) {
        out.add((Long) o);
      } else {
        byte[] packed = (byte[]) o;
        int[] pos = {0};
        while (pos[0] < packed.length) out.add(varint(packed, pos));
      }
    }
    return out;
  }

  /** A message of one bytes field (a Key is field 1). */
  public static byte[] bytesMessage(int field, byte[] value) {
    return new Writer().bytes(field, value).toByteArray();
  }

  /** Builds a message field by field. */
  public static final class Writer {
    private final ByteArrayOutputStream out = new ByteArrayOutputStream();

    private void varint(long v) {
      while ((v & ~0x7fL) != 0) {
        out.write((int) ((v & 0x7f) | 0x80));
        v >>>= 7;
      }
      out.write((int) v);
    }

    public Writer number(int field, long v) {
      varint((long) field << 3);
      varint(v);
      return this;
    }

    public Writer fixed32(int field, int v) {
      varint((long) field << 3 | 5);
      for (int i = 0; i < 4; i++) out.write(v >>> (8 * i));
      return this;
    }

    public Writer bytes(int field, byte[] value) {
      varint((long) field << 3 | 2);
      varint(value.length);
      out.writeBytes(value);
      return this;
    }

    public byte[] toByteArray() {
      return out.toByteArray();
    }
  }
}
