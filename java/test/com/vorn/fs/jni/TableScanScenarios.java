package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.HeldCalls;
import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.Proto;
import com.vorn.harness.RequestLog;
import com.vorn.security.VornSecurityException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Scans from Java over rows the mini cluster's table service holds: every row once and in order
 * through moved tablets, the buffers behind the results, constraints and filters, and the inputs
 * the natives refuse. Run in a child JVM by {@link TableScanTest}.
 */
class TableScanScenarios {
  static final int TABLE_PROG = 35;
  static final int SCAN_PROC = 2;
  static final int CONTROL_PROG = 7788;
  static final int TABLE_FILL_PROC = 3504;

  static MiniClusterProcess cluster;
  static long client;
  static long control;
  static RequestLog log;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false, "--fileservers", "1");
    assertEquals(0, VornClient.init(0, null, false, false, 4, null, 0, 0, 0, 0, 0, 0, 0));
    client = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
    control = RpcNative.createBindingFor((int) MiniClusterProcess.LOOPBACK, cluster.port(1), null, 1);
    assertNotEquals(0, control);
    log = new RequestLog(cluster, 1);
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  // ---- The table and its rows.

  /** An open table {@code path} divided at {@code splits}, with the family "cf". */
  static final class Table {
    final String path;
    final long handle;
    final int family;
    final List<Proto> tablets;

    Table(String path, byte[] attr, String... splits) {
      this.path = path;
      ErrorHolder err = new ErrorHolder();
      byte[][] keys = new byte[splits.length][];
      for (int i = 0; i < splits.length; i++) keys[i] = bytes(splits[i]);
      VornClient.createtable(
          client, path, null, attr, new byte[0], 0644, splits.length > 0 ? keys : null, false,
          err, null);
      assertEquals(0, err.error, "createtable " + path);
      VornClient.createcolumnfamily(client, path, "cf", new byte[0], err, null);
      assertEquals(0, err.error);
      Proto families = Proto.parse(VornClient.listcolumnfamily(client, path, true, err, null));
      assertEquals(0, err.error);
      family = (int) families.messages(4).get(0).number(1);
      handle = VornClient.opentable(client, path, err, null);
      assertEquals(0, err.error);
      assertNotEquals(0, handle);
      tablets = Proto.parse(VornClient.gettablets(client, path, new byte[0], err, null)).messages(2);
      assertEquals(0, err.error);
    }

    Table(String path, String... splits) {
      this(path, new byte[0], splits);
    }

    /** Stores the mini cluster's generated rows (see its TableFillRequest). */
    void fill(String prefixes, int count, int columns, int versions, int valueSize) {
      byte[] req =
          new Proto.Writer()
              .bytes(1, tablets.get(0).bytes(1))
              .number(2, family)
              .bytes(3, bytes(prefixes))
              .number(4, count)
              .number(5, columns)
              .number(6, versions)
              .number(7, valueSize)
              .toByteArray();
      byte[] reply;
      try {
        reply = RpcNative.sendRequest(control, CONTROL_PROG, TABLE_FILL_PROC, req);
      } catch (VornSecurityException e) {
        throw new IllegalStateException(e);
      }
      assertEquals(0, Proto.parse(reply).number(1), "table fill");
    }

    void close() {
      assertEquals(0, VornClient.closeFile(client, handle));
    }
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** The key of generated row i. */
  static String key(String prefixes, int i) {
    int n = prefixes.isEmpty() ? 1 : prefixes.length();
    String p = prefixes.isEmpty() ? "" : prefixes.substring(i % n, i % n + 1);
    return p + String.format("%06d", i / n);
  }

  static String value(String key, String qualifier, long ts, int size) {
    StringBuilder v = new StringBuilder(key + "/" + qualifier + "/" + ts);
    while (v.length() < size) v.append('.');
    return v.toString();
  }

  static VornScan scan(String start, String stop, VornRowConstraint rc) {
    VornScan s = new VornScan();
    s.startRow = bytes(start);
    s.stopRow = bytes(stop);
    s.rowConstraint = rc;
    return s;
  }

  static VornResult[] results(int n) {
    VornResult[] out = new VornResult[n];
    for (int i = 0; i < n; i++) out[i] = new VornResult();
    return out;
  }

  // ---- Reading results.

  static String text(ByteBuffer b, int off, int len) {
    byte[] out = new byte[len];
    for (int i = 0; i < len; i++) out[i] = b.get(off + i);
    return new String(out, StandardCharsets.UTF_8);
  }

  static String keyOf(VornResult r) {
    return text(r.bbuf, 0, r.keyLength);
  }

  /** Per cell "qualifier@ts=value", family after family, column after column. */
  static List<String> cells(VornResult r) {
    List<String> out = new ArrayList<>();
    int cell = 0;
    for (int c = 0; c < r.columnOffsets.length; c++) {
      String q = text(r.bbuf, r.columnOffsets[c], r.columnLengths[c]);
      for (int v = 0; v < r.versions[c]; v++, cell++) {
        out.add(q + "@" + r.timestamps[cell] + "=" + text(r.bbuf, r.valueOffsets[cell], r.valueLengths[cell]));
      }
    }
    return out;
  }

  /**
   * The row's arrays agree with its buffer: the buffer is the key and then the family streams, so
   * the last cell's value ends it.
   */
  static void assertWellFormed(VornResult r) {
    assertEquals(r.bufSize, r.bbuf.capacity());
    assertTrue(r.bbuf.isDirect());
    // The scanner's memory: Java reads it and cannot write into it.
    assertTrue(r.bbuf.isReadOnly());
    assertThrows(ReadOnlyBufferException.class, () -> r.bbuf.put(0, (byte) 0));
    int columns = 0;
    for (int n : r.cellsPerFamily) columns += n;
    assertEquals(r.cfIds.length, r.cellsPerFamily.length);
    assertEquals(columns, r.columnOffsets.length);
    int cellCount = 0;
    for (int v : r.versions) cellCount += v;
    assertEquals(cellCount, r.timestamps.length);
    assertEquals(cellCount, r.valueOffsets.length);
    int last = cellCount - 1;
    assertEquals(r.bufSize, r.valueOffsets[last] + r.valueLengths[last], "key + families = bufSize");
    assertTrue(r.columnOffsets[0] >= r.keyLength);
  }

  /** How many results the last ScanNext filled: the leading ones with a buffer. */
  static int filled(VornResult[] rs) {
    int n = 0;
    while (n < rs.length && rs[n].bbuf != null) n++;
    for (int k = n; k < rs.length; k++) assertNull(rs[k].bbuf, "results after the filled ones");
    return n;
  }

  static void clearBuffers(VornResult[] rs) {
    for (VornResult r : rs) r.bbuf = null;
  }

  // ---- Scenarios.

  @Test
  void everyRowOnceAndInOrderThroughMovedTabletsAndOversizedRows() throws IOException {
    // Rows in the first, third and fourth tablet; the second is empty.
    Table t = new Table("/big", "b", "c", "d");
    final int total = 100000;
    final String prefixes = "acd";
    t.fill(prefixes, total, 1, 1, 0);
    List<String> want = new ArrayList<>();
    for (int i = 0; i < total; i++) want.add(key(prefixes, i));
    want.sort(null);

    long s = VornTableTools.GetScanner(client, t.handle, scan("", "", null));
    assertNotEquals(0, s);
    // Calls of 4,096 rows and of 10,000 (above the descriptors kept per
    // thread) in turn.
    VornResult[] small = results(4096);
    VornResult[] large = results(10000);
    VornResult[] rs = small;
    int got = 0, tooLarge = 0;
    boolean moved = false, oversized = false, merged = false;
    for (int calls = 0; calls < 2000; calls++) {
      if (!moved && got > 5000) {
        moved = true;  // the tablet is elsewhere, once
        cluster.ctl(1, "fault", "35", "2", "status", "34");
      }
      if (!oversized && got > 20000) {
        oversized = true;
        cluster.ctl(1, "fault", "35", "2", "status", "27");
      }
      if (!merged && got > 40000) {
        // Inside the rows of the third tablet: the empty one before takes
        // it over, so the tablet the scanner reads is gone (116).
        merged = true;
        ErrorHolder err = new ErrorHolder();
        String fid = fidText(t.tablets.get(1).message(1));
        VornClient.mergetableregion(client, fid, err);
        assertEquals(0, err.error);
      }
      rs = calls % 2 == 0 ? small : large;
      clearBuffers(rs);
      int rc = VornTableTools.ScanNext(client, t.handle, s, rs.length, rs);
      int n = filled(rs);
      for (int k = 0; k < n; k++, got++) {
        VornResult r = rs[k];
        assertWellFormed(r);
        String key = want.get(got);
        assertEquals(key, keyOf(r), "row " + got);
        assertEquals(List.of("c0@1=" + value(key, "c0", 1, 0)), cells(r));
        assertArrayEquals(new int[] {t.family}, r.cfIds);
        assertArrayEquals(new int[] {1}, r.cellsPerFamily);
      }
      assertEquals(0, VornTableTools.ScannerClearOldBuffer(client, t.handle, s));
      if (rc == -27) {
        tooLarge++;
        continue;
      }
      assertEquals(0, rc, "after " + got + " rows");
      if (n == 0) break;
    }
    assertTrue(merged);
    assertEquals(1, tooLarge);
    assertEquals(total, got);

    // Past the end: 0, nothing filled, nothing sent.
    int scansBefore = scanRequests().size();
    clearBuffers(rs);
    rs[0].bufSize = -7;
    assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, rs.length, rs));
    assertEquals(0, filled(rs));
    assertEquals(-7, rs[0].bufSize);
    assertEquals(scansBefore, scanRequests().size());
    assertEquals(0, VornTableTools.ScannerClose(client, t.handle, s));
    t.close();
  }

  static String fidText(Proto fid) {
    return fid.number(1) + "." + fid.number(2) + "." + fid.number(3);
  }

  static List<RequestLog.Call> scanRequests() {
    return log.calls(TABLE_PROG, SCAN_PROC);
  }

  @Test
  void rowsStayReadableUntilTheirBufferIsCleared() throws IOException {
    Table t = new Table("/buffers");
    t.fill("", 60, 2, 1, 100);
    cluster.ctl(1, "option", "table_scan_max_rows", "10");
    try {
      long s = VornTableTools.GetScanner(client, t.handle, scan("", "", null));
      assertNotEquals(0, s);
      // 15 rows: the rest of the first batch and the start of the second,
      // so the first batch moved to the old buffer and is still readable.
      VornResult[] first = results(15);
      assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, 15, first));
      assertEquals(15, filled(first));
      for (int k = 0; k < 15; k++) assertRow(first[k], k, 100);
      // The remaining 5 of the second batch; taking its last row fetches
      // the third. The second batch, with rows 10 to 14 of the call
      // before, is now the old buffer and must still be intact.
      VornResult[] second = results(5);
      assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, 5, second));
      assertEquals(5, filled(second));
      for (int k = 10; k < 15; k++) assertRow(first[k], k, 100);
      for (int k = 0; k < 5; k++) assertRow(second[k], 15 + k, 100);
      assertEquals(0, VornTableTools.ScannerClearOldBuffer(client, t.handle, s));
      // A request beyond the array fills the array and loses no row.
      VornResult[] three = results(3);
      assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, 10000, three));
      assertEquals(3, filled(three));
      for (int k = 0; k < 3; k++) assertRow(three[k], 20 + k, 100);
      VornResult[] next = results(1);
      assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, 1, next));
      assertRow(next[0], 23, 100);
      assertEquals(0, VornTableTools.ScannerClose(client, t.handle, s));
    } finally {
      cluster.ctl(1, "option", "table_scan_max_rows", "0");
    }
    t.close();
  }

  /** The calls the mini cluster's hold faults keep waiting; with release, they go on. */
  static int heldCalls(boolean release) {
    return HeldCalls.count(control, release);
  }

  /**
   * Starts a ScanNext of 5 rows into rs (its result into rc[0]) on a scanner of batches of 5:
   * it takes the first batch's rows and then fetches the next one, whose request the service
   * keeps until heldCalls(true). Returns once the fetch is held.
   */
  static Thread heldScanNext(long c, long h, long s, VornResult[] rs, int[] rc, String name)
      throws Exception {
    cluster.ctl(1, "fault", "35", "2", "hold", "0", "1");
    Thread next = new Thread(() -> rc[0] = VornTableTools.ScanNext(c, h, s, 5, rs));
    next.start();
    int held = 0;
    for (int i = 0; i < 2000 && (held = heldCalls(false)) == 0; i++) Thread.sleep(5);
    assertEquals(1, held, name + ": the fetch waits in the service");
    return next;
  }

  @Test
  void aCloseWhileScanNextFetchesHandsOutNoRow() throws Exception {
    Table t = new Table("/closedunder");
    t.fill("", 20, 2, 1, 100);
    cluster.ctl(1, "option", "table_scan_max_rows", "5");
    try {
      long s = VornTableTools.GetScanner(client, t.handle, scan("", "", null));
      assertNotEquals(0, s);
      VornResult[] rs = results(5);
      int[] rc = {1};
      Thread next = heldScanNext(client, t.handle, s, rs, rc, "");
      assertEquals(0, VornTableTools.ScannerClose(client, t.handle, s));
      heldCalls(true);
      next.join();
      assertEquals(-22, rc[0], "the scanner was closed under the call");
      for (VornResult r : rs) assertNull(r.bbuf, "no row over the freed buffers");
      assertEquals(-22, VornTableTools.ScannerClose(client, t.handle, s));
      assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s, 1, results(1)));
    } finally {
      cluster.ctl(1, "clear");
      cluster.ctl(1, "option", "table_scan_max_rows", "0");
    }
    t.close();
  }

  @Test
  void aTableOrClientCloseWhileScanNextFetchesHandsOutNoRow() throws Exception {
    Table t = new Table("/closedaround");
    t.fill("", 20, 2, 1, 100);
    cluster.ctl(1, "option", "table_scan_max_rows", "5");
    try {
      for (boolean closeClient : new boolean[] {false, true}) {
        String name = closeClient ? "client close" : "table close";
        long c = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
        assertNotEquals(0, c);
        ErrorHolder err = new ErrorHolder();
        long h = VornClient.opentable(c, t.path, err, null);
        assertEquals(0, err.error, name);
        long s = VornTableTools.GetScanner(c, h, scan("", "", null));
        assertNotEquals(0, s, name);
        VornResult[] rs = results(5);
        int[] rc = {1};
        Thread next = heldScanNext(c, h, s, rs, rc, name);
        int[] closed = {1};
        Thread close =
            new Thread(
                () -> {
                  if (closeClient) {
                    VornClient.CloseClient(c);
                    closed[0] = 0;
                  } else {
                    closed[0] = VornClient.closeFile(c, h);
                  }
                });
        close.start();
        // The close refuses the table's calls as soon as it begins, and
        // then waits for the ScanNext.
        int probe = 0;
        for (int i = 0; i < 2000 && (probe = VornTableTools.FreeArena(c, h, 0)) == 0; i++) {
          Thread.sleep(5);
        }
        assertEquals(-22, probe, name + ": the close has begun");
        heldCalls(true);
        next.join();
        close.join();
        assertEquals(0, closed[0], name);
        assertEquals(-22, rc[0], name + ": the scanner goes with the close");
        for (VornResult r : rs) assertNull(r.bbuf, name + ": no row over the freed buffers");
        cluster.ctl(1, "clear");
        if (!closeClient) VornClient.CloseClient(c);
      }
    } finally {
      cluster.ctl(1, "clear");
      cluster.ctl(1, "option", "table_scan_max_rows", "0");
    }
    t.close();
  }

  static void assertRow(VornResult r, int i, int valueSize) {
    assertWellFormed(r);
    String key = key("", i);
    assertEquals(key, keyOf(r));
    assertEquals(
        List.of("c0@1=" + value(key, "c0", 1, valueSize), "c1@1=" + value(key, "c1", 1, valueSize)),
        cells(r));
  }

  static VornRowConstraint constraint(int maxVersions, long min, long max, int family, String... cols) {
    VornRowConstraint rc = new VornRowConstraint();
    rc.maxVersions = maxVersions;
    rc.minStamp = min;
    rc.maxStamp = max;
    if (family != 0) {
      rc.numFamilies = 1;
      rc.families = new int[] {family};
      rc.columnsPerFamily = new int[] {cols.length};
      rc.numColumns = cols.length;
      rc.columns = new byte[cols.length][];
      for (int i = 0; i < cols.length; i++) rc.columns[i] = bytes(cols[i]);
    }
    return rc;
  }

  /** Every row of the scan. */
  static List<VornResult> scanAll(Table t, VornScan sc) {
    long s = VornTableTools.GetScanner(client, t.handle, sc);
    assertNotEquals(0, s);
    List<VornResult> out = new ArrayList<>();
    for (int calls = 0; calls < 100; calls++) {
      VornResult[] rs = results(7);
      assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, rs.length, rs));
      int n = filled(rs);
      // Copies: the rows' buffers go with the scanner.
      for (int k = 0; k < n; k++) out.add(copy(rs[k]));
      if (n == 0) break;
    }
    assertEquals(0, VornTableTools.ScannerClose(client, t.handle, s));
    return out;
  }

  static VornResult copy(VornResult r) {
    assertWellFormed(r);
    ByteBuffer b = ByteBuffer.allocate(r.bufSize);
    for (int i = 0; i < r.bufSize; i++) b.put(i, r.bbuf.get(i));
    VornResult c = new VornResult();
    c.bufSize = r.bufSize;
    c.keyLength = r.keyLength;
    c.columnOffsets = r.columnOffsets;
    c.columnLengths = r.columnLengths;
    c.timestamps = r.timestamps;
    c.valueOffsets = r.valueOffsets;
    c.valueLengths = r.valueLengths;
    c.cfIds = r.cfIds;
    c.cellsPerFamily = r.cellsPerFamily;
    c.versions = r.versions;
    c.bbuf = b;
    return c;
  }

  @Test
  void rangesTimeRangesVersionsAndColumns() {
    Table t = new Table("/versions");
    t.fill("", 20, 3, 4, 0);
    String k5 = key("", 5);
    Object[][] cases = {
      // name, scan, rows expected, cells of the first row
      {"newest version", scan("", "", null), 20, List.of("c0@4", "c1@4", "c2@4")},
      {"every version", scan("", "", constraint(9, 0, Long.MAX_VALUE, 0)), 20,
        List.of("c0@4", "c0@3", "c0@2", "c0@1", "c1@4", "c1@3", "c1@2", "c1@1",
            "c2@4", "c2@3", "c2@2", "c2@1")},
      {"two versions", scan("", "", constraint(2, 0, Long.MAX_VALUE, 0)), 20,
        List.of("c0@4", "c0@3", "c1@4", "c1@3", "c2@4", "c2@3")},
      {"a time range [2, 4)", scan("", "", constraint(9, 2, 4, 0)), 20,
        List.of("c0@3", "c0@2", "c1@3", "c1@2", "c2@3", "c2@2")},
      {"one column", scan("", "", constraint(1, 0, Long.MAX_VALUE, t.family, "c1")), 20,
        List.of("c1@4")},
      {"a row range", scan(k5, key("", 8), null), 3, List.of("c0@4", "c1@4", "c2@4")},
      {"one row: start = stop", scan(k5, k5, null), 1, List.of("c0@4", "c1@4", "c2@4")},
      {"from a row to the end", scan(key("", 18), "", null), 2, List.of("c0@4", "c1@4", "c2@4")},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      VornScan sc = (VornScan) c[1];
      List<VornResult> rows = scanAll(t, sc);
      assertEquals((int) c[2], rows.size(), name);
      String firstKey = keyOf(rows.get(0));
      assertEquals(new String(sc.startRow, StandardCharsets.UTF_8).isEmpty() ? key("", 0)
          : new String(sc.startRow, StandardCharsets.UTF_8), firstKey, name);
      for (VornResult r : rows) {
        List<String> got = new ArrayList<>();
        for (String cell : cells(r)) {
          String[] qv = cell.split("=", 2);
          String[] q = qv[0].split("@");
          assertEquals(value(keyOf(r), q[0], Long.parseLong(q[1]), 0), qv[1], name);
          got.add(qv[0]);
        }
        assertEquals(c[3], got, name + " " + keyOf(r));
        assertArrayEquals(new int[] {t.family}, r.cfIds, name);
      }
    }
    t.close();
  }

  @Test
  void filtersTravelWithEveryFetchAndBadOnesAreRefused() throws IOException {
    Table t = new Table("/filters");
    t.fill("", 30, 1, 1, 0);
    byte[] filter = new Proto.Writer().bytes(1, bytes("RowFilter")).bytes(2, bytes("xyz")).toByteArray();
    cluster.ctl(1, "option", "table_scan_max_rows", "10");
    try {
      log.clear();
      VornScan sc = scan("", "", null);
      sc.filter = filter;
      assertEquals(30, scanAll(t, sc).size());
      List<RequestLog.Call> calls = scanRequests();
      assertTrue(calls.size() >= 3, "one fetch per batch");
      for (RequestLog.Call c : calls) assertArrayEquals(filter, c.request.bytes(9));

      // An empty filter array: no filter at all.
      log.clear();
      sc.filter = new byte[0];
      assertEquals(30, scanAll(t, sc).size());
      for (RequestLog.Call c : scanRequests()) {
        assertTrue(!c.request.has(9) || c.request.bytes(9).length == 0);
      }
    } finally {
      cluster.ctl(1, "option", "table_scan_max_rows", "0");
    }

    // A filter that does not parse creates no scanner and sends nothing.
    log.clear();
    VornScan bad = scan("", "", null);
    bad.filter = new byte[] {(byte) 0xff, (byte) 0xff, (byte) 0xff};
    assertEquals(0, VornTableTools.GetScanner(client, t.handle, bad));
    assertEquals(0, scanRequests().size());
    t.close();
  }

  @Test
  void badInputsAreRefusedWithoutLosingRows() throws IOException {
    Table t = new Table("/bad");
    t.fill("", 10, 1, 1, 0);
    Table other = new Table("/other");
    long s = VornTableTools.GetScanner(client, t.handle, scan("", "", null));
    assertNotEquals(0, s);

    // GetScanner: 0 for each.
    VornScan nullStart = scan("", "", null);
    nullStart.startRow = null;
    VornScan nullStop = scan("", "", null);
    nullStop.stopRow = null;
    VornRowConstraint broken = new VornRowConstraint();
    broken.numFamilies = 2;
    broken.families = new int[] {t.family};
    broken.columnsPerFamily = new int[] {0};
    Object[][] creates = {
      {"a null scan object", client, t.handle, null},
      {"a null start row", client, t.handle, nullStart},
      {"a null stop row", client, t.handle, nullStop},
      {"a broken row constraint", client, t.handle, scan("", "", broken)},
      {"an object of another class", client, t.handle, new Object()},
      {"a made-up table handle", client, 12345L, scan("", "", null)},
      {"a bad client handle", 12345L, t.handle, scan("", "", null)},
    };
    for (Object[] c : creates) {
      assertEquals(0, VornTableTools.GetScanner((long) c[1], (long) c[2], c[3]), (String) c[0]);
      if (c[3] instanceof VornScan) assertEquals(22, ((VornScan) c[3]).status, (String) c[0]);
    }
    Table bulk = new Table("/bulk", new Proto.Writer().number(9, 1).toByteArray());
    VornScan toBulk = scan("", "", null);
    assertEquals(0, VornTableTools.GetScanner(client, bulk.handle, toBulk), "bulk load");
    assertEquals(130, toBulk.status, "bulk load");
    // A first row the service refuses as larger than any reply.
    cluster.ctl(1, "fault", "35", "2", "status", "27");
    VornScan refused = scan("", "", null);
    assertEquals(0, VornTableTools.GetScanner(client, t.handle, refused));
    assertEquals(27, refused.status);
    // The service's other codes reach the status as they came.
    for (int code : new int[] {13, 116}) {
      cluster.ctl(1, "fault", "35", "2", "status", Integer.toString(code));
      VornScan answered = scan("", "", null);
      assertEquals(0, VornTableTools.GetScanner(client, t.handle, answered), "code " + code);
      assertEquals(code, answered.status, "code " + code);
    }
    VornScan fine = scan("", "", null);
    fine.status = -1;
    long made = VornTableTools.GetScanner(client, t.handle, fine);
    assertNotEquals(0, made);
    assertEquals(0, fine.status);
    assertEquals(0, VornTableTools.ScannerClose(client, t.handle, made));

    // ScanNext, ClearOldBuffer and Close: -22 for each handle that is not
    // an open scanner of that table.
    long[][] handles = {
      {12345L, t.handle, s},  // bad client
      {client, 0, s},
      {client, 12345L, s},
      {client, other.handle, s},  // the scanner of another table
      {client, t.handle, 0},
      {client, t.handle, 12345L},
    };
    for (long[] h : handles) {
      String what = h[0] + "/" + h[1] + "/" + h[2];
      assertEquals(-22, VornTableTools.ScanNext(h[0], h[1], h[2], 1, results(1)), what);
      assertEquals(-22, VornTableTools.ScannerClearOldBuffer(h[0], h[1], h[2]), what);
      assertEquals(-22, VornTableTools.ScannerClose(h[0], h[1], h[2]), what);
    }

    // Results Java cannot take: -22, and no row is consumed.
    VornResult[] withNull = results(3);
    withNull[1] = null;
    assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s, 3, withNull));
    assertNull(withNull[0].bbuf);
    assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s, 3, null));
    assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s, 3, new VornResult[0]));
    assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s, -1, results(3)));
    VornResult[] none = results(2);
    assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, 0, none));
    assertEquals(0, filled(none));
    VornResult[] one = results(1);
    assertEquals(0, VornTableTools.ScanNext(client, t.handle, s, 1, one));
    assertEquals(key("", 0), keyOf(one[0]), "the first row is still the first");

    // A second close is refused, and the scanner is gone for the others.
    assertEquals(0, VornTableTools.ScannerClose(client, t.handle, s));
    assertEquals(-22, VornTableTools.ScannerClose(client, t.handle, s));
    assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s, 1, results(1)));
    assertEquals(-22, VornTableTools.ScannerClearOldBuffer(client, t.handle, s));

    // A closed table: its handle is refused, and its scanner goes with it.
    long s2 = VornTableTools.GetScanner(client, t.handle, scan("", "", null));
    assertNotEquals(0, s2);
    t.close();
    assertEquals(0, VornTableTools.GetScanner(client, t.handle, scan("", "", null)));
    assertEquals(-22, VornTableTools.ScanNext(client, t.handle, s2, 1, results(1)));
    assertEquals(-22, VornTableTools.ScannerClearOldBuffer(client, t.handle, s2));
    assertEquals(-22, VornTableTools.ScannerClose(client, t.handle, s2));
    assertEquals(-22, VornTableTools.ScannerClose(client, t.handle, s2));
    other.close();
    bulk.close();
  }
}
