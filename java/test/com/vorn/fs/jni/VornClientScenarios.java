package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.vorn.harness.Proto;
import com.vorn.kvstore.KvStoreClient;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Run by {@link VornClientNativesTest} in a JVM of its own: the key-value, volume and cluster
 * natives of a client of the mini cluster its parent started.
 */
class VornClientScenarios {
  /** The holder the natives report into (any class with its fields will do). */
  static final class Holder {
    int error;
    long fileptr;
    String trailpath;
    String fid;
  }

  static final String CLUSTER = "minicluster";

  static int fileServerPort() {
    return Integer.parseInt(System.getenv("VORN_TEST_FS_PORT"));
  }

  /** "ctl 1 ..." (ctl0: the CLDB) on the parent's cluster. */
  static String ctl(String... args) throws Exception {
    return ctlOf("1", args);
  }

  static String ctl0(String... args) throws Exception {
    return ctlOf("0", args);
  }

  static String ctlOf(String server, String... args) throws Exception {
    java.util.List<String> cmd = new ArrayList<>();
    cmd.add(java.nio.file.Paths.get(System.getProperty("vorn.build.dir"), "testing", "minicluster", "vorn_minicluster").toString());
    cmd.addAll(List.of("ctl", "--home", System.getenv("VORN_HOME"), server));
    cmd.addAll(List.of(args));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    pb.environment().remove("LD_PRELOAD");
    Process p = pb.start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (!p.waitFor(60, java.util.concurrent.TimeUnit.SECONDS) || p.exitValue() != 0) {
      p.destroyForcibly();
      throw new IllegalStateException("ctl " + String.join(" ", args) + ": " + out);
    }
    return out;
  }

  /** Calls of file-server procedure proc that server 1 logged. */
  static int logged(int proc) throws Exception {
    int n = 0;
    for (String line : ctl("log", "28", Integer.toString(proc)).split("\n")) {
      if (line.startsWith("call ")) n++;
    }
    return n;
  }

  static String fidText(byte[] fid) {
    Proto p = Proto.parse(fid);
    return p.number(1) + "." + p.number(2) + "." + p.number(3);
  }

  static final int ROOT_CID = 65537;
  static final int KV_SCAN = 35;
  static long client;
  static long kv;

  @BeforeAll
  static void open() throws Exception {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    long[] cldbs = com.vorn.harness.MiniClusterProcess.cldbs(
        Integer.parseInt(System.getenv(com.vorn.harness.MiniClusterProcess.CLDB_PORT_ENV)));
    client = VornClient.OpenClient(CLUSTER, cldbs, null, false);
    assertNotEquals(0, client);
    kv = KvStoreClient.OpenClientWithCid(CLUSTER, ROOT_CID, "127.0.0.1", fileServerPort());
    assertNotEquals(0, kv);
  }

  @AfterAll
  static void close() {
    KvStoreClient.CloseClient(kv);
    VornClient.CloseClient(client);
  }

  static byte[] bytesKey(String k) {
    return new Proto.Writer().number(1, 3).bytes(4, k.getBytes(StandardCharsets.UTF_8)).toByteArray();
  }

  static List<String> keysOf(byte[] kvList, int field) {
    List<String> keys = new ArrayList<>();
    Proto p = Proto.parse(kvList);
    for (byte[] kvMsg : p.byteValues(field)) {
      keys.add(new String(Proto.parse(kvMsg).message(1).bytes(4), StandardCharsets.UTF_8));
    }
    return keys;
  }

  static List<String> range(int from, int to) {
    List<String> keys = new ArrayList<>();
    for (int i = from; i < to; i++) keys.add(String.format("key%05d", i));
    return keys;
  }

  @Test
  void aScanPastTheMessageLimitFailsWithE2big() throws Exception {
    assertEquals(0, KvStoreClient.create(kv, "/kv/big", 0755, 3));
    byte[] fid = KvStoreClient.lookup(kv, "/kv/big");
    // Nine values of 8 MiB, one a batch: seven fit in a list of 64 MiB.
    ctl("kvput", fidText(fid), "3", "9", Integer.toString(8 << 20));
    ctl("option", "kv_scan_batch", "1");
    ctl("option", "kv_scan_more_status", "28");
    try {
      Holder h = new Holder();
      byte[] seven = VornClient.scanKV(client, "/kv/big", null, null, 7, h);
      assertEquals(0, h.error);
      assertEquals(range(0, 7), keysOf(seven, 1));
      seven = null;

      int before = logged(KV_SCAN);
      h = new Holder();
      assertNull(VornClient.scanKV(client, "/kv/big", null, null, 0, h));
      assertEquals(7, h.error);
      // The eighth batch did not fit; no ninth was asked for.
      assertEquals(8, logged(KV_SCAN) - before);
    } finally {
      ctl("option", "kv_scan_batch", "0");
      ctl("option", "kv_scan_more_status", "0");
    }
  }

  @Test
  void scanKvGathersBatchesUpToTheMaximum() throws Exception {
    assertEquals(0, KvStoreClient.create(kv, "/kv/scan", 0755, 3));
    byte[] fid = KvStoreClient.lookup(kv, "/kv/scan");
    ctl("kvput", fidText(fid), "3", "25");
    // Replies of 7 entries, each full one ending with 28.
    ctl("option", "kv_scan_batch", "7");
    ctl("option", "kv_scan_more_status", "28");
    Object[][] cases = {
      // max, start, end, keys wanted, batches at least
      {10, null, null, range(0, 10), 2},
      {0, null, null, range(0, 25), 4},
      {10, bytesKey("key00020"), null, range(20, 25), 1},
      {0, bytesKey("key00003"), bytesKey("key00012"), range(3, 12), 2},
      {5, new byte[0], new byte[0], range(0, 5), 1},
    };
    for (Object[] c : cases) {
      int before = logged(KV_SCAN);
      Holder h = new Holder();
      byte[] list = VornClient.scanKV(client, "/kv/scan", (byte[]) c[1], (byte[]) c[2], (int) c[0], h);
      assertEquals(0, h.error);
      assertNotNull(list);
      assertEquals(c[3], keysOf(list, 1));
      int batches = logged(KV_SCAN) - before;
      org.junit.jupiter.api.Assertions.assertTrue(batches >= (int) c[4], "batches " + batches);
    }
    // By fid path, the same entries without a walk.
    Holder h = new Holder();
    byte[] list = VornClient.scanKV(client, "/.vorn::fid::" + fidText(fid), null, null, 3, h);
    assertEquals(range(0, 3), keysOf(list, 1));

    // One batch by fid: a full reply (28) is a result, and it says where to go on.
    h = new Holder();
    byte[] batch = VornClient.scankvgivenfid(client, fid, bytesKey("key00000"), null, h);
    assertEquals(0, h.error);
    Proto b = Proto.parse(batch);
    assertEquals(28, b.number(1));
    assertEquals(range(0, 7), keysOf(batch, 2));
    assertEquals(1, b.number(4), "has more");
    assertEquals("key00007", new String(b.message(3).bytes(4), StandardCharsets.UTF_8));
    ctl("option", "kv_scan_batch", "0");
    ctl("option", "kv_scan_more_status", "0");
  }

  @Test
  void unparsableArgumentsAreErrors() throws Exception {
    byte[] garbage = {(byte) 0xff, (byte) 0xff, 0x01};
    byte[] fid = KvStoreClient.lookup(kv, "/kv/scan");
    Object[][] cases = {
      {"scanKV start", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scanKV(client, "/kv/scan", garbage, null, 0, h)},
      {"scanKV end", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scanKV(client, "/kv/scan", null, garbage, 0, h)},
      {"scanKV empty path", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scanKV(client, "", null, null, 0, h)},
      {"scanKV null path", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scanKV(client, null, null, null, 0, h)},
      {"given fid: fid", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scankvgivenfid(client, garbage, bytesKey("a"), null, h)},
      {"given fid: no fid", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scankvgivenfid(client, new byte[0], bytesKey("a"), null, h)},
      {"given fid: start", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scankvgivenfid(client, fid, garbage, null, h)},
      {"given fid: no start", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scankvgivenfid(client, fid, null, null, h)},
      {"given fid: end", (java.util.function.Function<Holder, byte[]>) h -> VornClient.scankvgivenfid(client, fid, bytesKey("a"), garbage, h)},
      {"lookupkv key", (java.util.function.Function<Holder, byte[]>) h -> VornClient.lookupkv(client, "/kv/scan", garbage, h)},
      {"lookupkv no key", (java.util.function.Function<Holder, byte[]>) h -> VornClient.lookupkv(client, "/kv/scan", null, h)},
      {"lookupkv not a table", (java.util.function.Function<Holder, byte[]>) h -> VornClient.lookupkv(client, "/kv/scan", bytesKey("key00001"), h)},
    };
    for (Object[] c : cases) {
      Holder h = new Holder();
      @SuppressWarnings("unchecked")
      java.util.function.Function<Holder, byte[]> f = (java.util.function.Function<Holder, byte[]>) c[1];
      assertNull(f.apply(h), (String) c[0]);
      assertEquals(22, h.error, (String) c[0]);
    }
    Holder h = new Holder();
    assertNull(VornClient.scanKV(client, "/kv/none", null, null, 0, h));
    assertEquals(2, h.error);
    assertNull(h.trailpath);

    // A path that goes on in another cluster: 136 and the rest of the path.
    ctl("entry", "symlink", "away", "/vorn/other/data");
    h = new Holder();
    assertNull(VornClient.scanKV(client, "/away/kv", null, null, 0, h));
    assertEquals(136, h.error);
    assertEquals("/vorn/other/data/kv", h.trailpath);
  }

  @Test
  void volumeLinksAndMountsReachTheFileServer() throws Exception {
    int adds = logged(87);
    assertEquals(0, VornClient.createVolLink(client, "vol2", "/v2link", true, false, null));
    assertEquals(adds + 1, logged(87));
    assertEquals(-1, VornClient.createVolLink(client, "vol2", "nolink", true, false, null), "no '/'");
    assertEquals(adds + 1, logged(87), "nothing sent for a path without '/'");
    int removes = logged(88);
    assertEquals(0, VornClient.deleteVolLink(client, "/v2link", null));
    assertEquals(removes + 1, logged(88));
    assertEquals(-1, VornClient.deleteVolLink(client, "/nowhere/v2link", null), "a parent that is not there");
    // A trailing '/' names the link without it, as the C API reads a path.
    assertEquals(0, VornClient.createVolLink(client, "vol2", "/v2slash//", true, false, null));
    assertEquals(0, VornClient.deleteVolLink(client, "/v2slash", null));
    assertEquals(-1, VornClient.createVolLink(client, "vol2", "//", true, false, null), "the root");

    int mounts = logged(85);
    assertEquals(0, VornClient.mountVolume(client, "vol2", "/mnt2", null, null, 0755));
    assertEquals(mounts + 1, logged(85));
    int unmounts = logged(86);
    assertEquals(0, VornClient.unmountVolume(client, "vol2", "/mnt2", null, ROOT_CID, 16, 2, null));
    assertEquals(unmounts + 1, logged(86));
  }

  @Test
  void pathOfAFidByKind() throws Exception {
    ctl("entry", "dir", "kinds");
    ctl("entry", "file", "kinds/f");
    ctl("entry", "symlink", "kinds/l", "f");
    assertEquals(0, KvStoreClient.create(kv, "/kinds/kv", 0755, 3));
    Object[][] cases = {
      {"/kinds", "/kinds"},
      {"/kinds/f", "/kinds/f"},
      {"/kinds/kv", null}, // a key-value store (subtype 0) has no path of its own
    };
    for (Object[] c : cases) {
      byte[] fid = KvStoreClient.lookup(kv, (String) c[0]);
      assertNotNull(fid, (String) c[0]);
      Proto p = Proto.parse(fid);
      String path = VornClient.getPathFromFid(client, null, (int) p.number(1), (int) p.number(2), (int) p.number(3), null);
      assertEquals(c[1], path, (String) c[0]);
    }
    assertNull(VornClient.getPathFromFid(client, null, ROOT_CID, 999999, 1, null), "no such fid");
  }

  @Test
  void connectStringAndStatusOfTheCluster() throws Exception {
    assertEquals("127.0.0.1:5181", VornClient.getZkConnectString(client, true), "stored at connect");
    assertEquals("127.0.0.1:5181", VornClient.getZkConnectString(client, false));
    // A failed refresh keeps the stored string.
    ctl0("fault", "2345", "61", "status", "5", "3");
    assertEquals("127.0.0.1:5181", VornClient.getZkConnectString(client, false));
    ctl0("clear");

    ctl0("option", "capacity_mb", "4096");
    ctl0("option", "used_mb", "100");
    JNIFsStatus s = VornClient.getStatus(client);
    assertNotNull(s);
    assertEquals(4096L << 20, s.capacity);
    assertEquals(100L << 20, s.used);
    ctl0("fault", "2345", "61", "status", "5", "3");
    assertNull(VornClient.getStatus(client), "a failed query is no empty cluster");
    ctl0("clear");

    Holder h = new Holder();
    byte[] info = VornClient.getContainerInfo(client, new int[] {ROOT_CID}, h, null);
    assertEquals(0, h.error);
    assertNotNull(info);
    List<byte[]> containers = Proto.parse(info).byteValues(2);
    assertEquals(1, containers.size());
    assertEquals(ROOT_CID, Proto.parse(containers.get(0)).number(1));
  }

  @Test
  void snapshotOfTheRootVolume() throws Exception {
    int snaps = logged(67);
    assertEquals(0, VornClient.createSnapshot(client, "vorn.cluster.root", 1001, ROOT_CID, "snap1", false, null, null));
    org.junit.jupiter.api.Assertions.assertTrue(logged(67) > snaps, "the snapshot reached the file server");
    assertEquals(-1, VornClient.createSnapshot(client, "vorn.cluster.root", 1001, ROOT_CID, null, false, null, null));
    assertEquals(-1, VornClient.createSnapshot(client, null, 1001, ROOT_CID, "snap2", false, null, null));
  }
}
