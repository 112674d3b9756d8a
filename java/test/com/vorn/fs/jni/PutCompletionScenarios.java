package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import java.io.IOException;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.IntUnaryOperator;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Put completions that call back into the library while every flusher thread runs one: each
 * call must end. Run by {@link PutCompletionTest} in a JVM of its own per flusher count
 * (VORN_TEST_FLUSHERS), since a process starts its flushers once.
 */
class PutCompletionScenarios {
  static final int FLUSHERS = Integer.parseInt(System.getenv("VORN_TEST_FLUSHERS"));
  static final long BOUND_MS = 30000;

  static MiniClusterProcess cluster;
  static long client;
  // One table per completion, and one they share.
  static long[] own = new long[FLUSHERS];
  static long shared;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false);
    assertEquals(0, VornClient.init(0, null, false, false, FLUSHERS, null, 0, 0, 0, 0, 0, 0, 0));
    client = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
    for (int k = 0; k < FLUSHERS; k++) own[k] = createTable("/own" + k);
    shared = createTable("/shared");
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  static long createTable(String path) {
    ErrorHolder err = new ErrorHolder();
    VornClient.createtable(client, path, null, null, null, 0644, null, false, err, null);
    assertEquals(0, err.error, path);
    VornClient.createcolumnfamily(client, path, "a", new byte[0], err, null);
    assertEquals(0, err.error, path);
    return openTable(client, path);
  }

  static long openTable(long c, String path) {
    ErrorHolder err = new ErrorHolder();
    long t = VornClient.opentable(c, path, err, null);
    assertEquals(0, err.error, path);
    assertNotEquals(0, t);
    return t;
  }

  static int family(long t) {
    ErrorHolder err = new ErrorHolder();
    int id = VornTableTools.GetColumnFamilyId(client, t, "a", err);
    assertEquals(0, err.error);
    return id;
  }

  static VornPut row(long t, String key) {
    return TablePutScenarios.row(
        1, key, new int[] {family(t)}, new int[] {1}, TablePutScenarios.arrays("q", key, 1));
  }

  /** A put whose completion waits until every flusher runs one, then calls back. */
  static final class CallingPut extends VornPut {
    final CountDownLatch inside;
    final CountDownLatch go;
    final IntUnaryOperator call;
    final int index;
    volatile int result = 1;

    CallingPut(CountDownLatch inside, CountDownLatch go, IntUnaryOperator call, int index) {
      this.inside = inside;
      this.go = go;
      this.call = call;
      this.index = index;
    }

    @Override
    public void done() {
      inside.countDown();
      try {
        if (go.await(BOUND_MS, TimeUnit.MILLISECONDS)) result = call.applyAsInt(index);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      super.done();
    }
  }

  /** The rows of table t, counted through a scanner. */
  static int rows(long t) {
    long s = VornTableTools.GetScanner(client, t, TableScanScenarios.scan("", "", null));
    assertNotEquals(0, s);
    int n = 0;
    for (int calls = 0; calls < 1000; calls++) {
      VornResult[] rs = TableScanScenarios.results(16);
      assertEquals(0, VornTableTools.ScanNext(client, t, s, rs.length, rs));
      int got = 0;
      while (got < rs.length && rs[got].bbuf != null) got++;
      if (got == 0) break;
      n += got;
    }
    assertEquals(0, VornTableTools.ScannerClose(client, t, s));
    return n;
  }

  /**
   * Runs one completion per flusher, all at once, each making `call`; `whileInside` runs once
   * every flusher is inside one. Returns the calls' results.
   */
  static int[] completions(String name, Runnable whileInside, IntUnaryOperator call)
      throws InterruptedException {
    CountDownLatch inside = new CountDownLatch(FLUSHERS);
    CountDownLatch go = new CountDownLatch(1);
    CallingPut[] puts = new CallingPut[FLUSHERS];
    for (int k = 0; k < FLUSHERS; k++) {
      puts[k] = TablePutScenarios.sameRow(row(own[k], name + k), new CallingPut(inside, go, call, k));
      // Each its own table's buffer, flushed in the background.
      assertEquals(0, VornTableTools.PutOrDeleteRPC(client, own[k], new VornPut[] {puts[k]}, false, true, false));
    }
    assertTrue(inside.await(BOUND_MS, TimeUnit.MILLISECONDS), name + ": every flusher runs one");
    whileInside.run();
    go.countDown();
    int[] results = new int[FLUSHERS];
    for (int k = 0; k < FLUSHERS; k++) {
      assertTrue(puts[k].awaitDone(BOUND_MS), name + ": completion " + k + " returned");
      results[k] = puts[k].result;
    }
    return results;
  }

  static int blockingPut(long t, String key) {
    return VornTableTools.PutOrDeleteRPC(client, t, new VornPut[] {row(t, key)}, true, true, false);
  }

  @Test
  void callsFromCompletionsOnEveryFlusherEnd() throws Exception {
    // A blocking put into the completion's own table, and into one they all share.
    for (int r : completions("ownput", () -> {}, k -> blockingPut(own[k], "ownput-again" + k))) {
      assertEquals(0, r, "a blocking put into its own table");
    }
    for (int r : completions("sharedput", () -> {}, k -> blockingPut(shared, "sharedput" + k))) {
      assertEquals(0, r, "a blocking put into another table");
    }
    assertEquals(FLUSHERS, rows(shared));
    for (int k = 0; k < FLUSHERS; k++) assertEquals(3, rows(own[k]));
    // A flush of its own table: the buffer it completes is sent already.
    for (int r : completions("ownflush", () -> {}, k -> VornTableTools.FlushPuts(client, own[k]))) {
      assertEquals(0, r, "a flush of its own table");
    }

    // Writes to a file that fill its write buffers, flushed and waited for.
    long[] files = new long[FLUSHERS];
    Page[][] pages = new Page[FLUSHERS][];
    for (int k = 0; k < FLUSHERS; k++) {
      ErrorHolder h = new ErrorHolder();
      files[k] = VornClient.createFid(client, FileIoScenarios.ROOT, "done" + k, 0, 0644, 0, h, null);
      assertEquals(0, h.error);
      pages[k] = FileIoScenarios.pages(0, 32);
    }
    int[] written =
        completions(
            "file",
            () -> {},
            k -> {
              int w = VornClient.writeRPC(client, files[k], pages[k], 0, false, null);
              int f = VornClient.flushJniBuffers(client, files[k], 0);
              return w != 0 ? w : f;
            });
    for (int k = 0; k < FLUSHERS; k++) {
      assertEquals(0, written[k], "a file's writes flushed");
      FileIoScenarios.release(pages[k]);
      assertEquals(0, VornClient.closeFile(client, files[k]));
    }

    // The close of another client with rows buffered: the close flushes them.
    long[] others = new long[FLUSHERS];
    for (int k = 0; k < FLUSHERS; k++) {
      others[k] = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
      assertNotEquals(0, others[k]);
      long t = openTable(others[k], "/shared");
      assertEquals(0, VornTableTools.PutOrDeleteRPC(others[k], t, new VornPut[] {row(shared, "closed" + k)}, false, false, false));
    }
    completions(
        "close",
        () -> {},
        k -> {
          VornClient.CloseClient(others[k]);
          return 0;
        });
    assertEquals(2 * FLUSHERS, rows(shared), "the closes flushed their rows");

    // Last: a flush of a table whose buffer another thread queued while every flusher runs a
    // completion; only a further flusher can send it (it stays for the rest of the process).
    int[] flushes =
        completions(
            "queued",
            () ->
                assertEquals(
                    0,
                    VornTableTools.PutOrDeleteRPC(
                        client, shared, new VornPut[] {row(shared, "queued")}, false, true, false)),
            k -> VornTableTools.FlushPuts(client, shared));
    for (int r : flushes) assertEquals(0, r, "a flush of a table with a queued buffer");
    assertEquals(2 * FLUSHERS + 1, rows(shared));
  }
}
