package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.Proto;
import com.vorn.harness.RequestLog;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Increments, check-and-puts and appends of single rows through the natives, against a mini
 * cluster with one file server whose table service keeps counters and values and checks each
 * check-and-put's checksum. Run in a child JVM by {@link TableRowOpsTest}.
 */
class TableRowOpsScenarios {
  static final String TABLE = "/rowops";
  static final int TABLE_PROG = 35;
  static final int INCREMENT = 4;
  static final int CHECK_AND_PUT = 5;
  static final int APPEND = 6;
  static final int TABLET_LOOKUP = 21;

  static MiniClusterProcess cluster;
  static RequestLog log;
  static long client;
  static long table;
  static int cf;
  static int cg;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false, "--fileservers", "1");
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    client = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
    log = new RequestLog(cluster, 1);
    ErrorHolder err = new ErrorHolder();
    VornClient.createtable(client, TABLE, null, null, null, 0644, null, false, err, null);
    assertEquals(0, err.error);
    for (String f : new String[] {"cf", "cg"}) {
      VornClient.createcolumnfamily(client, TABLE, f, new byte[0], err, null);
      assertEquals(0, err.error, f);
    }
    Proto listed = Proto.parse(VornClient.listcolumnfamily(client, TABLE, true, err, null));
    assertEquals(0, err.error);
    for (Proto fam : listed.messages(4)) {
      String name = new String(fam.bytes(2), StandardCharsets.UTF_8);
      if (name.equals("cf")) cf = (int) fam.number(1);
      if (name.equals("cg")) cg = (int) fam.number(1);
    }
    assertTrue(cf != 0 && cg != 0 && cf != cg, "both families have ids");
    table = VornClient.opentable(client, TABLE, err, null);
    assertEquals(0, err.error);
    assertNotEquals(0, table);
  }

  @AfterAll
  static void stop() throws IOException {
    if (table != 0) VornClient.closeFile(client, table);
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  @BeforeEach
  void clean() throws IOException {
    cluster.ctl(1, "clear");
    log.clear();
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** A cell whose qualifier and value lie in one serialized array, behind a few other bytes. */
  static VornKeyValue cell(String qualifier, String value) {
    byte[] q = bytes(qualifier);
    byte[] v = bytes(value);
    byte[] all = new byte[3 + q.length + v.length + 2];
    System.arraycopy(q, 0, all, 3, q.length);
    System.arraycopy(v, 0, all, 3 + q.length, v.length);
    VornKeyValue kv = new VornKeyValue();
    kv.serializedKeyValue = all;
    kv.columnOff = 3;
    kv.columnLen = q.length;
    kv.valueOff = 3 + q.length;
    kv.valueLen = v.length;
    kv.firstCell = true;
    kv.lastCell = true;
    return kv;
  }

  /** A plain put row with the cells of each family, family after family. */
  static VornPut put(String key, int[] families, VornKeyValue[]... cells) {
    VornPut p = new VornPut();
    p.key = bytes(key);
    p.type = VornConstants.PutConstants.TYPE_PUT_ROW;
    p.families = families;
    p.numFamilies = families.length;
    p.cellsPerFamily = new int[families.length];
    int n = 0;
    for (int j = 0; j < families.length; j++) {
      p.cellsPerFamily[j] = cells[j].length;
      n += cells[j].length;
    }
    p.numCells = n;
    p.keyvals = new VornKeyValue[n];
    int at = 0;
    long total = p.key.length;
    for (VornKeyValue[] fam : cells) {
      for (VornKeyValue kv : fam) {
        p.keyvals[at++] = kv;
        total += kv.columnLen + kv.valueLen;
      }
    }
    p.rowTotalBytes = total;
    return p;
  }

  static VornPut put(String key, int family, VornKeyValue... cells) {
    return put(key, new int[] {family}, cells);
  }

  /** The value of column q of family cf in row key, read back by appending nothing to it. */
  static String current(String key, String q) {
    VornPut p = put(key, cf, cell(q, ""));
    assertEquals(0, VornTableTools.AppendRPC(client, table, p, true, false));
    return new String(p.keyvals[0].value, StandardCharsets.UTF_8);
  }

  /** The families cf (columns a, b) and cg (column c). */
  static VornRowConstraint threeColumns() {
    VornRowConstraint c = new VornRowConstraint();
    c.families = new int[] {cf, cg};
    c.columnsPerFamily = new int[] {2, 1};
    c.columns = new byte[][] {bytes("a"), bytes("b"), bytes("c")};
    c.numFamilies = 2;
    c.numColumns = 3;
    return c;
  }

  static VornIncrement increment(String key, long... deltas) {
    VornIncrement i = new VornIncrement();
    i.key = bytes(key);
    i.rowConstraint = threeColumns();
    i.deltas = deltas;
    return i;
  }

  /** The XOR of b read as little-endian 32-bit words, the last one filled up with zeros. */
  static long blockChecksum(byte[] b) {
    int sum = 0;
    for (int i = 0; i < b.length; i += 4) {
      int w = 0;
      for (int j = 0; j < 4 && i + j < b.length; j++) w |= (b[i + j] & 0xff) << (8 * j);
      sum ^= w;
    }
    return sum & 0xffffffffL;
  }

  static List<RequestLog.Call> sent(int proc) {
    return log.calls(TABLE_PROG, proc);
  }

  @Test
  void incrementOfThreeColumnsReturnsThreeValuesAndTheFullTimestamp() {
    VornIncrement first = increment("counters", 1, -5, 1L << 40);
    first.rowConstraint.minStamp = 5;
    assertEquals(0, VornTableTools.IncrementRPC(client, table, first, false));
    assertArrayEquals(new long[] {1, -5, 1L << 40}, first.newValues);
    // Milliseconds of the epoch need more than 32 bits.
    assertTrue(first.timestamp > 1L << 32, "timestamp " + first.timestamp);

    VornIncrement second = increment("counters", 2, 5, 0);
    assertEquals(0, VornTableTools.IncrementRPC(client, table, second, true));
    assertArrayEquals(new long[] {3, 0, 1L << 40}, second.newValues);
    assertTrue(second.timestamp > first.timestamp);

    List<RequestLog.Call> calls = sent(INCREMENT);
    assertEquals(2, calls.size());
    Proto req = calls.get(0).request;
    assertArrayEquals(bytes("counters"), req.bytes(3));
    assertEquals(List.of(1L, -5L, 1L << 40), req.numbers(5));
    Proto constraint = req.message(4);
    assertTrue(!constraint.has(3), "no versions are sent");
    assertEquals(5, constraint.number(1), "the time range is");
    assertTrue(!constraint.has(2), "an open end is not");
    List<Proto> quals = constraint.messages(4);
    assertEquals(2, quals.size());
    assertEquals(cf, quals.get(0).number(1));
    assertEquals(2, quals.get(0).byteValues(2).size());
    assertEquals(cg, quals.get(1).number(1));
  }

  @Test
  void aRefusedColumnIsTheResultAndEveryValueStillArrives() {
    // Column b of row "mixed" holds three bytes, which no counter is.
    VornPut text = put("mixed", cf, cell("b", "abc"));
    assertEquals(0, VornTableTools.AppendRPC(client, table, text, false, false));
    VornIncrement incr = increment("mixed", 1, 2, 3);
    assertEquals(22, VornTableTools.IncrementRPC(client, table, incr, false));
    assertArrayEquals(new long[] {1, 0, 3}, incr.newValues);
    assertTrue(incr.timestamp > 1L << 32, "timestamp " + incr.timestamp);
  }

  @Test
  void checkAndPutSetsStatusOnlyWhenThePutRan() {
    // Each case starts with status 7, so an untouched field shows.
    Object[][] cases = {
      // what, expected value (null: absent), new value, status after, value after
      {"absent, as expected", null, "v1", 1, "v1"},
      {"absent expected but present", null, "v2", 7, "v1"},
      {"value differs", "zz", "v2", 7, "v1"},
      {"value matches", "v1", "v3", 1, "v3"},
    };
    for (Object[] c : cases) {
      String what = (String) c[0];
      VornPut p = put("cap", cf, cell("q", (String) c[2]));
      p.status = 7;
      byte[] expected = c[1] == null ? null : bytes((String) c[1]);
      log.clear();
      assertEquals(
          0,
          VornTableTools.CheckAndPutOrDeleteRPC(
              client, table, bytes("cap"), true, cf, bytes("q"), expected, p, false),
          what);
      assertEquals((int) c[3], p.status, what);
      assertEquals(c[4], current("cap", "q"), what);
      // The service checked the checksum; it is that of key and payload as one row.
      Proto req = sent(CHECK_AND_PUT).get(0).request;
      byte[] payload = req.bytes(11);
      byte[] row = new byte[3 + payload.length];
      System.arraycopy(bytes("cap"), 0, row, 0, 3);
      System.arraycopy(payload, 0, row, 3, payload.length);
      assertEquals(blockChecksum(row), req.number(9), what);
      assertEquals(0, req.number(8), what);
      assertEquals(1, req.messages(10).size(), what);
    }
  }

  @Test
  void timestampOnlyCheckAndPutSendsNoPayloadAndTheKeyChecksum() {
    VornPut setup = put("tsonly-row", cf, cell("q", "here"));
    assertEquals(
        0,
        VornTableTools.CheckAndPutOrDeleteRPC(
            client, table, setup.key, true, cf, bytes("q"), null, setup, false));
    assertEquals(1, setup.status);

    VornPut del = put("tsonly-row", cf, cell("ignored", "cells"));
    del.type = 17;
    del.rowTimeStamp = Long.MAX_VALUE;
    log.clear();
    assertEquals(
        0,
        VornTableTools.CheckAndPutOrDeleteRPC(
            client, table, del.key, true, cf, bytes("q"), bytes("here"), del, true));
    assertEquals(1, del.status);
    assertEquals("", current("tsonly-row", "q"), "the row is gone");
    Proto req = sent(CHECK_AND_PUT).get(0).request;
    assertTrue(!req.has(11), "no payload");
    assertTrue(req.messages(10).isEmpty());
    assertEquals(1, req.number(8));
    assertEquals(blockChecksum(bytes("tsonly-row")), req.number(9));
  }

  @Test
  void appendFillsValuesOnlyWhenAsked() {
    VornPut p =
        put(
            "appended",
            new int[] {cf, cg},
            new VornKeyValue[] {cell("a", "ab"), cell("b", "x")},
            new VornKeyValue[] {cell("c", "")});
    p.rowTimeStamp = 5;
    assertEquals(0, VornTableTools.AppendRPC(client, table, p, false, false));
    for (VornKeyValue kv : p.keyvals) assertNull(kv.value);
    assertEquals(5, p.rowTimeStamp);

    VornPut again =
        put(
            "appended",
            new int[] {cf, cg},
            new VornKeyValue[] {cell("a", "cd"), cell("b", "x")},
            new VornKeyValue[] {cell("c", "")});
    log.clear();
    assertEquals(0, VornTableTools.AppendRPC(client, table, again, true, true));
    String[] want = {"abcd", "xx", ""};
    for (int i = 0; i < want.length; i++) {
      assertEquals(want[i], new String(again.keyvals[i].value, StandardCharsets.UTF_8), "" + i);
    }
    assertTrue(again.rowTimeStamp > 1L << 32, "timestamp " + again.rowTimeStamp);

    Proto req = sent(APPEND).get(0).request;
    assertEquals(1, req.number(3));
    List<Proto> quals = req.message(5).messages(4);
    assertEquals(2, quals.size(), "one entry per family");
    assertEquals(2, quals.get(0).byteValues(2).size());
    assertEquals(3, req.byteValues(6).size());
  }

  /** Runs one change of row "moved" of the given native. */
  static int change(int proc) {
    switch (proc) {
      case INCREMENT:
        return VornTableTools.IncrementRPC(client, table, increment("moved", 1, 1, 1), false);
      case CHECK_AND_PUT:
        VornPut p = put("moved", cf, cell("q", "v"));
        return VornTableTools.CheckAndPutOrDeleteRPC(
            client, table, p.key, true, cf, bytes("q"), bytes("no such value"), p, false);
      default:
        return VornTableTools.AppendRPC(
            client, table, put("moved", cf, cell("q", "v")), true, false);
    }
  }

  @Test
  void movedTabletIsLookedUpAgainAndAVanishedOneEndsTheCallAndServiceCodesPassAsTheyAre() throws IOException {
    int[][] cases = {
      // procedure, injected status, result, requests, look-ups
      {INCREMENT, 34, 0, 2, 1},
      {INCREMENT, 116, 116, 1, 1},
      {CHECK_AND_PUT, 34, 0, 2, 1},
      {CHECK_AND_PUT, 116, 116, 1, 1},
      {APPEND, 34, 0, 2, 1},
      {APPEND, 116, 116, 1, 1},
      // The service's own refusal of the whole call reaches Java as it is.
      {INCREMENT, 22, 22, 1, 0},
      {INCREMENT, 5, 5, 1, 0},
      {APPEND, 22, 22, 1, 0},
      {APPEND, 5, 5, 1, 0},
      {CHECK_AND_PUT, 22, 22, 1, 0},
      {CHECK_AND_PUT, 5, 5, 1, 0},
    };
    for (int[] c : cases) {
      String what = "procedure " + c[0] + " status " + c[1];
      assertEquals(0, change(c[0]), what + ": the tablet is cached");
      cluster.ctl(1, "fault", "" + TABLE_PROG, "" + c[0], "status", "" + c[1], "1");
      log.clear();
      assertEquals(c[2], change(c[0]), what);
      assertEquals(c[3], sent(c[0]).size(), what);
      assertEquals(c[4], sent(TABLET_LOOKUP).size(), what);
      cluster.ctl(1, "clear");
    }
  }

  static int inc(long t, Object incr) {
    return VornTableTools.IncrementRPC(client, t, incr, false);
  }

  /** A check-and-put on an absent cell q of cf. */
  static int cap(long t, byte[] key, VornPut put) {
    return VornTableTools.CheckAndPutOrDeleteRPC(
        client, t, key, true, cf, bytes("q"), null, put, false);
  }

  static int app(long t, VornPut put) {
    return VornTableTools.AppendRPC(client, t, put, true, false);
  }

  @Test
  void badInputIsRefusedBeforeAnythingIsSent() throws IOException {
    // A table of its own: handles of one table are counted, so the last close makes it stale.
    ErrorHolder err = new ErrorHolder();
    VornClient.createtable(client, "/closed", null, null, null, 0644, null, false, err, null);
    assertEquals(0, err.error);
    long stale = VornClient.opentable(client, "/closed", err, null);
    assertEquals(0, err.error);
    assertEquals(0, VornClient.closeFile(client, stale));

    VornPut good = put("bad", cf, cell("q", "v"));
    VornPut outside = put("bad", cf, cell("q", "v"));
    outside.keyvals[0].valueOff = outside.keyvals[0].serializedKeyValue.length;
    VornPut tooManyFamilies = put("bad", cf, cell("q", "v"));
    tooManyFamilies.numFamilies = 2;
    VornPut tooManyCells = put("bad", cf, cell("q", "v"));
    tooManyCells.cellsPerFamily[0] = 2;
    VornPut nullCell = put("bad", cf, cell("q", "v"));
    nullCell.keyvals[0] = null;
    VornPut async = put("bad", cf, cell("q", "v"));
    async.type = 1;
    VornPut noKey = put("bad", cf, cell("q", "v"));
    noKey.key = null;

    VornIncrement noDeltas = increment("bad");
    VornIncrement fewDeltas = increment("bad", 1, 2);
    VornIncrement noConstraint = increment("bad", 1, 2, 3);
    noConstraint.rowConstraint = null;
    VornIncrement badConstraint = increment("bad", 1, 2, 3);
    badConstraint.rowConstraint.columnsPerFamily = new int[] {5, 1};
    VornIncrement noKeyIncr = increment("bad", 1, 2, 3);
    noKeyIncr.key = null;

    byte[] key = bytes("bad");
    VornIncrement ok = increment("bad", 1, 2, 3);
    Object[][] cases = {
      {"increment: stale table", -22, inc(stale, ok)},
      {"increment: bad client", -22, VornTableTools.IncrementRPC(12345, table, ok, false)},
      {"increment: null object", -22, inc(table, null)},
      {"increment: another class", -22, inc(table, new Object())},
      {"increment: no key", -22, inc(table, noKeyIncr)},
      {"increment: no deltas", -22, inc(table, noDeltas)},
      {"increment: fewer deltas than columns", -22, inc(table, fewDeltas)},
      {"increment: no constraint", -22, inc(table, noConstraint)},
      {"increment: counts beyond the columns", -22, inc(table, badConstraint)},
      {"check-and-put: stale table", -22, cap(stale, key, good)},
      {"check-and-put: null key", -22, cap(table, null, good)},
      {"check-and-put: null put", -22, cap(table, key, null)},
      {"check-and-put: value outside its array", -22, cap(table, key, outside)},
      {"check-and-put: more families than the arrays", -22, cap(table, key, tooManyFamilies)},
      {"check-and-put: more cells than keyvals", -22, cap(table, key, tooManyCells)},
      {"check-and-put: a null cell", -22, cap(table, key, nullCell)},
      {"append: stale table", -22, app(stale, good)},
      {"append: null put", -22, app(table, null)},
      {"append: no key", -22, app(table, noKey)},
      {"append: another put type", -22, app(table, async)},
      {"append: more families than the arrays", -22, app(table, tooManyFamilies)},
      {"append: more cells than keyvals", 22, app(table, tooManyCells)},
      {"append: value outside its array", 22, app(table, outside)},
      {"append: a null cell", 22, app(table, nullCell)},
    };
    for (Object[] c : cases) assertEquals((int) c[1], (int) c[2], (String) c[0]);
    for (int proc : new int[] {INCREMENT, CHECK_AND_PUT, APPEND}) {
      assertEquals(0, sent(proc).size(), "procedure " + proc);
    }
    assertNull(good.keyvals[0].value);
    assertEquals(0, good.status);
  }
}
