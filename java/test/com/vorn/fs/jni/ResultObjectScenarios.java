package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Every constructor position of the result objects, built from given values. Child JVM. */
class ResultObjectScenarios {
  @BeforeAll
  static void cache() {
    assertEquals(0, ResultProbe.cacheClasses());
  }

  static int[] ints(int type, int subtype, int repl, int mode, int compression, int vtype) {
    return new int[] {type, subtype, repl, mode, 0, 0, compression, 7, 8, 9, 11, 12, 13, vtype};
  }

  @Test
  void fileStatusTakesEveryValueInItsPosition() {
    JNIFileStatus s =
        ResultProbe.fileStatus(
            "c1", 12345, 65536, 1_600_000_000_123L, 1_600_000_000_456L,
            ints(2, 0, 3, 0x81ed, 2, 0), true, true, null, "/a/b", false, "alt");
    assertEquals(12345, s.size);
    assertTrue(s.isDir);
    assertFalse(s.isTable);
    assertEquals(3, s.replication);
    assertEquals(65536, s.chunkSize);
    assertEquals(1_600_000_000_123L, s.mtimeMs);
    assertEquals(1_600_000_000_456L, s.atimeMs);
    assertEquals((short) 0x81ed, s.mode);
    assertEquals("root", s.owner);
    assertEquals("root", s.group);
    assertEquals("alt", s.alternate);
    assertNull(s.linkTarget);
    assertEquals("/a/b", s.path);
    assertTrue(s.compressed);
    assertEquals("lz4", s.compression);
    assertEquals(7, s.cid);
    assertEquals(8, s.cinum);
    assertEquals(9, s.uniq);
    assertNull(s.volLinkVolume);
    assertEquals(0, s.volLinkCid | s.volLinkCinum | s.volLinkUniq | s.volLinkType);
    assertTrue(s.wireEncrypted);
  }

  @Test
  void fileStatusEdges() {
    // A table; a 16-bit replication sign-extended; an unknown compression;
    // no alternate and no client object; a qualified path.
    JNIFileStatus t =
        ResultProbe.fileStatus(
            "c1", 0, 0, 0, 0, ints(5, 1, 0xffff, 0644, 7, 0), false, false, null, "/a/b", true,
            null);
    assertTrue(t.isTable);
    assertFalse(t.isDir);
    assertEquals(-1, t.replication);
    assertEquals("unknown", t.compression);
    assertNull(t.alternate);
    assertEquals("/vorn/c1//a/b", t.path);
    assertFalse(t.compressed);
    assertFalse(t.wireEncrypted);

    JNIFileStatus v =
        ResultProbe.fileStatus(
            "c1", 0, 0, 0, 0, ints(4, 0, 1, 0755, 0, 2), true, false, "vol9", "/v", false, "");
    assertEquals("vol9", v.volLinkVolume);
    assertEquals(11, v.volLinkCid);
    assertEquals(12, v.volLinkCinum);
    assertEquals(13, v.volLinkUniq);
    assertEquals(2, v.volLinkType);
    assertEquals("default", v.compression);
    assertNull(v.alternate);
    // Fid values past 2^31 come through as their bits.
    int[] big = ints(1, 0, 1, 0644, 1, 0);
    big[7] = -1;
    JNIFileStatus b =
        ResultProbe.fileStatus("c1", 0, 0, 0, 0, big, true, false, null, "/f", false, null);
    assertEquals(-1, b.cid);
    assertEquals("lzf", b.compression);
  }

  @Test
  void blockLocationsAndCapacity() {
    JNIBlockLocation l =
        ResultProbe.blockLocation(
            new String[] {"fs1", "a-very-long-host-name-" + "x".repeat(80)},
            new int[] {5660, 65535},
            "fs1:5660",
            65536,
            131072,
            -2,
            256,
            3,
            17);
    assertArrayEquals(
        new String[] {"fs1:5660", "a-very-long-host-name-" + "x".repeat(80) + ":65535"}, l.names);
    assertArrayEquals(new String[] {"fs1", "a-very-long-host-name-" + "x".repeat(80)}, l.hosts);
    assertEquals("fs1:5660", l.master);
    assertEquals(65536, l.offset);
    assertEquals(131072, l.length);
    assertEquals(-2, l.cid);
    assertEquals(256, l.cinum);
    assertEquals(3, l.uniq);
    assertEquals(17, l.blocks);

    JNIBlockLocation none =
        ResultProbe.blockLocation(new String[0], new int[0], "", 0, 0, 0, 0, 0, 0);
    assertEquals(0, none.names.length);
    assertEquals(0, none.hosts.length);

    JNIFsStatus z = ResultProbe.fsStatus(0, 0);
    assertEquals(0, z.capacity | z.used | z.remaining);
    JNIFsStatus f = ResultProbe.fsStatus(10L << 40, 3L << 40);
    assertEquals(10L << 40, f.capacity);
    assertEquals(3L << 40, f.used);
    assertEquals(7L << 40, f.remaining);
  }
}
