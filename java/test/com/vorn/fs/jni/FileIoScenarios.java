package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import java.io.IOException;
import com.vorn.harness.RequestLog;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Random;
import java.util.Set;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * File data through Java pages against a mini cluster: writes and reads, their batching as the
 * file server sees it, background write errors and bad input. Run in a child JVM by {@link
 * FileIoTest}.
 */
class FileIoScenarios {
  /** The root directory of the mini cluster's root volume. */
  static final String ROOT = "65537.16.2";

  static final int READ_FAILED = 0x7fffffff;
  static final int FS_PROG = 28;

  static MiniClusterProcess cluster;
  static long client;
  static RequestLog log;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false);
    assertEquals(0, VornClient.init(0, null, false, false, 4, null, 0, 0, 0, 0, 0, 0, 0));
    client =
        VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
    log = new RequestLog(cluster, 1);
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  /** Pages first to first + n - 1 with buffers of their own, valid as a whole. */
  static Page[] pages(long first, int n) {
    Page[] out = new Page[n];
    for (int i = 0; i < n; i++) {
      out[i] = new Page(first + i);
      assertEquals(0, out[i].allocateByteBuf(Page.SIZE, false));
    }
    return out;
  }

  static void release(Page... pages) {
    for (Page p : pages) {
      if (p != null && p.bbuf != null) {
        assertEquals(0, Page.releaseMemory(p.bbuf, false));
        p.bbuf = null;
      }
    }
  }

  static long create(String path) {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(client, ROOT, path, 0, 0644, 0, h, null);
    assertEquals(0, h.error, path);
    assertNotEquals(0, f, path);
    return f;
  }

  static String fidOf(long file) {
    InodeAttributes a = new InodeAttributes();
    assertTrue(VornClient.getAttrs(client, file, a) >= 0);
    return Integer.toUnsignedString(a.cid)
        + "."
        + Integer.toUnsignedString(a.cinum)
        + "."
        + Integer.toUnsignedString(a.uniq);
  }

  /** Writes the bytes from the file's start on, 32 pages a call. */
  static void write(long client, long file, byte[] data) {
    int n = data.length / Page.SIZE;
    for (int at = 0; at < n; at += 32) {
      Page[] ps = pages(at, Math.min(32, n - at));
      for (Page p : ps) p.bbuf.put(0, data, (int) p.pageId * Page.SIZE, Page.SIZE);
      assertEquals(0, VornClient.writeRPC(client, file, ps, 0, false, null));
      release(ps);
    }
  }

  static byte[] random(int n, long seed) {
    byte[] b = new byte[n];
    new Random(seed).nextBytes(b);
    return b;
  }

  @Test
  void oneMebibyteWrittenAndReadBackThroughPages() {
    byte[] data = random(1 << 20, 1);
    long file = create("io/big");
    write(client, file, data);
    // Reads through the writing handle see the writes still buffered.
    Page[] ps = pages(0, 128);
    assertEquals(1 << 20, VornClient.readRPC(client, file, ps, 0, null, null, null, null, null, null));
    for (Page p : ps) {
      byte[] got = new byte[Page.SIZE];
      p.bbuf.get(0, got);
      byte[] want = new byte[Page.SIZE];
      System.arraycopy(data, (int) p.pageId * Page.SIZE, want, 0, Page.SIZE);
      assertArrayEquals(want, got, "page " + p.pageId);
    }
    release(ps);
    String fid = fidOf(file);
    assertEquals(0, VornClient.closeFile(client, file));

    // By fid, without a handle: the read opens the file and hands its handle back.
    ErrorHolder h = new ErrorHolder();
    InodeAttributes attrs = new InodeAttributes();
    ChunkHint hint = new ChunkHint();
    Page[] again = pages(0, 130);
    log.clear();
    int n = VornClient.readRPC(client, 0, again, 0, hint, fid, null, null, h, attrs);
    assertEquals(-((1 << 20) + 1), n);  // two pages past the end
    // Past the first 64 KiB the bytes come from the file's chunks, not its own fid.
    Set<String> fids = new HashSet<>();
    for (RequestLog.Call c : log.calls(FS_PROG, 22, 122)) fids.add(Arrays.toString(c.request.bytes(1)));
    assertTrue(fids.size() > 1, "fids read: " + fids);
    // The hint names the last chunk read (chunks of 128 KiB).
    assertEquals(7 * 131072, hint.offset);
    assertNotEquals(0, hint.cid);
    assertNotEquals(0, h.fileptr);
    assertEquals(h.fileptr, attrs.filePtr);
    assertEquals(1 << 20, attrs.filesize);
    ByteBuffer all = ByteBuffer.allocate(1 << 20);
    for (int i = 0; i < 128; i++) all.put(again[i].bbuf.duplicate().position(0).limit(Page.SIZE));
    assertArrayEquals(data, all.array());
    release(again);
    assertEquals(0, VornClient.closeFile(client, h.fileptr));
  }

  @Test
  void readsGatherConsecutivePagesIntoOneRequest() {
    long file = create("io/batched");
    write(client, file, random(7 * Page.SIZE, 2));
    assertEquals(0, VornClient.flushJniBuffers(client, file, 0));
    log.clear();
    Page[] ps = {pages(3, 1)[0], pages(4, 1)[0], pages(6, 1)[0]};
    assertEquals(3 * Page.SIZE, VornClient.readRPC(client, file, ps, 0, null, null, null, null, null, null));
    List<String> reads = new ArrayList<>();
    for (RequestLog.Call c : log.calls(FS_PROG, 22, 122))
      reads.add(c.request.number(2) + "+" + c.request.number(3));
    assertEquals(List.of("24576+16384", "49152+8192"), reads);

    // A short first batch ends the read: the later page is not asked for.
    log.clear();
    Page[] past = {pages(5, 1)[0], pages(6, 1)[0], pages(7, 1)[0], pages(9, 1)[0]};
    assertEquals(-(2 * Page.SIZE + 1), VornClient.readRPC(client, file, past, 0, null, null, null, null, null, null));
    assertEquals(1, log.calls(FS_PROG, 22, 122).size());
    release(ps);
    release(past);
    assertEquals(0, VornClient.closeFile(client, file));
  }

  @Test
  void aBackgroundWriteErrorReachesTheNextWriteTheFlushAndTheClose() throws IOException {
    long file = create("io/full");
    // Every write of data from now on finds the disk full (28); the first
    // one's answer is held until the write that sent it has returned.
    for (String proc : new String[] {"123", "23"}) {
      cluster.ctl(1, "fault", "28", proc, "hold", "28", "1");
      cluster.ctl(1, "fault", "28", proc, "status", "28", "0");
    }
    try {
      Page[] ps = pages(0, 1);
      assertEquals(0, VornClient.writeRPC(client, file, ps, 0, false, null));
      cluster.ctl(1, "held", "release");
      assertEquals(-28, VornClient.flushJniBuffers(client, file, 0));
      assertEquals(-28, VornClient.writeRPC(client, file, ps, 0, false, null));
      assertEquals(-28, VornClient.closeFile(client, file));
      release(ps);
    } finally {
      cluster.ctl(1, "clear");
    }
  }

  @Test
  void badPagesAndHandlesFailWithoutIo() {
    long file = create("io/bad");
    write(client, file, random(2 * Page.SIZE, 3));
    assertEquals(0, VornClient.flushJniBuffers(client, file, 0));

    Page whole = pages(0, 1)[0];
    Page noBuffer = new Page(0);
    Page heapBuffer = new Page(0);
    heapBuffer.bbuf = ByteBuffer.allocate(Page.SIZE);
    Page shortBuffer = new Page(0);
    assertEquals(0, shortBuffer.allocateByteBuf(100, false));
    Page[][] bad = {
      {noBuffer},
      {heapBuffer},
      {shortBuffer}, // validLen 8192 past a 100-byte buffer
      {withRange(pages(0, 1)[0], -1, 10)},
      {withRange(pages(0, 1)[0], 10, -1)},
      {withRange(pages(0, 1)[0], 100, 8093)},
      {withRange(pages(0, 1)[0], Integer.MAX_VALUE, Integer.MAX_VALUE)},
      {whole, withRange(pages(1, 1)[0], 0, 8192 + 1)}, // the second of two
      {withPageId(pages(0, 1)[0], -1)},
    };
    log.clear();
    for (Page[] ps : bad) {
      assertEquals(READ_FAILED, VornClient.readRPC(client, file, ps, 0, null, null, null, null, null, null));
      assertEquals(-22, VornClient.writeRPC(client, file, ps, 0, false, null));
    }
    assertEquals(0, log.calls(FS_PROG, 22, 122, 23, 123).size(), "no request for bad pages");

    // Nothing to read, a fid text that does not parse, other advice.
    assertEquals(0, VornClient.readRPC(client, file, new Page[0], 0, null, null, null, null, null, null));
    assertEquals(0, VornClient.readRPC(client, file, new Page[] {null, whole}, 0, null, null, null, null, null, null));
    assertEquals(0, VornClient.readRPC(client, 0, new Page[] {whole}, 0, null, "1.2", null, null, null, null));
    assertEquals(-22, VornClient.writeRPC(client, file, new Page[0], 0, false, null));
    assertEquals(0, VornClient.adviseFile(client, file, 1, 0, 0));
    assertEquals(-1, VornClient.getAttrs(client, file, null));

    // Handles that are not open files of this client.
    assertEquals(0, VornClient.closeFile(client, file));
    for (long h : new long[] {file, 0, 1, 12345, -1}) {
      assertEquals(READ_FAILED, VornClient.readRPC(client, h == 0 ? 1 : h, new Page[] {whole}, 0, null, null, null, null, null, null));
      assertEquals(-22, VornClient.writeRPC(client, h, new Page[] {whole}, 0, false, null));
      assertEquals(-22, VornClient.flushJniBuffers(client, h, 0));
      assertEquals(-22, VornClient.closeFile(client, h));
      assertEquals(-1, VornClient.getAttrs(client, h, new InodeAttributes()));
    }
    assertEquals(READ_FAILED, VornClient.readRPC(client + 8, 0, new Page[] {whole}, 0, null, ROOT, null, null, null, null));
    release(whole, shortBuffer);
  }

  static Page withRange(Page p, int start, int len) {
    p.validStart = start;
    p.validLen = len;
    return p;
  }

  static Page withPageId(Page p, long id) {
    p.pageId = id;
    return p;
  }

  @Test
  void attributesOfAnOpenFile() {
    long file = create("io/attrs");
    write(client, file, random(3 * Page.SIZE, 4));
    InodeAttributes a = new InodeAttributes();
    assertEquals(3 * Page.SIZE, VornClient.getAttrs(client, file, a));
    assertEquals(file, a.filePtr);
    assertEquals(3 * Page.SIZE, a.filesize);
    assertNotNull(fidOf(file));
    assertEquals(0, VornClient.adviseFile(client, file, 0, 0, 0));
    assertEquals(0, VornClient.closeFile(client, file));
  }
}
