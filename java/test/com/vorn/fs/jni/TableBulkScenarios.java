package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.HeldCalls;
import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.Proto;
import com.vorn.security.VornSecurityException;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Tables bulk-loaded through the natives; the rows are checked in the table service's own state
 * (its dump through the control program), never through the client. Run in a child JVM.
 */
class TableBulkScenarios {
  /** The port of the file server that holds the tables (server 1). */
  static final String TABLE_SERVER_PORT_ENV = "VORN_TEST_TABLE_SERVER_PORT";

  private static final int CONTROL_PROG = 7788;
  private static final int ADD_FAULTS = 2;
  private static final int CLEAR = 3;
  private static final int TABLE_DUMP = 3502;
  private static final int TABLE_PARTITIONS = 3503;
  private static final int FAULT_STATUS = 1;
  private static final int FAULT_ROW_STATUS = 11;
  private static final int FAULT_HOLD = 17;
  private static final int TABLE_PROG = 35;
  private static final int IMPORT_SEGMENT = 106;
  private static final int IMPORT_BUCKET = 108;
  private static final int FILE_PROG = 28;
  private static final int WRITE_FILE = 23;
  private static final int WRITE_FILE_V2 = 123;
  private static final byte[] BULKLOAD_ATTR = {0x48, 0x01};  // TableAttr.bulkload = true
  private static final byte[] QUALIFIER = "q".getBytes(StandardCharsets.UTF_8);

  static long client;
  static long control;
  static int tables;

  @BeforeAll
  static void open() {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    client = openClient();
    control =
        RpcNative.createBindingFor(
            (int) MiniClusterProcess.LOOPBACK,
            Integer.parseInt(System.getenv(TABLE_SERVER_PORT_ENV)),
            null,
            1);
    assertNotEquals(0, control);
  }

  /** A client of the suite's cluster. */
  static long openClient() {
    long c =
        VornClient.OpenClient(
            "minicluster",
            MiniClusterProcess.cldbs(
                Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, c);
    return c;
  }

  @AfterAll
  static void close() {
    VornClient.CloseClient(client);
  }

  @AfterEach
  void clearFaults() {
    assertEquals(0, Proto.parse(control(CLEAR, new Proto.Writer().number(1, 1))).number(1));
  }

  // --- The cluster's side.

  static byte[] control(int proc, Proto.Writer request) {
    try {
      byte[] reply = RpcNative.sendRequest(control, CONTROL_PROG, proc, request.toByteArray());
      assertNotNull(reply, "control procedure " + proc);
      return reply;
    } catch (VornSecurityException e) {
      throw new IllegalStateException(e);
    }
  }

  /** The next call of the procedure answers status (at request level). */
  static void fault(int program, int procedure, int status, int times) {
    Proto.Writer f =
        new Proto.Writer()
            .number(1, program)
            .number(2, procedure)
            .number(3, FAULT_STATUS)
            .number(4, status)
            .number(5, times);
    assertEquals(0, Proto.parse(control(ADD_FAULTS, new Proto.Writer().bytes(1, f.toByteArray()))).number(1));
  }

  /** The next call of the procedure waits at the server until HeldCalls lets it go. */
  static void hold(int program, int procedure) {
    Proto.Writer f =
        new Proto.Writer().number(1, program).number(2, procedure).number(3, FAULT_HOLD).number(5, 1);
    assertEquals(0, Proto.parse(control(ADD_FAULTS, new Proto.Writer().bytes(1, f.toByteArray()))).number(1));
  }

  /** The next import answers `status` for its first spill; a 77 names a split key with limit 1. */
  static void spillFault(int procedure, int status, int limit) {
    Proto.Writer f =
        new Proto.Writer()
            .number(1, TABLE_PROG)
            .number(2, procedure)
            .number(3, FAULT_ROW_STATUS)
            .number(5, 1)
            .number(9, limit)
            .number(10, status);
    assertEquals(0, Proto.parse(control(ADD_FAULTS, new Proto.Writer().bytes(1, f.toByteArray()))).number(1));
  }

  /** Every stored version of the table, row by row (TableRowMsg: key 1, cells 2). */
  static List<Proto> dump(Table t) {
    Proto reply = Proto.parse(control(TABLE_DUMP, new Proto.Writer().bytes(1, t.fid)));
    assertEquals(0, reply.number(1));
    return reply.messages(2);
  }

  // --- Tables and rows.

  static final class Table {
    String path;
    long handle;
    byte[] fid;  // FidMsg
    int[] families;
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** A new table with `families` families, divided at `splits`; with bulkload its attribute set. */
  static Table table(boolean bulkload, int families, String... splits) {
    Table t = new Table();
    t.path = "/bulk" + (++tables);
    ErrorHolder err = new ErrorHolder();
    byte[][] keys = null;
    if (splits.length > 0) {
      keys = new byte[splits.length][];
      for (int i = 0; i < splits.length; i++) keys[i] = bytes(splits[i]);
    }
    VornClient.createtable(
        client, t.path, null, bulkload ? BULKLOAD_ATTR : new byte[0], new byte[0], 0644, keys,
        false, err, null);
    assertEquals(0, err.error, "createtable");
    for (int f = 0; f < families; f++) {
      VornClient.createcolumnfamily(client, t.path, "cf" + f, new byte[0], err, null);
      assertEquals(0, err.error, "createcolumnfamily");
    }
    t.handle = VornClient.opentable(client, t.path, err, null);
    assertEquals(0, err.error, "opentable");
    List<Proto> listed =
        Proto.parse(VornClient.listcolumnfamily(client, t.path, true, err, null)).messages(4);
    assertEquals(families, listed.size());
    t.families = new int[families];
    for (int f = 0; f < families; f++) t.families[f] = (int) listed.get(f).number(1);
    JNIFileStatus st = VornClient.getattr(client, t.path, false, null, err, null);
    assertNotNull(st);
    t.fid =
        new Proto.Writer()
            .number(1, st.cid & 0xffffffffL)
            .number(2, st.cinum & 0xffffffffL)
            .number(3, st.uniq & 0xffffffffL)
            .toByteArray();
    return t;
  }

  /** Gives each tablet of t `n` partition start keys evenly inside [start, end) of rows. */
  static void partitions(Table t, int rows, int n, int... splits) {
    ErrorHolder err = new ErrorHolder();
    List<Proto> tablets =
        Proto.parse(VornClient.gettablets(client, t.path, new byte[0], err, null)).messages(2);
    assertEquals(0, err.error);
    assertEquals(splits.length + 1, tablets.size());
    int[] bounds = new int[splits.length + 2];
    System.arraycopy(splits, 0, bounds, 1, splits.length);
    bounds[bounds.length - 1] = rows;
    for (int i = 0; i < tablets.size(); i++) {
      Proto.Writer req = new Proto.Writer().bytes(1, tablets.get(i).bytes(1));
      int width = (bounds[i + 1] - bounds[i]) / (n + 1);
      for (int p = 1; p <= n; p++) req.bytes(2, key(bounds[i] + p * width));
      assertEquals(0, Proto.parse(control(TABLE_PARTITIONS, req)).number(1));
    }
  }

  static byte[] key(int i) {
    return bytes(String.format("row%07d", i));
  }

  static byte[] value(int i) {
    return bytes("v" + i * 7 + "x".repeat(i % 50));
  }

  static long stamp(int i) {
    return 1000 + i % 9;
  }

  static VornKeyValue cell(byte[] qualifier, byte[] value, long ts) {
    VornKeyValue kv = new VornKeyValue();
    kv.serializedKeyValue = new byte[qualifier.length + value.length];
    System.arraycopy(qualifier, 0, kv.serializedKeyValue, 0, qualifier.length);
    System.arraycopy(value, 0, kv.serializedKeyValue, qualifier.length, value.length);
    kv.columnOff = 0;
    kv.columnLen = qualifier.length;
    kv.valueOff = qualifier.length;
    kv.valueLen = value.length;
    kv.firstCell = true;
    kv.lastCell = true;
    kv.timestamp = ts;
    return kv;
  }

  /** A put row: families[f] holds perFamily[f] of the cells, in order. */
  static VornPut row(byte[] key, int[] families, int[] perFamily, VornKeyValue... cells) {
    VornPut p = new VornPut();
    p.key = key;
    p.families = families;
    p.cellsPerFamily = perFamily;
    p.numFamilies = families.length;
    p.numCells = cells.length;
    p.keyvals = cells;
    p.type = 0;
    p.rowTotalBytes = key.length;
    for (VornKeyValue kv : cells) p.rowTotalBytes += kv.serializedKeyValue.length;
    return p;
  }

  static VornPut row(int i, int family) {
    return row(
        key(i), new int[] {family}, new int[] {1}, cell(QUALIFIER, value(i), stamp(i)));
  }

  /** Rows [from, to) through a loader in calls of `batch` rows; the close's result. */
  static int load(Table t, int from, int to, int batch) {
    long loader = VornTableTools.GetBulkLoader(client, t.handle);
    assertNotEquals(0, loader);
    for (int i = from; i < to; i += batch) {
      VornPut[] puts = new VornPut[Math.min(batch, to - i)];
      for (int j = 0; j < puts.length; j++) puts[j] = row(i + j, t.families[0]);
      assertEquals(0, VornTableTools.BulkLoaderAppend(client, t.handle, loader, puts));
    }
    return VornTableTools.BulkLoaderClose(client, t.handle, loader);
  }

  /** The table holds exactly rows [from, to), one cell each. */
  static void expectRows(Table t, int from, int to) {
    List<Proto> rows = dump(t);
    assertEquals(to - from, rows.size());
    for (int i = from; i < to; i++) {
      Proto r = rows.get(i - from);
      assertArrayEquals(key(i), r.bytes(1));
      List<Proto> cells = r.messages(2);
      assertEquals(1, cells.size(), "row " + i);
      Proto c = cells.get(0);
      assertEquals(t.families[0], (int) c.number(1));
      assertArrayEquals(QUALIFIER, c.bytes(2));
      assertEquals(stamp(i), c.number(3));
      assertArrayEquals(value(i), c.bytes(5), "row " + i);
    }
  }

  static byte[] bytesOf(VornResult r, int off, int len) {
    byte[] out = new byte[len];
    for (int i = 0; i < len; i++) out[i] = r.bbuf.get(off + i);
    return out;
  }

  /**
   * A scan from Java returns exactly rows [from, to), one cell each. A table in bulk-load mode
   * serves no scans: its attribute is cleared first.
   */
  static void expectScannedRows(Table t, int from, int to, boolean bulkload) {
    ErrorHolder err = new ErrorHolder();
    if (bulkload) {
      VornClient.modifytableattr(client, t.path, new byte[] {0x48, 0x00}, new byte[0], err, null);
      assertEquals(0, err.error, "bulk-load mode off");
    }
    VornScan scan = new VornScan();
    long scanner = VornTableTools.GetScanner(client, t.handle, scan);
    assertNotEquals(0, scanner);
    VornResult[] rs = new VornResult[4096];
    for (int k = 0; k < rs.length; k++) rs[k] = new VornResult();
    int i = from;
    // Every call but the last brings a row at least.
    for (int calls = 0; calls <= to - from; calls++) {
      for (VornResult r : rs) r.bbuf = null;
      assertEquals(0, VornTableTools.ScanNext(client, t.handle, scanner, rs.length, rs));
      int n = 0;
      for (; n < rs.length && rs[n].bbuf != null; n++, i++) {
        VornResult r = rs[n];
        assertArrayEquals(key(i), bytesOf(r, 0, r.keyLength), "row " + i);
        assertArrayEquals(new int[] {t.families[0]}, r.cfIds);
        assertArrayEquals(new int[] {1}, r.versions);
        assertArrayEquals(QUALIFIER, bytesOf(r, r.columnOffsets[0], r.columnLengths[0]));
        assertEquals(stamp(i), r.timestamps[0]);
        assertArrayEquals(value(i), bytesOf(r, r.valueOffsets[0], r.valueLengths[0]), "row " + i);
      }
      assertEquals(0, VornTableTools.ScannerClearOldBuffer(client, t.handle, scanner));
      if (n == 0) break;
    }
    assertEquals(0, VornTableTools.ScannerClose(client, t.handle, scanner));
    assertEquals(to, i, "rows scanned");
  }

  /** The threads of this process named as the calling thread (workers it starts inherit it). */
  static int threadsNamedAsThis() throws IOException {
    String self = Files.readString(Paths.get("/proc/thread-self/comm"));
    int n = 0;
    try (Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
      for (Path task : (Iterable<Path>) tasks::iterator) {
        try {
          if (Files.readString(task.resolve("comm")).equals(self)) n++;
        } catch (IOException gone) {
          // the thread ended meanwhile
        }
      }
    }
    return n;
  }

  // --- Scenarios.

  @Test
  void fullAndIncrementalLoadsOf200000RowsIntoFourTablets() throws IOException {
    final int rows = 200000;
    final int[] splits = {50000, 100000, 150000};
    String[] splitKeys = new String[splits.length];
    for (int i = 0; i < splits.length; i++) splitKeys[i] = new String(key(splits[i]), StandardCharsets.UTF_8);
    // The first load starts the write path's own threads for good; after
    // it, a load leaves no thread of its own behind.
    assertEquals(0, load(table(true, 1), 0, 10, 10));
    for (boolean full : new boolean[] {true, false}) {
      Table t = table(full, 1, splitKeys);
      if (!full) partitions(t, rows, 2, splits);
      int before = threadsNamedAsThis();
      long loader = VornTableTools.GetBulkLoader(client, t.handle);
      assertNotEquals(0, loader);
      assertTrue(threadsNamedAsThis() > before, "the loader's workers run");
      for (int i = 0; i < rows; i += 1000) {
        VornPut[] puts = new VornPut[1000];
        for (int j = 0; j < puts.length; j++) puts[j] = row(i + j, t.families[0]);
        assertEquals(0, VornTableTools.BulkLoaderAppend(client, t.handle, loader, puts));
      }
      assertEquals(0, VornTableTools.BulkLoaderClose(client, t.handle, loader));
      assertEquals(before, threadsNamedAsThis(), "threads after the close");
      expectScannedRows(t, 0, rows, full);
    }
  }

  @Test
  void importAnswersReachTheLoad() {
    // what, full load, import answer for the first spill (or at request level), limit, result
    Object[][] cases = {
      {"a moved tablet: the spill imported again", true, "spill", 34, 0, 0},
      {"a moved tablet in a bucket import", false, "spill", 34, 0, 0},
      {"a split with a key: two new spills", true, "spill", 77, 1, 0},
      {"a split without a key: the spill written again", true, "spill", 77, 0, 0},
      {"a stale tablet that is still the same fails the load", true, "request", 116, 0, 116},
      {"a refused spill fails the load", true, "spill", 22, 0, 22},
      {"a failed spill write fails the load", true, "write", 28, 0, 28},
    };
    final int rows = 3000;
    for (Object[] c : cases) {
      String what = (String) c[0];
      boolean full = (Boolean) c[1];
      int status = (Integer) c[3];
      Table t = table(full, 1);
      if (!full) partitions(t, rows, 1);
      int proc = full ? IMPORT_SEGMENT : IMPORT_BUCKET;
      switch ((String) c[2]) {
        case "spill":
          spillFault(proc, status, (Integer) c[4]);
          break;
        case "request":
          fault(TABLE_PROG, proc, status, 1);
          break;
        default:
          fault(FILE_PROG, WRITE_FILE, status, 0);
          fault(FILE_PROG, WRITE_FILE_V2, status, 0);
          break;
      }
      assertEquals((int) (Integer) c[5], load(t, 0, rows, 500), what);
      clearFaults();
      if ((Integer) c[5] == 0) {
        expectRows(t, 0, rows);
      } else {
        assertTrue(dump(t).size() < rows, what);
      }
    }
  }

  @Test
  void rowsOfEveryShapeAndSize() {
    Table t = table(true, 3);
    int[] f = t.families;
    long loader = VornTableTools.GetBulkLoader(client, t.handle);
    assertNotEquals(0, loader);
    byte[] big = new byte[100000];
    Arrays.fill(big, (byte) 'b');
    // Three families, the middle one without cells; then a row larger than
    // the first scratch buffer between two small ones, in one call.
    VornPut[] puts = {
      row(
          bytes("a"),
          new int[] {f[0], f[1], f[2]},
          new int[] {1, 0, 2},
          cell(bytes("x"), bytes("one"), 5),
          cell(bytes("y"), bytes("two"), 6),
          cell(bytes("z"), bytes("three"), 7)),
      row(bytes("b"), new int[] {f[0]}, new int[] {1}, cell(bytes("big"), big, 8)),
      row(bytes("c"), new int[] {f[2]}, new int[] {1}, cell(bytes("small"), bytes("s"), 9)),
    };
    assertEquals(0, VornTableTools.BulkLoaderAppend(client, t.handle, loader, puts));
    // A row whose estimate is exactly the largest taken; rowTotalBytes
    // overstates it, which only sizes the buffer.
    VornPut edge = row(bytes("d"), new int[] {f[1]}, new int[] {1}, cell(bytes("e"), bytes("dge"), 10));
    edge.rowTotalBytes = 2147483647L - 7 - 1;
    assertEquals(0, VornTableTools.BulkLoaderAppend(client, t.handle, loader, new VornPut[] {edge}));
    assertEquals(0, VornTableTools.BulkLoaderClose(client, t.handle, loader));

    List<Proto> rows = dump(t);
    assertEquals(4, rows.size());
    // Row "a": families 0 and 2, each with its own cells.
    List<Proto> a = rows.get(0).messages(2);
    assertEquals(3, a.size());
    Object[][] expected = {{f[0], "x", "one", 5L}, {f[2], "y", "two", 6L}, {f[2], "z", "three", 7L}};
    for (int i = 0; i < expected.length; i++) {
      Proto c = a.get(i);
      assertEquals((int) (Integer) expected[i][0], (int) c.number(1));
      assertArrayEquals(bytes((String) expected[i][1]), c.bytes(2));
      assertArrayEquals(bytes((String) expected[i][2]), c.bytes(5));
      assertEquals((long) (Long) expected[i][3], c.number(3));
    }
    assertArrayEquals(big, rows.get(1).messages(2).get(0).bytes(5));
    assertArrayEquals(bytes("s"), rows.get(2).messages(2).get(0).bytes(5));
    assertArrayEquals(bytes("dge"), rows.get(3).messages(2).get(0).bytes(5));
  }

  @Test
  void badInputsAreRefused() {
    Table t = table(true, 1);
    Table other = table(true, 1);
    int fam = t.families[0];
    long loader = VornTableTools.GetBulkLoader(client, t.handle);
    assertNotEquals(0, loader);
    long otherLoader = VornTableTools.GetBulkLoader(client, other.handle);
    assertNotEquals(0, otherLoader);

    VornPut tooBig = row(1, fam);
    tooBig.rowTotalBytes = 2147483647L - 7 - 1 + 1;
    VornPut cellsBeyondTheirSize = row(bytes("row2"), new int[] {fam}, new int[] {1},
        cell(QUALIFIER, new byte[100000], 3));
    cellsBeyondTheirSize.rowTotalBytes = 0;
    int[] sixtyFive = new int[65];
    int[] ones = new int[65];
    VornKeyValue[] cells = new VornKeyValue[65];
    for (int i = 0; i < 65; i++) {
      sixtyFive[i] = i + 1;
      ones[i] = 1;
      cells[i] = cell(QUALIFIER, bytes("v"), 4);
    }
    // what, table handle, loader, rows, result
    Object[][] appends = {
      {"an empty array", t.handle, loader, new VornPut[0], 22},
      {"no array", t.handle, loader, null, 22},
      {"a null row", t.handle, loader, new VornPut[] {null}, 22},
      {"an asynchronous row", t.handle, loader, new VornPut[] {typed(1, fam)}, 22},
      {"a timestamp-only row", t.handle, loader, new VornPut[] {typed(17, fam)}, 22},
      {"the other timestamp-only row", t.handle, loader, new VornPut[] {typed(18, fam)}, 22},
      {"65 families", t.handle, loader, new VornPut[] {row(bytes("row3"), sixtyFive, ones, cells)}, 22},
      {"a family twice", t.handle, loader,
        new VornPut[] {row(bytes("row4"), new int[] {fam, fam}, new int[] {1, 1},
            cell(QUALIFIER, bytes("1"), 1), cell(QUALIFIER, bytes("2"), 2))}, 22},
      {"cells beyond the row's size", t.handle, loader, new VornPut[] {cellsBeyondTheirSize}, 22},
      {"an estimate one byte too large", t.handle, loader, new VornPut[] {tooBig}, 7},
      {"a zero loader", t.handle, 0L, new VornPut[] {row(5, fam)}, 22},
      {"a loader never handed out", t.handle, 12345L, new VornPut[] {row(5, fam)}, 22},
      {"another table's loader", t.handle, otherLoader, new VornPut[] {row(5, fam)}, 22},
      {"a bad table handle", 54321L, loader, new VornPut[] {row(5, fam)}, 22},
    };
    for (Object[] c : appends) {
      assertEquals(
          (int) (Integer) c[4],
          VornTableTools.BulkLoaderAppend(client, (Long) c[1], (Long) c[2], (VornPut[]) c[3]),
          (String) c[0]);
    }
    // A null row after a good one: the good one stays appended.
    assertEquals(22, VornTableTools.BulkLoaderAppend(client, t.handle, loader, new VornPut[] {row(6, fam), null}));

    assertEquals(0, VornTableTools.GetBulkLoader(client, 54321L));
    assertEquals(0, VornTableTools.GetBulkLoader(12345L, t.handle));
    // A close with an unusable table keeps the loader for a close that can.
    assertEquals(-22, VornTableTools.BulkLoaderClose(client, 54321L, loader));
    assertEquals(-22, VornTableTools.BulkLoaderClose(client, t.handle, otherLoader));
    assertEquals(0, VornTableTools.BulkLoaderClose(client, t.handle, loader));
    assertEquals(-22, VornTableTools.BulkLoaderClose(client, t.handle, loader), "closed already");
    assertEquals(22, VornTableTools.BulkLoaderAppend(client, t.handle, loader, new VornPut[] {row(7, fam)}));
    List<Proto> rows = dump(t);
    assertEquals(1, rows.size(), "only the row before the null one");
    assertArrayEquals(key(6), rows.get(0).bytes(1));

    // A family the table does not have is the loader's refusal: it ends
    // the load, which reports it again at the close.
    VornPut unknown = row(8, fam + 100);
    assertEquals(22, VornTableTools.BulkLoaderAppend(client, other.handle, otherLoader, new VornPut[] {unknown}));
    assertEquals(
        0,
        VornTableTools.BulkLoaderAppend(
            client, other.handle, otherLoader, new VornPut[] {row(9, other.families[0])}));
    assertEquals(22, VornTableTools.BulkLoaderClose(client, other.handle, otherLoader));
    assertEquals(0, dump(other).size());
  }

  @Test
  void aCloseOnAnotherThreadWaitsForTheAppendInFlight() throws Exception {
    final Table t = table(true, 1);
    final long loader = VornTableTools.GetBulkLoader(client, t.handle);
    assertNotEquals(0, loader);
    final int batch = 50;
    final int[] appended = {0};
    final int[] refusal = {0};
    final AtomicBoolean closed = new AtomicBoolean(false);
    CountDownLatch started = new CountDownLatch(1);
    // Appends until the loader refuses one. An append that begins after the
    // close returned is refused for sure, so the close bounds the loop.
    Thread appender =
        new Thread(
            () -> {
              boolean afterClose = false;
              for (int b = 0; !afterClose; b++) {
                afterClose = closed.get();
                VornPut[] puts = new VornPut[batch];
                for (int j = 0; j < batch; j++) puts[j] = row(b * batch + j, t.families[0]);
                int rc = VornTableTools.BulkLoaderAppend(client, t.handle, loader, puts);
                if (rc != 0) {
                  refusal[0] = rc;
                  break;
                }
                appended[0]++;
                started.countDown();
              }
              started.countDown();
            });
    appender.start();
    started.await();
    assertEquals(0, VornTableTools.BulkLoaderClose(client, t.handle, loader));
    closed.set(true);
    appender.join();
    // The appends that finished before the close took the loader have their
    // rows in the table; the next one found the loader gone.
    assertEquals(22, refusal[0], "refusal");
    assertEquals(appended[0] * batch, dump(t).size());
  }

  /** Another client's load of a table, left open. */
  private static final class OtherLoad {
    long client;
    long handle;  // the other client's open of the table
    long loader;
  }

  /** Another client opens t and a loader of it, and appends rows 1 to 3. */
  private static OtherLoad otherClientsLoad(Table t) {
    OtherLoad l = new OtherLoad();
    l.client = openClient();
    ErrorHolder err = new ErrorHolder();
    l.handle = VornClient.opentable(l.client, t.path, err, null);
    assertEquals(0, err.error);
    l.loader = VornTableTools.GetBulkLoader(l.client, l.handle);
    assertNotEquals(0, l.loader);
    VornPut[] puts = {row(1, t.families[0]), row(2, t.families[0]), row(3, t.families[0])};
    assertEquals(0, VornTableTools.BulkLoaderAppend(l.client, l.handle, l.loader, puts));
    return l;
  }

  @Test
  void closingTheClientFinishesTheLoadsItLeftOpen() {
    Table t = table(true, 1);
    OtherLoad load = otherClientsLoad(t);
    // The loader is the other client's alone, whichever open of the table
    // names it.
    VornPut[] more = {row(4, t.families[0])};
    assertEquals(22, VornTableTools.BulkLoaderAppend(client, t.handle, load.loader, more));
    assertEquals(-22, VornTableTools.BulkLoaderClose(client, t.handle, load.loader));
    assertEquals(0, dump(t).size(), "nothing imported before the load ends");

    // Its client goes with the load still open: the load finishes first.
    VornClient.CloseClient(load.client);
    assertEquals(3, dump(t).size());
    assertEquals(22, VornTableTools.BulkLoaderAppend(load.client, load.handle, load.loader, more));
    assertEquals(-22, VornTableTools.BulkLoaderClose(load.client, load.handle, load.loader));
  }

  /**
   * A client closed while the load it left open cannot finish: the server keeps the load's spill
   * write. The loads are closed inside the client close, as one of its bounded jobs, not after it:
   * the close is still under way while the write is held, returns once it is served, and every row
   * reaches the table. (A running loader raises the RPC try time-out to 300 s for the whole
   * process, so the close's bound is then 305 s: too long for a test to wait out. The bound itself
   * is held by the flush-all tests of the core.)
   */
  @Test
  void aClientCloseClosesTheLoadsItLeftOpenWithinItsOwnWait() throws Exception {
    Table t = table(true, 1);
    OtherLoad load = otherClientsLoad(t);
    hold(FILE_PROG, WRITE_FILE_V2);
    Thread closer = new Thread(() -> VornClient.CloseClient(load.client));
    closer.start();
    boolean underWayWhileHeld;
    try {
      int held = 0;
      for (int i = 0; i < 12000 && (held = HeldCalls.count(control, false)) == 0; i++) {
        Thread.sleep(5);
      }
      assertEquals(1, held, "the load's spill write waits at the server");
      underWayWhileHeld = closer.isAlive();
    } finally {
      HeldCalls.count(control, true);
      closer.join();
    }
    assertTrue(underWayWhileHeld, "the close waits for the load it closes");
    int rows = 0;
    for (int i = 0; i < 12000 && (rows = dump(t).size()) < 3; i++) Thread.sleep(5);
    assertEquals(3, rows);
  }

  static VornPut typed(int type, int family) {
    VornPut p = row(10 + type, family);
    p.type = (byte) type;
    return p;
  }
}
