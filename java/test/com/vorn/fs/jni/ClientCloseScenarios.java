package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.vorn.harness.MiniClusterProcess;
import java.io.IOException;
import org.junit.jupiter.api.Test;

/**
 * A client closed while the file server that holds its files' unwritten bytes is stopped, with
 * another thread's flush waiting on that server. Run in a child JVM by {@link
 * ClientLifecycleTest}, which also reads the close's trace line.
 */
class ClientCloseScenarios {
  static final int FS_PROG = 28;
  static final int[] WRITES = {23, 123};
  /** The library's code of a try that timed out. */
  static final int TIMED_OUT = 138;
  static final long BOUND_MS = 60_000;

  static long create(long client, String name) {
    ErrorHolder h = new ErrorHolder();
    long f = VornClient.createFid(client, FileIoScenarios.ROOT, name, 0, 0644, 0, h, null);
    assertEquals(0, h.error, name);
    assertNotEquals(0, f, name);
    return f;
  }

  /** One page at the file's start; with flush, the call waits until it is written. */
  static int writePage(long client, long file, boolean flush) {
    Page[] ps = FileIoScenarios.pages(0, 1);
    int rc = VornClient.writeRPC(client, file, ps, 0, flush, null);
    FileIoScenarios.release(ps);
    return rc;
  }

  static int writesLogged(MiniClusterProcess mc) throws IOException {
    int n = 0;
    for (int proc : WRITES) n += mc.logged(1, FS_PROG, proc);
    return n;
  }

  static long openClient(MiniClusterProcess mc) {
    long c = VornClient.OpenClient("minicluster", new long[] {mc.address(0)}, null, false);
    assertNotEquals(0, c);
    return c;
  }

  @Test
  void aCloseUnderAStoppedFileServerReturnsAndEndsTheCallsInIt() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false, "--fileservers", "1")) {
      // 9 s a try: a call on the stopped server ends at its first retry. Java clients are
      // hard-mounted: without the close they would retry for ever.
      assertEquals(0, VornClient.init(0, null, false, false, 4, null, 31, 0, 0, 0, 0, 0, 0));
      long client = openClient(mc);
      long busy = create(client, "busy");
      long[] others = new long[4];
      for (int i = 0; i < others.length; i++) others[i] = create(client, "unwritten" + i);

      // A write and flush of the busy file reaches the server and waits there (nothing else
      // writes yet, so the held write is that call's); then the server stops.
      for (int proc : WRITES) mc.ctl(1, "fault", "" + FS_PROG, "" + proc, "hold", "0", "0");
      int[] flushed = {0};
      Thread flusher = new Thread(() -> flushed[0] = writePage(client, busy, true));
      Thread closer = new Thread(() -> VornClient.CloseClient(client));
      boolean paused = false;
      try {
        flusher.start();
        int held = 0;
        for (int i = 0; i < 2000 && (held = writesLogged(mc)) == 0; i++) Thread.sleep(5);
        assertEquals(1, held, "the flush's write waits in the file server");
        mc.pause(1);
        paused = true;
        for (long f : others) assertEquals(0, writePage(client, f, false));

        closer.start();
        closer.join(BOUND_MS);
        assertFalse(closer.isAlive(), "CloseClient still runs under the stopped server");
        flusher.join(BOUND_MS);
        assertFalse(flusher.isAlive(), "the flush in flight still runs");
        assertEquals(-TIMED_OUT, flushed[0], "the flush ends with its try's cause");
        // The closed client's handles are refused.
        assertEquals(-22, VornClient.flushJniBuffers(client, others[0], 0));
        assertEquals(-22, writePage(client, others[1], false));
        assertEquals(-22, VornClient.closeFile(client, others[2]));
      } finally {
        if (paused) mc.resume(1);
        mc.ctl(1, "clear");
        closer.join(BOUND_MS);
        flusher.join(BOUND_MS);
      }

      // The server went on: a new client writes and closes its file.
      long fresh = openClient(mc);
      long f = create(fresh, "after");
      assertEquals(0, writePage(fresh, f, true));
      assertEquals(0, VornClient.closeFile(fresh, f));
      VornClient.CloseClient(fresh);
    }
  }
}
