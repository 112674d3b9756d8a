package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.Proto;
import com.vorn.harness.RequestLog;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Rows read through the get natives from tables whose rows the mini cluster stored itself
 * (ctl tablefill: rows PREFIX%05d, columns "a" and "b" of each family, versions at 1000, 2000,
 * ..., values "KEY/FAMILY/COLUMN/TS"), and the schema natives. Run in a child JVM by {@link
 * TableGetTest}.
 */
class TableGetScenarios {
  static final int TABLE_PROG = 35;
  static final int GET = 3;
  static final int FAMILY_SCAN = 33;
  static final int VERSIONS = 3;

  static MiniClusterProcess cluster;
  static RequestLog log;
  static long client;
  static long table;
  static int cf1;
  static int cf2;

  @BeforeAll
  static void start() throws IOException {
    cluster = MiniClusterProcess.start(null, false);
    assertEquals(0, VornClient.init(0, null, false, false, 4, null, 0, 0, 0, 0, 0, 0, 0));
    client = VornClient.OpenClient("minicluster", new long[] {cluster.address(0)}, null, false);
    assertNotEquals(0, client);
    log = new RequestLog(cluster, 1);
    table = createFilled("/gets", null, "row", 150);
    ErrorHolder err = new ErrorHolder();
    cf1 = VornTableTools.GetColumnFamilyId(client, table, "cf1", err);
    cf2 = VornTableTools.GetColumnFamilyId(client, table, "cf2", err);
    assertEquals(0, err.error);
    assertEquals(List.of(1, 2), List.of(cf1, cf2), "the fill names families 1 and 2");
  }

  @AfterAll
  static void stop() throws IOException {
    if (client != 0) VornClient.CloseClient(client);
    if (cluster != null) cluster.close();
  }

  /** A table with families cf1 and cf2 holding count rows, opened. */
  static long createFilled(String path, byte[][] splitKeys, String prefix, int count)
      throws IOException {
    ErrorHolder err = new ErrorHolder();
    VornClient.createtable(client, path, null, null, null, 0644, splitKeys, false, err, null);
    assertEquals(0, err.error);
    for (String cf : List.of("cf1", "cf2")) {
      VornClient.createcolumnfamily(client, path, cf, new byte[0], err, null);
      assertEquals(0, err.error);
    }
    long t = VornClient.opentable(client, path, err, null);
    assertEquals(0, err.error);
    assertNotEquals(0, t);
    cluster.ctl(1, "tablefill", fid(path), "1,2", prefix, "" + count, "" + VERSIONS);
    return t;
  }

  static String fid(String path) {
    ErrorHolder err = new ErrorHolder();
    JNIFileStatus st = VornClient.getattr(client, path, false, null, err, null);
    assertNotNull(st, path);
    return st.cid + "." + st.cinum + "." + st.uniq;
  }

  static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static VornGet get(String key) {
    VornGet g = new VornGet();
    g.key = key == null ? null : b(key);
    g.rowConstraint = new VornRowConstraint();
    g.result = new VornResult();
    return g;
  }

  static VornGet[] gets(String... keys) {
    VornGet[] out = new VornGet[keys.length];
    for (int i = 0; i < keys.length; i++) out[i] = get(keys[i]);
    return out;
  }

  static String value(String key, int family, String column, long ts) {
    return key + "/" + family + "/" + column + "/" + ts;
  }

  static String text(ByteBuffer buf, int off, int len) {
    byte[] out = new byte[len];
    for (int i = 0; i < len; i++) out[i] = buf.get(off + i);
    return new String(out, StandardCharsets.UTF_8);
  }

  /**
   * The result as "family:column@ts=value" cells in order, read out of bbuf through the
   * result's arrays, which must line up.
   */
  static List<String> cells(VornResult r) {
    assertNotNull(r.bbuf);
    assertTrue(r.bbuf.isDirect());
    assertTrue(r.bbuf.isReadOnly(), "the arena's memory is not Java's to write");
    assertEquals(r.bufSize, r.bbuf.capacity());
    assertEquals(r.cfIds.length, r.cellsPerFamily.length);
    int columns = r.columnOffsets.length;
    assertEquals(columns, r.columnLengths.length);
    assertEquals(columns, r.versions.length);
    assertEquals(columns, Arrays.stream(r.cellsPerFamily).sum());
    assertEquals(r.timestamps.length, r.valueOffsets.length);
    assertEquals(r.timestamps.length, r.valueLengths.length);
    assertEquals(r.timestamps.length, Arrays.stream(r.versions).sum());
    List<String> out = new ArrayList<>();
    int col = 0;
    int cell = 0;
    for (int f = 0; f < r.cfIds.length; f++) {
      for (int c = 0; c < r.cellsPerFamily[f]; c++, col++) {
        String q = text(r.bbuf, r.columnOffsets[col], r.columnLengths[col]);
        for (int v = 0; v < r.versions[col]; v++, cell++) {
          out.add(
              r.cfIds[f] + ":" + q + "@" + r.timestamps[cell] + "="
                  + text(r.bbuf, r.valueOffsets[cell], r.valueLengths[cell]));
        }
      }
    }
    return out;
  }

  /** The cells a fill row holds of the families, newest first, from ts down to min (inclusive). */
  static List<String> stored(String key, int[] families, String[] columns, int newest, int oldest) {
    List<String> out = new ArrayList<>();
    for (int f : families) {
      for (String c : columns) {
        for (int v = newest; v >= oldest; v--) {
          out.add(f + ":" + c + "@" + 1000L * v + "=" + value(key, f, c, 1000L * v));
        }
      }
    }
    return out;
  }

  static List<String> newest(String key) {
    return stored(key, new int[] {1, 2}, new String[] {"a", "b"}, VERSIONS, VERSIONS);
  }

  /**
   * The bytes a family's stream takes: the column marker, then per column its qualifier item
   * and per version a tag, a timestamp and a value with a one-byte length.
   */
  static int streamBytes(String key, int family, String[] columns, int versions) {
    int n = 1;
    for (String c : columns) {
      n += 2 + c.length();
      for (int v = VERSIONS; v > VERSIONS - versions; v--) {
        n += 1 + 8 + 1 + value(key, family, c, 1000L * v).length();
      }
    }
    return n;
  }

  static void free(VornGet first) {
    assertEquals(0, VornTableTools.FreeArena(client, table, first.arenaAddr));
  }

  @Test
  void oneRowIsReadIntoItsResultAndStaysValidUntilItsArenaIsFreed() {
    VornGet[] g = gets("row00007");
    // A filter travels with the row as given.
    byte[] filter = new Proto.Writer().bytes(1, b("KeyOnlyFilter")).toByteArray();
    g[0].filter = filter;
    log.clear();
    assertEquals(0, VornTableTools.GetRPC(client, table, g, true));
    assertNotEquals(0, g[0].arenaAddr);
    VornResult r = g[0].result;
    assertEquals(newest("row00007"), cells(r));
    assertArrayEquals(new int[] {cf1, cf2}, r.cfIds);
    assertArrayEquals(new int[] {2, 2}, r.cellsPerFamily);
    String[] ab = {"a", "b"};
    assertEquals(
        streamBytes("row00007", 1, ab, 1) + streamBytes("row00007", 2, ab, 1),
        r.bufSize,
        "the buffer holds the row's family streams and nothing else");
    List<RequestLog.Call> calls = log.calls(TABLE_PROG, GET);
    assertEquals(1, calls.size());
    Proto row = calls.get(0).request.messages(3).get(0);
    assertArrayEquals(b("row00007"), row.bytes(1));
    assertArrayEquals(filter, row.bytes(3));

    // Another call's arena comes and goes; this one's bytes stay.
    VornGet[] other = gets("row00008");
    assertEquals(0, VornTableTools.GetRPC(client, table, other, false));
    assertNotEquals(g[0].arenaAddr, other[0].arenaAddr);
    free(other[0]);
    assertEquals(newest("row00007"), cells(r));
    free(g[0]);
  }

  @Test
  void manyRowsGoOutAsRequestsOfAHundredAndMissingRowsAreLeftAlone() {
    String[] keys = new String[150];
    for (int i = 0; i < keys.length; i++) keys[i] = String.format("row%05d", i);
    keys[75] = "absent";
    VornGet[] g = gets(keys);
    VornResult untouched = g[75].result;
    untouched.bufSize = -7;
    log.clear();
    assertEquals(0, VornTableTools.GetRPC(client, table, g, false));
    List<Integer> sizes = new ArrayList<>();
    for (RequestLog.Call c : log.calls(TABLE_PROG, GET)) sizes.add(c.request.messages(3).size());
    assertEquals(List.of(100, 50), sizes);
    for (int i = 0; i < keys.length; i++) {
      if (i == 75) continue;
      assertEquals(newest(keys[i]), cells(g[i].result), keys[i]);
    }
    assertSame(untouched, g[75].result);
    assertEquals(-7, untouched.bufSize);
    assertNull(untouched.bbuf);
    assertNull(untouched.timestamps);
    free(g[0]);
  }

  @Test
  void constraintsChooseVersionsTimesFamiliesAndColumns() {
    String key = "row00042";
    String[] ab = {"a", "b"};
    int[] both = {1, 2};
    Object[][] cases = {
      // what, max versions, min, max stamp, families, columns per family, columns, expected
      {"two versions", 2, 0L, Long.MAX_VALUE, null, null, null, stored(key, both, ab, 3, 2)},
      {"every version", 5, 0L, Long.MAX_VALUE, null, null, null, stored(key, both, ab, 3, 1)},
      {"a time range", 5, 1500L, 2500L, null, null, null, stored(key, both, ab, 2, 2)},
      {"from a time on", 5, 2000L, Long.MAX_VALUE, null, null, null, stored(key, both, ab, 3, 2)},
      {
        "one family",
        1, 0L, Long.MAX_VALUE, new int[] {2}, new int[] {0}, null,
        stored(key, new int[] {2}, ab, 3, 3)
      },
      {
        "one column of one family",
        2, 0L, Long.MAX_VALUE, new int[] {1}, new int[] {1}, new byte[][] {b("b")},
        stored(key, new int[] {1}, new String[] {"b"}, 3, 2)
      },
    };
    for (Object[] c : cases) {
      VornGet g = get(key);
      VornRowConstraint rc = g.rowConstraint;
      rc.maxVersions = (int) c[1];
      rc.minStamp = (long) c[2];
      rc.maxStamp = (long) c[3];
      if (c[4] != null) {
        rc.families = (int[]) c[4];
        rc.numFamilies = rc.families.length;
        rc.columnsPerFamily = (int[]) c[5];
        rc.columns = (byte[][]) c[6];
        rc.numColumns = rc.columns == null ? 0 : rc.columns.length;
      }
      assertEquals(0, VornTableTools.GetRPC(client, table, new Object[] {g}, false), (String) c[0]);
      assertEquals(c[7], cells(g.result), (String) c[0]);
      free(g);
    }
  }

  @Test
  void rowsFollowTheirTabletAfterASplit() throws IOException {
    long two = createFilled("/two", null, "k", 200);
    VornGet[] warm = gets("k00010");
    assertEquals(0, VornTableTools.GetRPC(client, two, warm, false));
    assertEquals(0, VornTableTools.FreeArena(client, two, warm[0].arenaAddr));
    // The client still has the tablet as it was: the upper row comes back
    // with 34 and goes again to the new tablet.
    cluster.ctl(1, "tablesplit", fid("/two"), "k00100");
    log.clear();
    VornGet[] g = gets("k00120");
    assertEquals(0, VornTableTools.GetRPC(client, two, g, false));
    assertEquals(newest("k00120"), cells(g[0].result));
    List<RequestLog.Call> calls = log.calls(TABLE_PROG, GET);
    assertEquals(2, calls.size());
    assertNotEquals(
        fidOf(calls.get(0).request.message(1)), fidOf(calls.get(1).request.message(1)),
        "re-sent to another tablet");
    assertEquals(0, VornTableTools.FreeArena(client, two, g[0].arenaAddr));

    // Only the last request takes new rows: alternating tablets give a
    // request per row.
    log.clear();
    g = gets("k00010", "k00110", "k00011", "k00111");
    assertEquals(0, VornTableTools.GetRPC(client, two, g, false));
    assertEquals(4, log.calls(TABLE_PROG, GET).size());
    for (VornGet x : g) assertEquals(newest(new String(x.key, StandardCharsets.UTF_8)), cells(x.result));
    assertEquals(0, VornTableTools.FreeArena(client, two, g[0].arenaAddr));
  }

  static String fidOf(Proto fid) {
    return fid.number(1) + "." + fid.number(2) + "." + fid.number(3);
  }

  @Test
  void serviceAnswersGiveTheirCodes() throws IOException {
    Object[][] cases = {
      // what, fault (program 35, procedure 3), rows, result, rows filled
      {"a single row too large", new String[] {"rowstatus", "27"}, 1, -27, 0},
      {"a row refused: ignored", new String[] {"rowstatus", "22,0"}, 2, 0, 1},
      {"a row's permission error", new String[] {"rowstatus", "0,13"}, 2, -13, 1},
      {"the request's permission error", new String[] {"status", "13"}, 2, 13, 0},
      {"a table in bulk-load mode", new String[] {"status", "130"}, 1, 130, 0},
      {"a reply with another number of rows", new String[] {"count", "3"}, 2, -22, 0},
      {"a reply longer than its payload", new String[] {"badlength", "1"}, 1, 5, 0},
    };
    for (Object[] c : cases) {
      String[] fault = (String[]) c[1];
      cluster.ctl(1, "fault", "35", "3", fault[0], fault[1]);
      VornGet[] g = gets("row00001", "row00002");
      g = Arrays.copyOf(g, (int) c[2]);
      int rc = VornTableTools.GetRPC(client, table, g, false);
      cluster.ctl(1, "clear");
      assertEquals((int) c[3], rc, (String) c[0]);
      int filled = 0;
      for (VornGet x : g) {
        if (x.result.bbuf != null) {
          assertEquals(newest(new String(x.key, StandardCharsets.UTF_8)), cells(x.result));
          filled++;
        }
      }
      assertEquals((int) c[4], filled, (String) c[0]);
      assertNotEquals(0, g[0].arenaAddr, "a failed call has its arena too");
      free(g[0]);
    }

    // A row whose cells a result cannot carry (numbers elements) fails the
    // call; the row before it is filled.
    cluster.ctl(1, "tablefill", fid("/gets"), "1", "nums", "1", "1", "numbers");
    VornGet[] g = gets("row00003", "nums00000");
    assertEquals(-22, VornTableTools.GetRPC(client, table, g, false));
    assertEquals(newest("row00003"), cells(g[0].result));
    assertNull(g[1].result.bbuf);
    free(g[0]);
  }

  @Test
  void badInputIsRefused() {
    ErrorHolder err = new ErrorHolder();
    long other = 0;
    VornClient.createtable(client, "/closed", null, null, null, 0644, null, false, err, null);
    assertEquals(0, err.error);
    long closed = VornClient.opentable(client, "/closed", err, null);
    assertNotEquals(0, closed);
    assertEquals(0, VornClient.closeFile(client, closed));

    log.clear();
    assertEquals(0, VornTableTools.GetRPC(client, table, new Object[0], false));
    assertEquals(0, log.calls(TABLE_PROG, GET).size(), "an empty get sends nothing");

    Object[][] cases = {
      {"a null array", null, table},
      {"a null element", new Object[] {get("row00001"), null}, table},
      {"an element of another class", new Object[] {get("row00001"), "row00002"}, table},
      {"a filter that does not parse", new Object[] {withFilter(get("row00001"))}, table},
      {"a null key", new Object[] {get(null)}, table},
      {"no row constraint", new Object[] {withoutConstraint(get("row00001"))}, table},
      {"a made-up table handle", new Object[] {get("row00001")}, 12345L},
      {"a closed table", new Object[] {get("row00001")}, closed},
    };
    log.clear();
    for (Object[] c : cases) {
      Object[] g = (Object[]) c[1];
      assertEquals(-22, VornTableTools.GetRPC(client, (long) c[2], g, false), (String) c[0]);
      // The arena of a call that got as far as its first row stays to be freed.
      if (g != null && g.length > 0 && ((VornGet) g[0]).arenaAddr != 0) {
        free((VornGet) g[0]);
      }
    }
    assertEquals(-22, VornTableTools.GetRPC(other, table, gets("row00001"), false), "no client");
    assertEquals(0, log.calls(TABLE_PROG, GET).size(), "nothing was sent");

    VornGet[] g = gets("row00001");
    assertEquals(0, VornTableTools.GetRPC(client, table, g, false));
    assertEquals(-22, VornTableTools.FreeArena(client, closed, g[0].arenaAddr), "a closed table");
    assertEquals(0, VornTableTools.FreeArena(client, table, g[0].arenaAddr));
    assertEquals(-22, VornTableTools.FreeArena(client, table, g[0].arenaAddr), "freed twice");
    assertEquals(-22, VornTableTools.FreeArena(client, table, 0x7f00dead0000L), "made up");
    assertEquals(0, VornTableTools.FreeArena(client, table, 0));
  }

  static VornGet withFilter(VornGet g) {
    g.filter = new byte[] {(byte) 0xff, (byte) 0xff};
    return g;
  }

  static VornGet withoutConstraint(VornGet g) {
    g.rowConstraint = null;
    return g;
  }

  @Test
  void schemaAndFamilyNames() throws IOException {
    byte[] schema = VornTableTools.GetSchema(client, table, 0);
    assertNotNull(schema);
    Proto listing = Proto.parse(schema);
    List<String> names = new ArrayList<>();
    for (Proto f : listing.messages(5)) {
      names.add(new String(f.message(1).bytes(2), StandardCharsets.UTF_8));
    }
    assertEquals(List.of("cf1", "cf2"), names);
    long version = listing.number(3);
    assertNull(VornTableTools.GetSchema(client, table, version), "the caller's version is current");
    assertNotNull(VornTableTools.GetSchema(client, table, version - 1));
    assertNull(VornTableTools.GetSchema(client, 12345, 0), "a made-up table handle");

    ErrorHolder err = new ErrorHolder();
    assertEquals("cf2", VornTableTools.GetColumnFamilyName(client, table, cf2, err));
    assertEquals(0, err.error);
    // A miss asks the service once more before it gives up.
    int scans = cluster.logged(1, TABLE_PROG, FAMILY_SCAN);
    assertNull(VornTableTools.GetColumnFamilyName(client, table, 99, err));
    assertEquals(2, err.error);
    assertEquals(scans + 1, cluster.logged(1, TABLE_PROG, FAMILY_SCAN));

    Object[][] ids = {
      // name, table handle, id, error
      {"cf1", table, cf1, 0},
      {"nope", table, 0, 2},
      {null, table, 0, 2},
      {"cf1", 12345L, 0, -22},
    };
    for (Object[] c : ids) {
      err.reset();
      int id = VornTableTools.GetColumnFamilyId(client, (long) c[1], (String) c[0], err);
      assertEquals((int) c[2], id, String.valueOf(c[0]));
      assertEquals((int) c[3], err.error, String.valueOf(c[0]));
    }
    err.reset();
    assertNull(VornTableTools.GetColumnFamilyName(client, 12345, cf1, err));
    assertEquals(-22, err.error);

    // A family made after the table was opened is found by its refresh.
    err.reset();
    VornClient.createcolumnfamily(client, "/gets", "cf3", new byte[0], err, null);
    assertEquals(0, err.error);
    int cf3 = VornTableTools.GetColumnFamilyId(client, table, "cf3", err);
    assertEquals(0, err.error);
    assertEquals("cf3", VornTableTools.GetColumnFamilyName(client, table, cf3, err));
    byte[] newer = VornTableTools.GetSchema(client, table, version);
    assertNotNull(newer, "the refreshed schema is newer than the caller's");
    assertEquals(3, Proto.parse(newer).messages(5).size());
  }
}
