package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import com.vorn.harness.Proto;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Tables created, listed, changed and split through the natives. Run in a child JVM. */
class TableAdminScenarios {
  static long client;

  @BeforeAll
  static void open() {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    client =
        VornClient.OpenClient(
            "minicluster",
            MiniClusterProcess.cldbs(
                Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, client);
  }

  @AfterAll
  static void close() {
    VornClient.CloseClient(client);
  }

  static byte[][] keys(String... k) {
    byte[][] out = new byte[k.length][];
    for (int i = 0; i < k.length; i++) out[i] = k[i].getBytes(StandardCharsets.UTF_8);
    return out;
  }

  static List<Proto> tablets(String path, ErrorHolder err) {
    byte[] reply = VornClient.gettablets(client, path, new byte[0], err, null);
    assertEquals(0, err.error);
    assertNotNull(reply);
    return Proto.parse(reply).messages(2);
  }

  static String fidText(Proto tablet) {
    Proto fid = tablet.message(1);
    return fid.number(1) + "." + fid.number(2) + "." + fid.number(3);
  }

  static String text(Proto m, int field) {
    return m.has(field) ? new String(m.bytes(field), StandardCharsets.UTF_8) : "";
  }

  @Test
  void preSplitTableIsListedTabletByTablet() {
    ErrorHolder err = new ErrorHolder();
    String server =
        VornClient.createtable(
            client, "/split", null, new byte[0], new byte[0], 0644, keys("g", "p"), true, err,
            null);
    assertEquals(0, err.error);
    assertNotNull(server);
    assertTrue(server.matches(".+:\\d+"), server);

    List<String> starts = new ArrayList<>();
    List<Proto> list = tablets("/split", err);
    for (Proto t : list) starts.add(text(t, 2));
    assertEquals(List.of("", "g", "p"), starts);

    // A tablet by its fid: statistics, then merged with its neighbour.
    assertNotNull(VornClient.tabletstat(client, fidText(list.get(1)), err));
    assertEquals(0, err.error);
    VornClient.mergetableregion(client, fidText(list.get(0)), err);
    assertEquals(0, err.error);
    assertEquals(2, tablets("/split", err).size());
    VornClient.splittableregion(client, fidText(list.get(0)), true, err);
    assertEquals(0, err.error);  // too small, and asked to take that as done
  }

  @Test
  void familiesAndAttributes() {
    ErrorHolder err = new ErrorHolder();
    assertNull(
        VornClient.createtable(
            client, "/fam", null, null, null, 0644, null, false, err, null));
    assertEquals(0, err.error);
    long table = VornClient.opentable(client, "/fam", err, null);
    assertEquals(0, err.error);
    assertNotEquals(0, table);

    VornClient.createcolumnfamily(client, "/fam", "cf", new byte[0], err, null);
    assertEquals(0, err.error);
    Proto listed = Proto.parse(VornClient.listcolumnfamily(client, "/fam", true, err, null));
    assertEquals(0, err.error);
    assertEquals(1, listed.messages(4).size(), "the family is listed");
    assertEquals("cf", text(listed.messages(4).get(0), 2));
    VornClient.modifytableattr(client, "/fam", new byte[0], new byte[0], err, null);
    assertEquals(0, err.error);
    assertNotNull(VornClient.gettableattr(client, "/fam", err, null));
    VornClient.deletecolumnfamily(client, "/fam", "cf", err, null);
    assertEquals(0, err.error);
    VornClient.deletecolumnfamily(client, "/fam", "cf", err, null);
    assertEquals(2, err.error);
  }

  /** The ColumnFamilyAttr of family {@code name} as the server lists it. */
  static Proto familyAttr(String path, String name) {
    ErrorHolder err = new ErrorHolder();
    Proto listed = Proto.parse(VornClient.listcolumnfamily(client, path, true, err, null));
    assertEquals(0, err.error);
    for (Proto attr : listed.messages(5)) {
      if (text(attr.message(1), 2).equals(name)) return attr;
    }
    throw new AssertionError("family " + name + " is not listed");
  }

  @Test
  void modifiedFamilyIsListedWithItsNewAttributes() {
    ErrorHolder err = new ErrorHolder();
    VornClient.createtable(client, "/modfam", null, null, null, 0644, null, false, err, null);
    assertEquals(0, err.error);
    for (String f : new String[] {"cf", "cg"}) {
      VornClient.createcolumnfamily(client, "/modfam", f, new byte[0], err, null);
      assertEquals(0, err.error, f);
    }
    long id = familyAttr("/modfam", "cf").message(1).number(1);
    assertTrue(!familyAttr("/modfam", "cf").message(1).has(6), "not in memory yet");

    // In memory, with a time to live.
    byte[] family = new Proto.Writer().number(6, 1).number(5, 86400).toByteArray();
    byte[] attr = new Proto.Writer().bytes(1, family).toByteArray();
    VornClient.modifycolumnfamily(client, "/modfam", "cf", attr, err, null);
    assertEquals(0, err.error);
    Proto cf = familyAttr("/modfam", "cf").message(1);
    assertEquals(1, cf.number(6));
    assertEquals(86400, cf.number(5));
    assertEquals(id, cf.number(1), "the family keeps its id");
    assertTrue(!familyAttr("/modfam", "cg").message(1).has(6), "the other family is unchanged");

    Object[][] refused = {{"a family the table lacks", "nope", 2}, {"no name", null, 22}};
    for (Object[] c : refused) {
      ErrorHolder e = new ErrorHolder();
      VornClient.modifycolumnfamily(client, "/modfam", (String) c[1], attr, e, null);
      assertEquals((int) c[2], e.error, (String) c[0]);
    }
  }

  @Test
  void refusalsReachTheErrorHolder() {
    Object[][] cases = {
      {"unsorted split keys", 22},
      {"a directory", 22},
      {"a missing table", 2},
      {"a bad client handle", 22},
      {"a bad fid text", 22},
      {"an unknown compaction type", 22},
    };
    for (Object[] c : cases) {
      ErrorHolder err = new ErrorHolder();
      switch ((String) c[0]) {
        case "unsorted split keys":
          VornClient.createtable(
              client, "/bad", null, null, null, 0644, keys("b", "a"), false, err, null);
          break;
        case "a directory":
          assertEquals(0, VornClient.opentable(client, "/", err, null));
          break;
        case "a missing table":
          assertEquals(0, VornClient.opentable(client, "/none", err, null));
          break;
        case "a bad client handle":
          assertEquals(0, VornClient.opentable(12345, "/fam", err, null));
          break;
        case "a bad fid text":
          VornClient.splittableregion(client, "1.x", false, err);
          break;
        default:
          VornClient.packtableregion(client, "1.2.3", 6, err);
          break;
      }
      assertEquals((int) c[1], err.error, (String) c[0]);
    }
  }
}
