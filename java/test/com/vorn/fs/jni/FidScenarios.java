package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.vorn.harness.MiniClusterProcess;
import java.io.IOException;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Files and directories by fid, the servers of containers and the block locations of a
 * multi-chunk file, against a mini cluster. Run in a child JVM by {@link FileIoTest}.
 */
class FidScenarios {
  static final String ROOT = FileIoScenarios.ROOT;
  /** The first data container of the root volume (its chunks live there). */
  static final int DATA_CID = 65538;

  static MiniClusterProcess cluster;
  static long client;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false);
    assertEquals(0, VornClient.init(0, null, false, false, 4, null, 0, 0, 0, 0, 0, 0, 0));
    client =
        VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  static String mkdirs(String parent, String path) {
    ErrorHolder h = new ErrorHolder();
    String fid = VornClient.mkdirsFid(client, parent, path, 0, 0755, false, 0, h, null);
    assertEquals(0, h.error, path);
    assertNotNull(fid, path);
    return fid;
  }

  @Test
  void createFidMakesTheDirectoriesOnTheWayOrFindsThem() {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(client, ROOT, "cf/a/b/f", 0, 0644, 0, h, null);
    assertEquals(0, h.error);
    assertNotEquals(0, f);
    assertEquals(0, VornClient.closeFile(client, f));
    String b = mkdirs(ROOT, "cf/a/b"); // exists: its fid, no error

    long g = VornClient.createFid(client, ROOT, "cf/a/b/g", 0, 0644, 0, h, null);
    assertEquals(0, h.error);
    InodeAttributes attrs = VornClient.openFid(client, b, "g", null, h, null);
    assertNotNull(attrs);
    assertEquals(0, VornClient.closeFile(client, attrs.filePtr));
    assertEquals(0, VornClient.closeFile(client, g));

    // A path ending in '/' makes directories only.
    assertEquals(0, VornClient.createFid(client, ROOT, "cf/c/d/", 0, 0644, 0, h, null));
    assertEquals(0, h.error);
    mkdirs(ROOT, "cf/c/d");

    // A file on the way leaves no directory to go on in.
    assertEquals(0, VornClient.createFid(client, ROOT, "cf/a/b/f/x", 0, 0644, 0, h, null));
    assertEquals(20, h.error);
  }

  @Test
  void mkdirsFidReturnsTheLastDirectoryAndRemoveFidTakesTrees() {
    String o = mkdirs(ROOT, "md/m/n/o");
    assertEquals(o, mkdirs(ROOT, "md/m/n/o"));
    String n = mkdirs(ROOT, "md/m/n");
    String md = mkdirs(ROOT, "md");

    ErrorHolder h = new ErrorHolder();
    // A null name empties the directory and keeps it.
    assertEquals(0, VornClient.removeFid(client, n, null, h, null));
    assertEquals(n, mkdirs(ROOT, "md/m/n"));
    assertNotEquals(o, mkdirs(ROOT, "md/m/n/o"));
    assertEquals(0, VornClient.removeFid(client, md, "m", h, null));
    assertEquals(0, h.error);
    assertNull(VornClient.openFid(client, md, "m", null, h, null));
    assertEquals(2, h.error);
    assertNotEquals(n, mkdirs(ROOT, "md/m/n"));
  }

  @Test
  void fidTextsThatDoNotParseAndEmptyNamesAreRefused() {
    String[][] cases = {{"1.2", "x"}, {"a.b.c", "x"}, {"", "x"}, {ROOT, ""}};
    for (String[] c : cases) {
      ErrorHolder h = new ErrorHolder();
      assertEquals(0, VornClient.createFid(client, c[0], c[1], 0, 0644, 0, h, null));
      assertEquals(22, h.error, c[0] + " " + c[1]);
      h.reset();
      assertNull(VornClient.mkdirsFid(client, c[0], c[1], 0, 0755, false, 0, h, null));
      assertEquals(22, h.error);
      h.reset();
      assertEquals(22, VornClient.removeFid(client, c[0], c[1], h, null));
      h.reset();
      assertNull(VornClient.openFid(client, c[0], c[1], null, h, null));
      assertEquals(22, h.error);
    }
    ErrorHolder h = new ErrorHolder();
    assertNull(VornClient.openFidWithParams(client, "1.2", null, 0, 0, h, null));
    assertEquals(22, h.error);
    // A directory is not a file to open.
    h.reset();
    mkdirs(ROOT, "notafile");
    assertNull(VornClient.openFid(client, ROOT, "notafile", null, h, null));
    assertEquals(22, h.error);
  }

  @Test
  void openFidWithParamsAsksNoServer() {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(client, ROOT, "owp", 0, 0644, 0, h, null);
    InodeAttributes a = new InodeAttributes();
    VornClient.getAttrs(client, f, a);
    assertEquals(0, VornClient.closeFile(client, f));
    String fid =
        Integer.toUnsignedString(a.cid) + "." + a.cinum + "." + Integer.toUnsignedString(a.uniq);
    InodeAttributes opened =
        VornClient.openFidWithParams(
            client, fid, new long[] {cluster.address(1)}, 131072, 0, h, null);
    assertNotNull(opened);
    assertEquals(a.cid, opened.cid);
    assertEquals(131072, opened.chunksize);
    assertEquals(0, VornClient.closeFile(client, opened.filePtr));
  }

  @Test
  void serversOfAContainer() {
    assertArrayEquals(new long[] {cluster.address(1)}, VornClient.getFidServers(client, DATA_CID));
    assertNull(VornClient.getFidServers(client, 999999));
    ErrorHolder h = new ErrorHolder();
    assertEquals("fs1:" + cluster.port(1), VornClient.getServerForCid(client, DATA_CID, h));
    assertEquals(0, h.error);
    assertNull(VornClient.getServerForCid(client, 999999, h));
    assertNotEquals(0, h.error);
  }

  /**
   * A container no server is known for, as each native reports it: the numbers Java has always
   * seen (2 where the native's codes are positive, -2 where it passes the client's code on as it
   * came, 1 and -1 for the data paths).
   */
  @Test
  void aContainerWithoutServersKeepsItsNumbers() {
    final String nowhere = "999999.16.2";
    ErrorHolder h = new ErrorHolder();
    Object[][] cases = {
      // what, the native's call (its result, or 0 when it returns an object), result, holder
      {"openFid", (java.util.function.IntSupplier)
          () -> VornClient.openFid(client, nowhere, "f", null, h, null) == null ? 0 : 1, 0, 2},
      {"mkdirsFid", (java.util.function.IntSupplier)
          () -> VornClient.mkdirsFid(client, nowhere, "d", 0, 0755, false, 0, h, null) == null
              ? 0 : 1, 0, 2},
      {"createFid", (java.util.function.IntSupplier)
          () -> (int) VornClient.createFid(client, nowhere, "f", 0, 0644, 0, h, null), 0, 2},
      {"removeFid", (java.util.function.IntSupplier)
          () -> VornClient.removeFid(client, nowhere, "d", h, null), 2, 2},
      {"setattr by fid", (java.util.function.IntSupplier)
          () -> VornClient.setattr(client, nowhere, 0x410, null, null, 0, 0, 0600, (short) 0,
              false, null, 0, false, h, null), -2, -2},
      {"readdirplus by fid", (java.util.function.IntSupplier)
          () -> VornClient.readdirplus(client, "/.vorn::fid::" + nowhere, false, false, false,
              null, h, null) == null ? 0 : 1, 0, -2},
      {"scanKV by fid", (java.util.function.IntSupplier)
          () -> VornClient.scanKV(client, "/.vorn::fid::" + nowhere, null, null, 0, h) == null
              ? 0 : 1, 0, 1},
      {"getServerForCid", (java.util.function.IntSupplier)
          () -> VornClient.getServerForCid(client, 999999, h) == null ? 0 : 1, 0, -1},
    };
    for (Object[] c : cases) {
      h.reset();
      assertEquals(c[2], ((java.util.function.IntSupplier) c[1]).getAsInt(), (String) c[0]);
      assertEquals(c[3], h.error, (String) c[0]);
    }
  }

  @Test
  void blockLocationsOfAMultiChunkFile() {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(client, ROOT, "blocks/f", 0, 0644, 0, h, null);
    FileIoScenarios.write(client, f, FileIoScenarios.random(1 << 20, 5));
    assertEquals(0, VornClient.closeFile(client, f));

    // Chunks of 128 KiB (the root directory's), the first 64 KiB a piece of their own.
    JNIBlockLocation[] pri =
        VornClient.getBlockInfo(client, "/blocks/f", 0, 1 << 20, true, true, h);
    assertEquals(0, h.error);
    assertNotNull(pri);
    assertEquals(9, pri.length);
    long at = 0;
    for (int i = 0; i < pri.length; i++) {
      JNIBlockLocation b = pri[i];
      assertNotNull(b, "piece " + i);
      assertEquals(at, b.offset, "piece " + i);
      assertEquals(i < 2 ? 65536 : 131072, b.length, "piece " + i);
      assertArrayEquals(new String[] {"fs1:" + cluster.port(1)}, b.names);
      assertArrayEquals(new String[] {"fs1"}, b.hosts);
      assertEquals("fs1:" + cluster.port(1), b.master);
      assertNotEquals(0, b.cid);
      at += b.length;
    }
    assertEquals(1 << 20, at);
    assertNotEquals(pri[0].cid, pri[2].cid); // the first 64 KiB stay with the file itself

    // Without the first 64 KiB apart, the first piece reaches the end of the first chunk.
    JNIBlockLocation[] whole =
        VornClient.getBlockInfo(client, "/blocks/f", 0, 1 << 20, false, false, h);
    assertEquals(8, whole.length);
    assertEquals(131072, whole[0].length);
    assertEquals(pri[1].cid, whole[0].cid);

    // A range that starts inside a chunk and ends in the next is two pieces,
    // and together they cover all of it.
    JNIBlockLocation[] mid =
        VornClient.getBlockInfo(client, "/blocks/f", 200000, 100000, false, false, h);
    assertEquals(0, h.error);
    assertEquals(2, mid.length);
    assertEquals(200000, mid[0].offset);
    assertEquals(262144 - 200000, mid[0].length);
    assertEquals(262144, mid[1].offset);
    assertEquals(300000 - 262144, mid[1].length);

    // From the end of the file on there is nothing.
    assertNull(VornClient.getBlockInfo(client, "/blocks/f", 1 << 20, 10, true, false, h));
    assertEquals(0, h.error);
    assertNull(VornClient.getBlockInfo(client, "/blocks/missing", 0, 10, true, false, h));
    assertEquals(2, h.error);

    // A directory is one piece covering the range asked for.
    h.reset();
    mkdirs(ROOT, "blocks/d");
    JNIBlockLocation[] dir = VornClient.getBlockInfo(client, "/blocks/d", 0, 1000, false, false, h);
    assertEquals(0, h.error);
    assertEquals(1, dir.length);
    assertEquals(1000, dir[0].length);
    // An empty file has no piece, unless its first 64 KiB count as one.
    long e = VornClient.createFid(client, ROOT, "blocks/empty", 0, 0644, 0, h, null);
    assertEquals(0, VornClient.closeFile(client, e));
    assertNull(VornClient.getBlockInfo(client, "/blocks/empty", 0, 10, false, false, h));
    assertEquals(0, h.error);
  }

  @Test
  void holesAreReportedWithTheFilesOwnServers() {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(client, ROOT, "blocks/holes", 0, 0644, 0, h, null);
    Page[] first = FileIoScenarios.pages(0, 1);
    Page[] far = FileIoScenarios.pages(80, 1); // in chunk 5
    assertEquals(0, VornClient.writeRPC(client, f, first, 0, false, null));
    assertEquals(0, VornClient.writeRPC(client, f, far, 0, false, null));
    assertEquals(0, VornClient.closeFile(client, f));
    FileIoScenarios.release(first);
    FileIoScenarios.release(far);

    JNIBlockLocation[] b =
        VornClient.getBlockInfo(client, "/blocks/holes", 0, 81 * Page.SIZE, true, false, h);
    assertEquals(0, h.error);
    // The first 64 KiB, the rest of chunk 0, chunks 1 to 4 (never written), chunk 5.
    assertEquals(7, b.length);
    for (int i = 1; i < 6; i++) {
      assertEquals(0, b[i].cid, "piece " + i);
      assertArrayEquals(b[0].names, b[i].names, "piece " + i);
      assertEquals(b[0].master, b[i].master, "piece " + i);
    }
    assertNotEquals(0, b[6].cid);
    assertEquals(80L * Page.SIZE, b[6].offset);
  }
}
