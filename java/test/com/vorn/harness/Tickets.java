package com.vorn.harness;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import com.vorn.security.JNISecurity;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Map;
import java.util.function.Function;

/**
 * Keys, tickets and the files that hold them, made through the security natives (so only in a
 * child JVM that loads the library), as the tests of secure bindings need them.
 */
public final class Tickets {
  // Key types.
  public static final int USER_TICKET_KEY = 0;
  public static final int SERVER_KEY = 1;
  public static final int SERVER_TICKET_FILE_KEY = 2;
  public static final int CROSS_CLUSTER_KEY = 3;

  // TicketAndKey fields, and the Key's own.
  static final int TK_ENCRYPTED_TICKET = 1;
  static final int TK_USER_KEY = 2;
  static final int KEY_BYTES = 1;

  private Tickets() {}

  public static byte[] randomKey() {
    byte[] k = new byte[32];
    JNISecurity.GenerateRandomBlock(k);
    return k;
  }

  public static long nowSeconds() {
    return System.currentTimeMillis() / 1000;
  }

  /** This process's user id. */
  public static int myUid() throws IOException {
    return (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
  }

  /** Runs a byte-array native that must succeed. */
  public static byte[] ok(Function<JNISecurity.MutableErr, byte[]> nativeCall) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] out = nativeCall.apply(err);
    assertEquals(0, err.getValue());
    assertNotNull(out);
    return out;
  }

  /** A serialised TicketAndKey of key type keyType made with serverKey, valid for an hour. */
  public static byte[] ticket(
      int keyType, byte[] serverKey, String user, int uid, int[] gids, boolean blacklistable) {
    return ok(
        e ->
            JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(
                keyType, serverKey, user, uid, gids, nowSeconds() + 3600, 0, blacklistable, e));
  }

  /** The raw user key of a serialised TicketAndKey. */
  public static byte[] userKey(byte[] ticketAndKey) {
    return Proto.parse(ticketAndKey).message(TK_USER_KEY).bytes(KEY_BYTES);
  }

  /** The ticket blob of a serialised TicketAndKey. */
  public static byte[] encryptedTicket(byte[] ticketAndKey) {
    return Proto.parse(ticketAndKey).bytes(TK_ENCRYPTED_TICKET);
  }

  private static String keyFileText(byte[] data) {
    return new String(
        ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(data, e)), StandardCharsets.US_ASCII);
  }

  /** Writes a file readable by its owner alone (creating its directory). */
  public static Path writePrivate(Path p, String text) throws IOException {
    Files.createDirectories(p.getParent());
    Files.deleteIfExists(p);
    Files.createFile(p, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    Files.write(p, text.getBytes(StandardCharsets.US_ASCII));
    return p;
  }

  /** A key file holding the raw key. */
  public static Path writeKeyFile(Path p, byte[] key) throws IOException {
    return writePrivate(p, keyFileText(Proto.bytesMessage(KEY_BYTES, key)) + "\n");
  }

  /** A ticket-and-key file: one line per (cluster, serialised TicketAndKey). */
  public static Path writeTicketFile(Path p, List<Map.Entry<String, byte[]>> entries)
      throws IOException {
    StringBuilder text = new StringBuilder();
    for (Map.Entry<String, byte[]> e : entries) {
      text.append(e.getKey()).append(' ').append(keyFileText(e.getValue())).append('\n');
    }
    return writePrivate(p, text.toString());
  }
}
