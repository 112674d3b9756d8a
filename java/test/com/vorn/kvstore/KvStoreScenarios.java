package com.vorn.kvstore;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.Proto;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Run by {@link KvStoreClientTest} in a JVM of its own, bound to file server 1's root container. */
class KvStoreScenarios {
  private static final String CLUSTER = "minicluster";
  private static long client;

  @BeforeAll
  static void open() {
    client =
        KvStoreClient.OpenClientWithCid(
            CLUSTER, KvCluster.ROOT_CID, "127.0.0.1", Integer.parseInt(System.getenv("VORN_TEST_FS_PORT")));
    assertNotEquals(0, client);
  }

  @AfterAll
  static void close() {
    KvStoreClient.CloseClient(client);
  }

  @Test
  void createMakesParentsAndTypesTheStore() throws Exception {
    int[] keyTypes = {0, 1, 2, 3};
    for (int type : keyTypes) {
      String path = "/a" + type + "/b/kv";
      assertEquals(0, KvStoreClient.create(client, path, 0755, type), path);
      assertNotNull(KvStoreClient.lookup(client, "/a" + type + "/b"), "the parents were made");
      byte[] fid = KvStoreClient.lookup(client, path);
      assertNotNull(fid, path);
      assertEquals(KvCluster.ROOT_CID, Proto.parse(fid).number(1));
      assertEquals(type, KvStoreClient.gettype(client, fid), path);
      assertEquals(17, KvStoreClient.create(client, path, 0755, type), "a second create of " + path);
    }
    assertNull(KvStoreClient.lookup(client, "/a0/b/none"));
    assertEquals(0, KvStoreClient.gettype(client, new byte[] {(byte) 0xff, 1, 2}), "garbage is no fid");
    assertEquals(22, KvStoreClient.create(client, "nodir", 0644, 0), "a path without '/'");
  }

  @Test
  void removeTakesKvStoresOnly() throws Exception {
    assertEquals(0, KvStoreClient.create(client, "/r/kv", 0755, 3));
    KvCluster.ctl("entry", "file", "r/plain");
    assertEquals(22, KvStoreClient.remove(client, "/r/plain"), "a plain file is not removed");
    assertNotNull(KvStoreClient.lookup(client, "/r/plain"));
    assertEquals(0, KvStoreClient.remove(client, "/r/kv"));
    assertNull(KvStoreClient.lookup(client, "/r/kv"));
    assertEquals(2, KvStoreClient.remove(client, "/r/kv"), "gone");
    assertEquals(2, KvStoreClient.remove(client, "/nowhere/kv"));
  }

  @Test
  void badPathsAnswerAlikeEverywhere() {
    assertEquals(0, KvStoreClient.create(client, "/bad/kv", 0755, 3));
    // What create refuses with 22, lookup finds nothing at and remove refuses with 22.
    for (String path : new String[] {null, "", "/", "///", "nodir", "/bad/kv\u0000x"}) {
      String shown = path == null ? "null" : path;
      if (path != null) assertEquals(22, KvStoreClient.create(client, path, 0644, 0), shown);
      assertNull(KvStoreClient.lookup(client, path), shown);
      assertEquals(22, KvStoreClient.remove(client, path), shown);
    }
    assertNotNull(KvStoreClient.lookup(client, "/bad/kv"), "the store a bad name resembles stays");
  }

  @Test
  void trailingSlashesNameThePathWithoutThem() {
    // As the C API reads such a path: the store, not an empty name in it.
    assertEquals(0, KvStoreClient.create(client, "/ts/kv//", 0755, 3));
    byte[] fid = KvStoreClient.lookup(client, "/ts/kv");
    assertNotNull(fid, "made under the name without the slashes");
    byte[] again = KvStoreClient.lookup(client, "/ts/kv/");
    assertNotNull(again);
    assertEquals(KvCluster.fidText(fid), KvCluster.fidText(again));
    assertEquals(3, KvStoreClient.gettype(client, again));
    assertEquals(17, KvStoreClient.create(client, "/ts/kv/", 0755, 3), "the same store");
    assertEquals(0, KvStoreClient.remove(client, "/ts/kv/"));
    assertNull(KvStoreClient.lookup(client, "/ts/kv"));
  }

  @Test
  void aStaleNameIsLookedUpOnceMore() throws Exception {
    assertEquals(0, KvStoreClient.create(client, "/s/kv", 0755, 3));
    // With the parent cached, the next walk is the one to the name.
    assertNotNull(KvStoreClient.lookup(client, "/s"));
    int walks = KvCluster.logged(21);
    // Stale twice: the name, then (its cached parent dropped) the parent's
    // walk again; the second stale answer stands.
    KvCluster.ctl("fault", "28", "21", "status", "116", "2");
    assertEquals(116, KvStoreClient.remove(client, "/s/kv"));
    assertEquals(walks + 2, KvCluster.logged(21));
    KvCluster.ctl("clear");
    assertNotNull(KvStoreClient.lookup(client, "/s"));
    KvCluster.ctl("fault", "28", "21", "status", "116", "1");
    assertEquals(0, KvStoreClient.remove(client, "/s/kv"), "one stale answer is got over");
    KvCluster.ctl("clear");
  }

  @Test
  void noServerLeftShowsAsTheSameCodeInCreateAndRemove() throws Exception {
    // A client of its own: the lost server is dropped from its container.
    int port = Integer.parseInt(System.getenv("VORN_TEST_FS_PORT"));
    long c = KvStoreClient.OpenClientWithCid(CLUSTER, KvCluster.ROOT_CID, "127.0.0.1", port);
    assertNotEquals(0, c);
    try {
      // The parent is made and walked first, so that only the create's own
      // call meets the closed connection.
      assertEquals(0, KvStoreClient.create(c, "/gone/kv1", 0755, 3));
      KvCluster.ctl("fault", "28", "32", "close", "0", "0");
      assertEquals(-2, KvStoreClient.create(c, "/gone/kv2", 0755, 3), "create");
      assertEquals(-2, KvStoreClient.remove(c, "/gone/kv1"), "remove");
    } finally {
      KvCluster.ctl("clear");
      KvStoreClient.CloseClient(c);
    }
  }

  @Test
  void opensThatFailAndUnknownHandles() {
    int port = Integer.parseInt(System.getenv("VORN_TEST_FS_PORT"));
    assertEquals(0, KvStoreClient.OpenClientWithCid(CLUSTER, KvCluster.ROOT_CID, null, port));
    assertEquals(0, KvStoreClient.OpenClientWithCid(CLUSTER, KvCluster.ROOT_CID, "localhost", port), "names are not resolved");
    assertEquals(0, KvStoreClient.OpenClientWithCid(CLUSTER, KvCluster.ROOT_CID, "127.0.0.1", 70000));
    // No unauthenticated calls to a cluster configured secure, whichever way it is opened.
    assertEquals(0, KvStoreClient.OpenClient("kvsecure"));
    assertEquals(0, KvStoreClient.OpenClientWithCid("kvsecure", KvCluster.ROOT_CID, "127.0.0.1", port));

    long stale = KvStoreClient.OpenClientWithCid(CLUSTER, KvCluster.ROOT_CID, "127.0.0.1", port);
    assertNotEquals(0, stale);
    KvStoreClient.CloseClient(stale);
    KvStoreClient.CloseClient(stale);
    KvStoreClient.CloseClient(0);
    long[] unknown = {stale, 12345};
    for (long h : unknown) {
      assertEquals(22, KvStoreClient.create(h, "/x/kv", 0644, 0));
      assertNull(KvStoreClient.lookup(h, "/a0/b/kv"));
      assertEquals(22, KvStoreClient.remove(h, "/a0/b/kv"));
      KvStoreClient.setNoDelete(h, 1, true);
    }
    // A container the client never asked about: nothing to mark.
    KvStoreClient.setNoDelete(client, 424242, true);
  }
}
