package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.HeldCalls;
import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.RequestLog;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * A handle names one open only and lives while a call is in it; a read or write touches only
 * pages Java holds; names cross as UTF-8; a named user is checked before anything is sent. Run in
 * a child JVM by {@link HandleSafetyTest}.
 */
class HandleSafetyScenarios {
  static final String ROOT = FileIoScenarios.ROOT;
  static final int READ_FAILED = FileIoScenarios.READ_FAILED;
  static final int FS_PROG = 28;
  static final int READ_PROC = 22;
  static final int READ_PROC_2 = 122;
  static final int CLDB_PROG = 2345;
  static final int PATH_WALK = 21;
  static final int IMPERSONATION_DENIED = 243;

  static MiniClusterProcess cluster;
  static long client;
  static long control;
  static RequestLog log;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false);
    assertEquals(0, VornClient.init(0, null, false, false, 4, null, 0, 0, 0, 0, 0, 0, 0));
    client = open();
    control = RpcNative.createBindingFor((int) MiniClusterProcess.LOOPBACK, cluster.port(1), null, 1);
    assertNotEquals(0, control);
    log = new RequestLog(cluster, 1);
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  static long open() {
    long c = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, c);
    return c;
  }

  static Page page(long id) {
    Page p = new Page(id);
    assertEquals(0, p.allocateByteBuf(Page.SIZE, false));
    return p;
  }

  static long create(long c, String path) {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(c, ROOT, path, 0, 0644, 0, h, null);
    assertEquals(0, h.error, path);
    assertNotEquals(0, f, path);
    return f;
  }

  /** A file of one page of the byte b, written and closed. */
  static void oneFullPage(String path, byte b) {
    long f = create(client, path);
    Page p = page(0);
    for (int i = 0; i < Page.SIZE; i++) p.bbuf.put(i, b);
    assertEquals(0, VornClient.writeRPC(client, f, new Page[] {p}, 0, true, null));
    assertEquals(0, VornClient.closeFile(client, f));
    assertEquals(0, Page.releaseMemory(p.bbuf, false));
  }

  static InodeAttributes openFile(long c, String path) {
    ErrorHolder h = new ErrorHolder();
    InodeAttributes a = VornClient.open(c, "/" + path, 0, h, null);
    assertEquals(0, h.error, path);
    assertNotNull(a, path);
    return a;
  }

  @Test
  void eachOpenHasItsOwnHandleAndAClosedOneStaysClosed() {
    oneFullPage("h/two", (byte) 2);
    InodeAttributes first = openFile(client, "h/two");
    InodeAttributes second = openFile(client, "h/two");
    assertNotEquals(first.filePtr, second.filePtr);
    assertEquals(0, VornClient.closeFile(client, first.filePtr));
    assertEquals(-22, VornClient.closeFile(client, first.filePtr), "a second close");
    // The other owner's open is untouched.
    Page p = page(0);
    assertEquals(Page.SIZE,
        VornClient.readRPC(client, second.filePtr, new Page[] {p}, 0, null, null, null, null, null, null));
    assertEquals(2, p.bbuf.get(100));
    // Opened again, the file gets a handle of its own; the closed one names nothing.
    InodeAttributes third = openFile(client, "h/two");
    assertNotEquals(first.filePtr, third.filePtr);
    assertEquals(READ_FAILED,
        VornClient.readRPC(client, first.filePtr, new Page[] {p}, 0, null, null, null, null, null, null));
    assertEquals(-22, VornClient.writeRPC(client, first.filePtr, new Page[] {p}, 0, false, null));
    // A handle from another file's create neither.
    long other = create(client, "h/other");
    assertNotEquals(first.filePtr, other);
    assertEquals(-22, VornClient.flushJniBuffers(client, first.filePtr, 0));
    assertEquals(0, VornClient.closeFile(client, other));
    assertEquals(0, VornClient.closeFile(client, second.filePtr));
    assertEquals(0, VornClient.closeFile(client, third.filePtr));
    assertEquals(0, Page.releaseMemory(p.bbuf, false));
  }

  /** Runs the read on its own thread with the file server's reply held; returns its result. */
  static int readWhile(long c, long file, Page p, Runnable meanwhile) throws Exception {
    cluster.ctl(1, "fault", "28", "" + READ_PROC, "holdreply", "0", "1");
    cluster.ctl(1, "fault", "28", "" + READ_PROC_2, "holdreply", "0", "1");
    AtomicInteger result = new AtomicInteger(Integer.MIN_VALUE);
    Thread reader =
        new Thread(
            () ->
                result.set(
                    VornClient.readRPC(c, file, new Page[] {p}, 0, null, null, null, null, null, null)));
    reader.start();
    try {
      // The read is served, and its reply kept until the other thread has acted.
      int held = 0;
      for (int i = 0; i < 2000 && (held = HeldCalls.count(control, false)) == 0; i++) Thread.sleep(5);
      assertEquals(1, held, "the read's reply is kept");
      assertTrue(reader.isAlive(), "the read waits for its reply");
      meanwhile.run();
      HeldCalls.count(control, true);
      reader.join();
    } finally {
      cluster.ctl(1, "clear");
    }
    return result.get();
  }

  @Test
  void aClientClosedUnderAReadGoesWhenTheReadLeaves() throws Exception {
    oneFullPage("h/closeunder", (byte) 7);
    long c = open();
    InodeAttributes a = openFile(c, "h/closeunder");
    Page p = page(0);
    int got = readWhile(c, a.filePtr, p, () -> VornClient.CloseClient(c));
    assertEquals(Page.SIZE, got, "the read in progress finishes");
    assertEquals(7, p.bbuf.get(8191));
    // The client is closed for every later call.
    assertEquals(READ_FAILED,
        VornClient.readRPC(c, a.filePtr, new Page[] {p}, 0, null, null, null, null, null, null));
    assertEquals(-22, VornClient.closeFile(c, a.filePtr));
    assertNull(VornClient.open(c, "/h/closeunder", 0, new ErrorHolder(), null));
    VornClient.CloseClient(c);  // a second close touches nothing
    assertEquals(0, Page.releaseMemory(p.bbuf, false));
  }

  @Test
  void anOpenWhoseClientClosesUnderItIsRefusedWith22() throws Exception {
    oneFullPage("h/openunder", (byte) 3);
    // A client of its own knows no path yet: its open walks the path at the file server, which
    // keeps the walk until it is released.
    long c = open();
    cluster.ctl(1, "fault", "28", "" + PATH_WALK, "hold", "0", "1");
    ErrorHolder h = new ErrorHolder();
    InodeAttributes[] got = {null};
    Thread opener = new Thread(() -> got[0] = VornClient.open(c, "/h/openunder", 0, h, null));
    try {
      opener.start();
      int held = 0;
      for (int i = 0; i < 2000 && (held = HeldCalls.count(control, false)) == 0; i++) Thread.sleep(5);
      assertEquals(1, held, "the open waits in the file server");
      VornClient.CloseClient(c);
      HeldCalls.count(control, true);
      opener.join();
    } finally {
      cluster.ctl(1, "clear");
    }
    assertNull(got[0], "no handle of a closed client");
    assertEquals(22, h.error);
  }

  @Test
  void aPageGivenBackOrNeverLentIsRefusedBeforeAByteMoves() throws IOException {
    oneFullPage("h/pages", (byte) 9);
    InodeAttributes a = openFile(client, "h/pages");
    Page stale = page(0);
    ByteBuffer kept = stale.bbuf;
    assertEquals(0, Page.releaseMemory(kept, false));
    // Java kept the buffer: its page is on the free list.
    Page direct = new Page(0);
    direct.bbuf = ByteBuffer.allocateDirect(Page.SIZE);
    log.clear();
    for (Page p : new Page[] {stale, direct}) {
      assertEquals(READ_FAILED,
          VornClient.readRPC(client, a.filePtr, new Page[] {p}, 0, null, null, null, null, null, null));
    }
    long w = create(client, "h/pagewrite");
    assertEquals(-22, VornClient.writeRPC(client, w, new Page[] {stale}, 0, true, null));
    assertEquals(-22, VornClient.writeRPC(client, w, new Page[] {direct}, 0, true, null));
    assertEquals(0, log.calls(FS_PROG, 22, 122, 23, 123).size(), "nothing was sent");
    // The page is lent again (last given back, first lent): the old buffer still names nothing.
    Page fresh = page(0);
    assertEquals(Page.SIZE,
        VornClient.readRPC(client, a.filePtr, new Page[] {fresh}, 0, null, null, null, null, null, null));
    assertEquals(READ_FAILED,
        VornClient.readRPC(client, a.filePtr, new Page[] {stale}, 0, null, null, null, null, null, null));
    assertEquals(22, Page.releaseMemory(kept, false), "a stale buffer gives back nothing");
    assertEquals(9, fresh.bbuf.get(0));
    assertEquals(0, Page.releaseMemory(fresh.bbuf, false));
    // The free list survived: pages are lent and given back as before.
    Page after = page(0);
    assertEquals(0, Page.releaseMemory(after.bbuf, false));
    assertEquals(0, VornClient.closeFile(client, w));
    assertEquals(0, VornClient.closeFile(client, a.filePtr));
  }

  @Test
  void aPageGivenBackUnderAReadReturnsToItsListWhenTheReadLeaves() throws Exception {
    oneFullPage("h/releaseunder", (byte) 5);
    InodeAttributes a = openFile(client, "h/releaseunder");
    Page p = page(0);
    AtomicInteger released = new AtomicInteger(-1);
    int got = readWhile(client, a.filePtr, p, () -> released.set(Page.releaseMemory(p.bbuf, false)));
    assertEquals(0, released.get());
    assertEquals(Page.SIZE, got);
    assertEquals(22, Page.releaseMemory(p.bbuf, false), "given back once");
    // The page went back once and is lent again whole.
    Page next = page(0);
    next.bbuf.put(0, (byte) 1);
    assertEquals(0, Page.releaseMemory(next.bbuf, false));
    assertEquals(0, VornClient.closeFile(client, a.filePtr));
  }

  static byte[] createdName(int nth) {
    List<RequestLog.Call> creates = log.calls(FS_PROG, 11);
    return creates.get(nth).request.bytes(2);
  }

  @Test
  void namesCrossAsUtf8BothWays() {
    String name = "f\u00e9\u4e2d\ud83d\ude00";
    ErrorHolder h = new ErrorHolder();
    assertEquals(0, VornClient.mkdirs(client, "/names", 0, 0755, false, 0, h, false, true, null));
    log.clear();
    long f = VornClient.create(client, "/names/" + name, 0, 0644, 0, false, false, (short) 1, 0, true, h, null);
    assertEquals(0, h.error);
    assertNotEquals(0, f);
    assertArrayEquals(name.getBytes(StandardCharsets.UTF_8), createdName(0), "standard UTF-8 on the wire");
    assertEquals(0, VornClient.closeFile(client, f));
    JNIFileStatus[] list = VornClient.readdirplus(client, "/names", false, false, false, null, h, null);
    assertNotNull(list);
    assertEquals(1, list.length);
    assertTrue(list[0].path.endsWith(name), list[0].path);
    // Found again by the same name.
    InodeAttributes a = openFile(client, "names/" + name);
    assertEquals(0, VornClient.closeFile(client, a.filePtr));

    // A name holding U+0000 names nothing: refused before anything is sent.
    log.clear();
    h.reset();
    assertEquals(0, VornClient.create(client, "/names/a\u0000b", 0, 0644, 0, false, false, (short) 1, 0, true, h, null));
    assertEquals(22, h.error);
    h.reset();
    assertNull(VornClient.open(client, "/names/a\u0000b", 0, h, null));
    assertEquals(22, h.error);
    h.reset();
    assertEquals(0, VornClient.createFid(client, ROOT, "names/x\u0000", 0, 0644, 0, h, null));
    assertEquals(22, h.error);
    assertEquals(0, log.calls(FS_PROG, 11).size());
  }

  /** A user of the host other than the one running the test. */
  static String otherUser() {
    return "root".equals(System.getProperty("user.name")) ? "nobody" : "root";
  }

  @Test
  void volumeNativesRefuseANamedUserTheClientMayNotActAs() throws IOException {
    int fsBefore = cluster.logged(1, FS_PROG, 0);
    int cldbBefore = cluster.logged(0, CLDB_PROG, 0);
    String other = otherUser();
    assertEquals(IMPERSONATION_DENIED, VornClient.mountVolume(client, "vol", "/mnt", other, null, 0755));
    assertEquals(IMPERSONATION_DENIED,
        VornClient.unmountVolume(client, "vol", "/mnt", other, 65537, 16, 2, null));
    assertEquals(IMPERSONATION_DENIED,
        VornClient.createSnapshot(client, "vol", 1, 65537, "snap", false, other, null));
    assertNull(VornClient.getPathFromFid(client, other, 65537, 16, 2, null));
    // A name the host does not know is refused too.
    assertEquals(22, VornClient.mountVolume(client, "vol", "/mnt", "no-such-user-here", null, 0755));
    assertEquals(fsBefore, cluster.logged(1, FS_PROG, 0), "nothing reached the file server");
    assertEquals(cldbBefore, cluster.logged(0, CLDB_PROG, 0), "nothing reached the CLDB");
    // The process user itself may be named.
    assertNotNull(VornClient.getPathFromFid(client, System.getProperty("user.name"), 65537, 16, 2, null));
  }

  @Test
  void aNegativeChunkSizeIsRefusedLikeAnyOtherThatIsNoChunkSize() {
    for (long chunk : new long[] {-1, 1, 8191}) {
      ErrorHolder h = new ErrorHolder();
      assertEquals(0, VornClient.createFid(client, ROOT, "chunks/f" + chunk, 0x80, 0644, chunk, h, null), "" + chunk);
      assertEquals(22, h.error, "" + chunk);
    }
    ErrorHolder h = new ErrorHolder();
    assertNull(VornClient.mkdirsFid(client, ROOT, "chunks/d", 0x80, 0755, false, -1, h, null));
    assertEquals(22, h.error);
  }
}
