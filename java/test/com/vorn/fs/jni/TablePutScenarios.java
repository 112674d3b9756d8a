package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.Proto;
import com.vorn.harness.RequestLog;
import com.vorn.security.VornSecurityException;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Rows put and deleted through the natives, checked as the mini cluster's table service decoded
 * them (its request log and its table dump). Run in a child JVM by {@link TablePutTest}.
 */
class TablePutScenarios {
  static final int TABLE_PROG = 35;
  static final int PUT = 1;
  static final int CONTROL_PROG = 7788;
  static final int TABLE_DUMP = 3502;
  static final long NO_TS = Long.MAX_VALUE;

  static MiniClusterProcess cluster;
  static long client;
  static long table;
  static long closed;
  static int famA;
  static int famB;
  static byte[] tableFid;
  static RequestLog log;
  static long control;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false);
    // A one-second periodic flusher, for the background flush below.
    assertEquals(0, VornClient.init(0, null, false, false, 4, null, 0, 0, 1, 0, 0, 0, 0));
    client = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
    // The second table is only opened, and closed again below.
    closed = createTable("/closed");
    table = createTable("/puts");
    log = new RequestLog(cluster, 1);
    control = RpcNative.createBindingFor((int) MiniClusterProcess.LOOPBACK, cluster.port(1), null, 1);
    assertNotEquals(0, control);
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  @BeforeEach
  void quiet() throws IOException {
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    cluster.ctl(1, "clear");
    log.clear();
  }

  static long createTable(String path) {
    ErrorHolder err = new ErrorHolder();
    VornClient.createtable(client, path, null, null, null, 0644, null, false, err, null);
    assertEquals(0, err.error, path);
    for (String f : List.of("a", "b")) {
      VornClient.createcolumnfamily(client, path, f, new byte[0], err, null);
      assertEquals(0, err.error, f);
    }
    Proto listed = Proto.parse(VornClient.listcolumnfamily(client, path, true, err, null));
    for (Proto f : listed.messages(4)) {
      String name = new String(f.bytes(2), StandardCharsets.UTF_8);
      if (name.equals("a")) famA = (int) f.number(1);
      if (name.equals("b")) famB = (int) f.number(1);
    }
    assertNotEquals(famA, famB);
    JNIFileStatus st = VornClient.getattr(client, path, false, null, err, null);
    assertNotNull(st, path);
    tableFid =
        new Proto.Writer().number(1, st.cid).number(2, st.cinum).number(3, st.uniq).toByteArray();
    long t = VornClient.opentable(client, path, err, null);
    assertEquals(0, err.error);
    assertNotEquals(0, t);
    return t;
  }

  // --- Rows and cells.

  static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** A cell in the serialized form (types 0 and 20): qualifier then value in one array. */
  static VornKeyValue kv(String q, String v, long ts, boolean first, boolean last) {
    VornKeyValue c = new VornKeyValue();
    byte[] qb = b(q);
    byte[] vb = b(v);
    c.serializedKeyValue = new byte[qb.length + vb.length + 3];
    System.arraycopy(qb, 0, c.serializedKeyValue, 3, qb.length);
    System.arraycopy(vb, 0, c.serializedKeyValue, 3 + qb.length, vb.length);
    c.columnOff = 3;
    c.columnLen = qb.length;
    c.valueOff = 3 + qb.length;
    c.valueLen = vb.length;
    c.timestamp = ts;
    c.firstCell = first;
    c.lastCell = last;
    return c;
  }

  static VornKeyValue only(String q, String v, long ts) {
    return kv(q, v, ts, true, true);
  }

  static VornKeyValue delete(String q, long ts, boolean wholeColumn) {
    VornKeyValue c = kv(q, "", ts, true, true);
    c.deleteColumn = wholeColumn;
    return c;
  }

  /** A cell in the array form (types 1 and 24). */
  static VornKeyValue arrays(String q, String v, long ts) {
    VornKeyValue c = new VornKeyValue();
    c.qualifier = b(q);
    c.value = v == null ? null : b(v);
    c.timestamp = ts;
    c.firstCell = true;
    c.lastCell = true;
    return c;
  }

  static VornPut row(int type, String key, int[] families, int[] perFamily, VornKeyValue... cells) {
    VornPut p = new VornPut();
    p.type = (byte) type;
    p.key = b(key);
    p.families = families;
    p.cellsPerFamily = perFamily;
    p.numFamilies = families.length;
    p.numCells = cells.length;
    p.keyvals = cells;
    long bytes = p.key.length;
    for (VornKeyValue c : cells) {
      if (c == null) continue;
      bytes += c.columnLen + c.valueLen;
      if (c.qualifier != null) bytes += c.qualifier.length;
      if (c.value != null) bytes += c.value.length;
    }
    p.rowTotalBytes = bytes;
    return p;
  }

  static VornPut simple(String key, String q, String v, long ts) {
    return row(0, key, new int[] {famA}, new int[] {1}, only(q, v, ts));
  }

  static int put(boolean block, boolean flush, VornPut... rows) {
    return VornTableTools.PutOrDeleteRPC(client, table, rows, block, flush, false);
  }

  // --- What the table service saw.

  /** The table's cells, "key a:qualifier@ts=value", in the service's order. */
  static List<String> dump() {
    byte[] reply;
    try {
      reply =
          RpcNative.sendRequest(
              control, CONTROL_PROG, TABLE_DUMP, Proto.bytesMessage(1, tableFid));
    } catch (VornSecurityException e) {
      throw new IllegalStateException(e);
    }
    Proto r = Proto.parse(reply);
    assertEquals(0, r.number(1));
    List<String> out = new ArrayList<>();
    for (Proto row : r.messages(2)) {
      String key = new String(row.bytes(1), StandardCharsets.UTF_8);
      for (Proto c : row.messages(2)) {
        long fam = c.number(1);
        out.add(
            key
                + " "
                + (fam == famA ? "a" : fam == famB ? "b" : "" + fam)
                + ":"
                + (c.has(2) ? new String(c.bytes(2), StandardCharsets.UTF_8) : "")
                + "@"
                + c.number(3)
                + "="
                + (c.has(5) ? new String(c.bytes(5), StandardCharsets.UTF_8) : ""));
      }
    }
    return out;
  }

  static List<String> dumpOf(String key) {
    List<String> out = new ArrayList<>();
    for (String c : dump()) if (c.startsWith(key + " ")) out.add(c);
    return out;
  }

  /** The rows of the put requests logged since the last clear. */
  static int sentRowCount() {
    int n = 0;
    for (RequestLog.Call call : log.calls(TABLE_PROG, PUT)) n += call.request.messages(3).size();
    return n;
  }

  // --- The tests.

  @Test
  void everyRowTypeReachesTheTableAsItsDecoderReadsIt() {
    // A family of no cells in the middle (id 99 is no family of the table) leaves no trace.
    VornPut t0 =
        row(
            0,
            "t0",
            new int[] {famA, 99, famB},
            new int[] {3, 0, 1},
            kv("c", "v30", 30, true, false),
            kv("c", "v20", 20, false, false),
            kv("c", "v10", 10, false, true),
            only("d", "dv", 5));
    VornPut t17 =
        row(
            0,
            "t17",
            new int[] {famA},
            new int[] {2},
            kv("x", "x20", 20, true, false),
            kv("x", "x10", 10, false, true));
    VornPut t20 =
        row(
            0,
            "t20",
            new int[] {famA, famB},
            new int[] {2, 1},
            only("p", "p10", 10),
            only("q", "q10", 10),
            only("r", "r10", 10));
    VornPut t24 =
        row(
            0,
            "t24",
            new int[] {famA},
            new int[] {2},
            kv("s", "s11", 11, true, false),
            kv("s", "s10", 10, false, true));
    VornPut empty = row(0, "skipped", new int[0], new int[0]);
    assertEquals(0, put(true, true, t0, t17, t20, t24, empty));

    List<RequestLog.Call> calls = log.calls(TABLE_PROG, PUT);
    assertEquals(1, calls.size());
    List<Proto> rows = calls.get(0).request.messages(3);
    assertEquals(4, rows.size(), "the row without cells is not sent");
    Proto first = rows.get(0);
    assertEquals(2, first.number(3), "the key of t0 comes first");
    List<Proto> fams = first.messages(7);
    assertEquals(2, fams.size(), "only families with cells");
    assertEquals(famA, fams.get(0).number(1));
    assertEquals(famB, fams.get(1).number(1));
    for (Proto r : rows) {
      long sum = r.number(3);
      for (Proto f : r.messages(7)) sum += f.number(2);
      assertEquals(r.number(2), sum, "family lengths and key add up to the row");
    }
    assertEquals(
        List.of("t0 a:c@30=v30", "t0 a:c@20=v20", "t0 a:c@10=v10", "t0 b:d@5=dv"), dumpOf("t0"));

    log.clear();
    VornPut ts17 = row(17, "t17", new int[0], new int[0]);
    ts17.rowTimeStamp = 15;
    VornPut del20 =
        row(
            20,
            "t20",
            new int[] {famA, famB},
            new int[] {2, 1},
            delete("p", 20, true),
            delete("q", 10, false),
            delete("", 10, false));
    VornPut del24 =
        row(24, "t24", new int[] {famA}, new int[] {1}, arrays("s", null, 10));
    VornPut bare20 = row(20, "t99", new int[0], new int[0]);
    VornPut async = row(1, "u1", new int[] {famA}, new int[] {1}, arrays("u", "uv", 7));
    async.status = -1;
    assertEquals(0, put(true, true, ts17, del20, del24, bare20, async));
    assertEquals(0, async.status);

    List<Proto> second = new ArrayList<>();
    for (RequestLog.Call c : log.calls(TABLE_PROG, PUT)) second.addAll(c.request.messages(3));
    assertEquals(5, second.size(), "deletes without cells are sent");
    Proto timestampOnly = null;
    for (Proto r : second) if (r.has(6) && r.number(6) == 1) timestampOnly = r;
    assertNotNull(timestampOnly);
    assertEquals(15, timestampOnly.number(5));
    assertEquals(0, timestampOnly.messages(7).size());
    assertEquals(timestampOnly.number(3), timestampOnly.number(2), "the key alone");

    assertEquals(List.of("t17 a:x@20=x20"), dumpOf("t17"));
    assertEquals(List.of(), dumpOf("t20"), "column, cell and family deletes");
    assertEquals(List.of("t24 a:s@11=s11"), dumpOf("t24"));
    assertEquals(List.of("u1 a:u@7=uv"), dumpOf("u1"));
  }

  @Test
  void asynchronousPutsCompleteOncePerBufferThroughTheirChain() throws Exception {
    VornPut a1 = row(1, "a1", new int[] {famA}, new int[] {1}, arrays("q", "1", 1));
    VornPut a2 = row(1, "a2", new int[] {famA}, new int[] {1}, arrays("q", "2", 1));
    VornPut a3 = row(1, "a3", new int[] {famB}, new int[] {1}, arrays("q", "3", 1));
    a1.status = a2.status = a3.status = -1;
    // Handed in out of key order: the flush sorts and chains them in key order.
    assertEquals(0, put(false, true, a3, a1, a2));
    assertTrue(a1.awaitDone(20000), "the first in key order completes");
    assertEquals(0, a1.status);
    assertSame(a2, a1.next);
    assertSame(a3, a2.next);
    // done() completes the chain one put after another, the first one first:
    // the rest may still be on their way when the first one wakes this thread.
    assertTrue(a2.awaitDone(20000), "done() completes the rest of the chain");
    assertTrue(a3.awaitDone(20000));
    assertEquals(0, a2.status, "the chain shares the flush's result");
    assertEquals(0, a3.status);

    VornPut later = row(1, "a4", new int[] {famA}, new int[] {1}, arrays("q", "4", 1));
    assertEquals(0, put(false, false, later));
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    assertTrue(later.awaitDone(0), "FlushPuts waits for the flush");
    assertEquals(0, later.status);
    assertEquals(
        List.of("a1 a:q@1=1", "a2 a:q@1=2", "a3 b:q@1=3", "a4 a:q@1=4"),
        List.of(dumpOf("a1").get(0), dumpOf("a2").get(0), dumpOf("a3").get(0), dumpOf("a4").get(0)));
  }

  /** An asynchronous put that notes the thread its completion runs on. */
  static final class ThreadNotingPut extends VornPut {
    volatile Thread ranOn;

    @Override
    public void done() {
      ranOn = Thread.currentThread();
      super.done();
    }
  }

  @Test
  void completionsRunOnAFlusherNotOnTheThreadThatWaitsForThem() throws Exception {
    // A done() that closes its table would otherwise wait for the very call
    // that waits for it.
    ThreadNotingPut p =
        sameRow(row(1, "tn1", new int[] {famA}, new int[] {1}, arrays("q", "v", 1)), new ThreadNotingPut());
    assertEquals(0, put(true, true, p));
    assertTrue(p.awaitDone(0), "a blocking put returns after the completion");
    assertNotNull(p.ranOn);
    assertNotSame(Thread.currentThread(), p.ranOn);
  }

  /** An asynchronous put whose completion closes an open of its table. */
  static final class ClosingPut extends VornPut {
    long open;
    volatile int closeResult = 1;

    @Override
    public void done() {
      closeResult = VornClient.closeFile(client, open);
      super.done();
    }
  }

  @Test
  void aCompletionThatClosesItsOwnTableIsRefusedInsteadOfWaitingForItself() throws Exception {
    // Through this open or another of the same table: either close would
    // wait for the flush that runs the completion, and for the put that
    // waits for the flush.
    ErrorHolder err = new ErrorHolder();
    long second = VornClient.opentable(client, "/puts", err, null);
    assertEquals(0, err.error);
    for (long open : new long[] {table, second}) {
      ClosingPut p =
          sameRow(row(1, "cl" + open, new int[] {famA}, new int[] {1}, arrays("q", "v", 1)), new ClosingPut());
      p.open = open;
      assertEquals(0, put(true, true, p));
      assertTrue(p.awaitDone(0));
      assertEquals(-22, p.closeResult, "refused, and the table stays open");
    }
    VornPut after = row(0, "cl-after", new int[] {famA}, new int[] {1}, only("q", "w", 1));
    assertEquals(0, put(true, true, after));
    assertEquals(0, VornClient.closeFile(client, second), "closed outside its completions");
  }

  /** An asynchronous put whose completion throws. */
  static final class ThrowingPut extends VornPut {
    volatile boolean called;

    @Override
    public synchronized void done() {
      called = true;
      throw new IllegalStateException("thrown by done()");
    }
  }

  /** Gives `to` the row of `from`. */
  static <T extends VornPut> T sameRow(VornPut from, T to) {
    to.type = from.type;
    to.key = from.key;
    to.families = from.families;
    to.cellsPerFamily = from.cellsPerFamily;
    to.numFamilies = from.numFamilies;
    to.numCells = from.numCells;
    to.keyvals = from.keyvals;
    to.rowTotalBytes = from.rowTotalBytes;
    return to;
  }

  @Test
  void aCompletionThatThrowsLeavesTheFlushAndLaterPutsAlone() throws Exception {
    ThrowingPut thrower =
        sameRow(row(1, "th1", new int[] {famA}, new int[] {1}, arrays("q", "v", 1)), new ThrowingPut());
    assertEquals(0, put(true, true, thrower));
    assertTrue(thrower.called);
    VornPut after = row(1, "th2", new int[] {famA}, new int[] {1}, arrays("q", "w", 1));
    assertEquals(0, put(true, true, after));
    assertTrue(after.awaitDone(0));
    assertEquals(List.of("th1 a:q@1=v"), dumpOf("th1"));
    assertEquals(List.of("th2 a:q@1=w"), dumpOf("th2"));
  }

  @Test
  void aFailedBackgroundFlushIsReportedOnce() throws Exception {
    cluster.ctl(1, "fault", "35", "1", "status", "22");
    VornPut async = row(1, "bg", new int[] {famA}, new int[] {1}, arrays("q", "v", 1));
    // Left to the periodic flusher.
    assertEquals(0, put(false, false, async));
    assertTrue(async.awaitDone(20000), "the periodic flusher sent the buffer");
    assertNotEquals(0, async.status);
    assertEquals(5, put(true, true, simple("bg2", "q", "v", 1)));
    assertEquals(0, put(true, true, simple("bg3", "q", "v", 1)));
    assertEquals(List.of(), dumpOf("bg2"), "the refused call buffered nothing");
    assertEquals(List.of("bg3 a:q@1=v"), dumpOf("bg3"));
  }

  /** A call of the table other than the handle that put a row: 0 when it did what it should. */
  interface OtherCall {
    int call() throws Exception;
  }

  /**
   * A row's failure reaches the handle that put it, whatever another call of the same table did
   * in between: a path native opens and closes the table, another handle flushes or closes it, an
   * open fails on its family listing. The row is still buffered, or already failed in the
   * background (its completion has run).
   */
  @Test
  void aFailedRowReachesTheHandleThatPutItAndNoOtherCall() throws Exception {
    ErrorHolder err = new ErrorHolder();
    long other = VornClient.opentable(client, "/puts", err, null);
    assertEquals(0, err.error);
    ErrorHolder e = new ErrorHolder();
    Map<String, OtherCall> others = new LinkedHashMap<>();
    others.put("gettablets", () -> {
      e.error = 0;
      assertNotNull(VornClient.gettablets(client, "/puts", new byte[0], e, null));
      return e.error;
    });
    others.put("listcolumnfamily", () -> {
      e.error = 0;
      assertNotNull(VornClient.listcolumnfamily(client, "/puts", true, e, null));
      return e.error;
    });
    others.put("opentable whose listing fails", () -> {
      cluster.ctl(1, "fault", "35", "33", "status", "5");
      e.error = 0;
      assertEquals(0, VornClient.opentable(client, "/puts", e, null));
      return e.error == 5 ? 0 : 100 + e.error;
    });
    others.put("FlushPuts of another handle", () -> VornTableTools.FlushPuts(client, other));
    others.put("closeFile of another handle", () -> {
      e.error = 0;
      long t = VornClient.opentable(client, "/puts", e, null);
      assertEquals(0, e.error);
      return VornClient.closeFile(client, t);
    });
    int n = 0;
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, OtherCall> c : others.entrySet()) {
      for (boolean background : new boolean[] {false, true}) {
        String what = c.getKey() + (background ? ", row failed in the background" : ", row buffered");
        cluster.ctl(1, "fault", "35", "1", "status", "22");
        VornPut p = row(1, "own" + n++, new int[] {famA}, new int[] {1}, arrays("q", "v", 1));
        assertEquals(0, put(false, false, p), what);
        if (background) {
          assertTrue(p.awaitDone(20000), what + ": the periodic flusher sent the row");
          assertNotEquals(0, p.status, what);
        }
        // The other call's result, then the handle's flush: told, and only once.
        String got =
            c.getValue().call()
                + " "
                + VornTableTools.FlushPuts(client, table)
                + " "
                + VornTableTools.FlushPuts(client, table);
        if (!got.equals("0 22 0")) wrong.add(what + ": " + got);
      }
    }
    assertEquals(List.of(), wrong, "expected \"0 22 0\" each");
    assertEquals(0, VornClient.closeFile(client, other));
  }

  @Test
  void blockingWithoutFlushingOnlyBuffers() {
    assertEquals(0, put(true, false, simple("nb", "q", "v", 1)));
    assertEquals(0, log.calls(TABLE_PROG, PUT).size(), "nothing sent yet");
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    assertEquals(1, sentRowCount());

    log.clear();
    assertEquals(0, put(true, true));
    assertEquals(0, VornTableTools.PutOrDeleteRPC(client, table, null, true, true, false));
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    assertEquals(0, log.calls(TABLE_PROG, PUT).size(), "empty calls touch no buffer");
  }

  /** Rows the arrays do not carry fail their flush with 22 and write nothing. */
  @Test
  void rowsTheArraysDoNotCarryAreRefused() {
    VornKeyValue outside = only("q", "v", 1);
    outside.columnLen = 100;
    VornKeyValue negative = only("q", "v", 1);
    negative.valueOff = -1;
    VornKeyValue longValue = only("q", "v", 1);
    longValue.valueLen = longValue.serializedKeyValue.length;
    VornKeyValue bigQualifier = arrays(new String(new char[65536]).replace('\0', 'x'), "v", 1);
    VornKeyValue noColumn = kv("q", "v", 1, false, true);
    Object[][] cases = {
      {"more families than arrays", row(0, "bad", new int[] {famA}, new int[] {1, 1}, only("q", "v", 1)), 3},
      {"fewer cells than counted", row(0, "bad", new int[] {famA}, new int[] {2}, only("q", "v", 1)), 0},
      {"a null cell", row(0, "bad", new int[] {famA}, new int[] {1}, (VornKeyValue) null), 0},
      {"a qualifier beyond its array", row(0, "bad", new int[] {famA}, new int[] {1}, outside), 0},
      {"a negative value offset", row(0, "bad", new int[] {famA}, new int[] {1}, negative), 0},
      {"a value beyond its array", row(0, "bad", new int[] {famA}, new int[] {1}, longValue), 0},
      {"a qualifier of 64 KiB", row(1, "bad", new int[] {famA}, new int[] {1}, bigQualifier), 0},
      {"a second version without its column", row(0, "bad", new int[] {famA}, new int[] {2}, only("p", "v", 2), noColumn), 0},
    };
    for (Object[] c : cases) {
      VornPut p = (VornPut) c[1];
      if ((int) c[2] != 0) p.numFamilies = (int) c[2];
      assertEquals(22, put(true, true, p), (String) c[0]);
      assertEquals(List.of(), dumpOf("bad"), (String) c[0]);
      // The failure is reported once, by the call that flushed it.
      assertEquals(0, put(true, true, simple("good", "q", "v", 1)), (String) c[0]);
    }
    assertEquals(cases.length, sentRowCount(), "only the good rows were sent");
  }

  @Test
  void nullRowsAndBadHandlesAreRefused() throws IOException {
    VornPut ok = simple("n1", "q", "v", 1);
    assertEquals(22, put(true, true, ok, null, simple("n3", "q", "v", 1)));
    assertEquals(List.of("n1 a:q@1=v"), dumpOf("n1"), "rows before the null one stay buffered");
    assertEquals(List.of(), dumpOf("n3"));
    for (VornPut[] rows :
        new VornPut[][] {{null, simple("m", "q", "v", 1)}, {simple("m", "q", "v", 1), null}}) {
      assertEquals(22, VornTableTools.PutOrDeleteRPC(client, table, rows, true, true, true));
    }
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    assertEquals(List.of(), dumpOf("m"), "a refused row mutation buffers nothing");

    long other = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, other);
    ErrorHolder err = new ErrorHolder();
    long foreign = VornClient.opentable(other, "/puts", err, null);
    assertEquals(0, err.error);
    assertEquals(0, VornClient.closeFile(client, closed));
    List<long[]> handles =
        new ArrayList<>(
            List.of(
                new long[] {client, 0},
                new long[] {client, 12345},
                new long[] {0, table},
                new long[] {other, table},
                new long[] {client, closed}));
    if (foreign != table) handles.add(new long[] {client, foreign});
    VornPut[] one = {simple("h", "q", "v", 1)};
    for (long[] h : handles) {
      String what = h[0] + "/" + h[1];
      assertEquals(22, VornTableTools.PutOrDeleteRPC(h[0], h[1], one, true, true, false), what);
      assertEquals(22, VornTableTools.FlushPuts(h[0], h[1]), what);
    }
    VornClient.CloseClient(other);
    assertEquals(List.of(), dumpOf("h"));
  }

  @Test
  void rowMutationsGoUnderTheFirstKeyAndStayBelowTheSizeLimit() {
    VornPut m1 = simple("rm", "q1", "v1", 1);
    VornPut m2 = simple("elsewhere", "q2", "v2", 1);
    VornPut skipped = row(0, "rm", new int[0], new int[0]);
    assertEquals(0, VornTableTools.PutOrDeleteRPC(client, table, new VornPut[] {m1, skipped, m2}, true, true, true));
    assertEquals(List.of("rm a:q1@1=v1", "rm a:q2@1=v2"), dumpOf("rm"));
    assertEquals(List.of(), dumpOf("elsewhere"));

    log.clear();
    VornPut[] big = new VornPut[3];
    for (int i = 0; i < big.length; i++) {
      big[i] = simple("big", "q" + i, "v", 1);
      big[i].rowTotalBytes = 0x30000000L;  // nothing is allocated before the flush
    }
    assertEquals(7, VornTableTools.PutOrDeleteRPC(client, table, big, true, true, true));
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    assertEquals(0, log.calls(TABLE_PROG, PUT).size(), "nothing was buffered");
  }

  @Test
  void aRefusedRowStopsThePlainLoopAfterTheRowsBeforeIt() {
    VornPut[] five = new VornPut[5];
    for (int i = 0; i < 5; i++) five[i] = simple("five" + i, "q", "v", 1);
    five[2].rowTotalBytes = 0x7fffffffL;
    assertEquals(7, put(true, true, five));
    List<String> stored = new ArrayList<>();
    for (int i = 0; i < 5; i++) stored.addAll(dumpOf("five" + i));
    assertEquals(List.of("five0 a:q@1=v", "five1 a:q@1=v"), stored);
  }

  /**
   * The library keeps no reference to a row once its flush is over, whatever became of the row:
   * sent, completed, refused by the buffers, or failed at encoding.
   */
  @Test
  void rowsAreNotReferencedAfterTheirFlush() throws Exception {
    List<WeakReference<VornPut>> refs = new ArrayList<>();
    putAndForget(refs);
    assertEquals(0, VornTableTools.FlushPuts(client, table));
    for (int i = 0; i < 100 && !allCleared(refs); i++) {
      System.gc();
      Thread.sleep(50);
    }
    List<Integer> kept = new ArrayList<>();
    for (int i = 0; i < refs.size(); i++) if (refs.get(i).get() != null) kept.add(i);
    assertEquals(List.of(), kept, "rows still referenced");
  }

  static void putAndForget(List<WeakReference<VornPut>> refs) throws Exception {
    VornPut sent = simple("g1", "q", "v", 1);
    VornPut async = row(1, "g2", new int[] {famA}, new int[] {1}, arrays("q", "v", 1));
    VornPut buffered = simple("g3", "q", "v", 1);
    VornPut tooBig = simple("g4", "q", "v", 1);
    tooBig.rowTotalBytes = 0x7fffffffL;
    VornPut bad = row(1, "g5", new int[] {famA}, new int[] {2}, arrays("q", "v", 1));
    VornPut asyncFailed = row(1, "g6", new int[] {famA}, new int[] {1}, arrays("q", "v", 1));
    VornPut mutTooBig = simple("g7", "q", "v", 1);
    mutTooBig.rowTotalBytes = 0x40000000L;
    VornPut mutTooBig2 = simple("g7", "r", "v", 1);
    mutTooBig2.rowTotalBytes = 0x40000000L;
    assertEquals(0, put(true, true, sent, async));
    assertEquals(0, put(false, false, buffered));
    assertEquals(7, put(true, true, tooBig));
    assertEquals(22, put(true, true, asyncFailed, bad));
    // The first async row in key order carries the failure.
    assertTrue(bad.awaitDone(0));
    assertEquals(22, bad.status);
    assertSame(asyncFailed, bad.next);
    assertEquals(
        7,
        VornTableTools.PutOrDeleteRPC(
            client, table, new VornPut[] {mutTooBig, mutTooBig2}, true, true, true));
    for (VornPut p :
        new VornPut[] {sent, async, buffered, tooBig, bad, asyncFailed, mutTooBig, mutTooBig2}) {
      refs.add(new WeakReference<>(p));
    }
  }

  static boolean allCleared(List<WeakReference<VornPut>> refs) {
    for (WeakReference<VornPut> r : refs) if (r.get() != null) return false;
    return true;
  }
}
