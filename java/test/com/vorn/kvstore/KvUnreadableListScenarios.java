package com.vorn.kvstore;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;

/**
 * Run by {@link KvStoreClientTest} in a JVM of its own whose cluster list is a directory: there,
 * but its read fails.
 */
class KvUnreadableListScenarios {
  @Test
  void noClientUntilTheListCanBeRead() throws Exception {
    int port = Integer.parseInt(System.getenv("VORN_TEST_FS_PORT"));
    // Whether the cluster is secure cannot be known: no client, whichever cluster is named.
    assertEquals(0, KvStoreClient.OpenClientWithCid("minicluster", KvCluster.ROOT_CID, "127.0.0.1", port));
    assertEquals(0, KvStoreClient.OpenClientWithCid(null, KvCluster.ROOT_CID, "127.0.0.1", port));
    Path list = Paths.get(System.getenv("VORN_HOME"), "conf", "vorn-clusters.conf");
    Files.delete(list);
    Files.writeString(
        list, System.getenv("VORN_TEST_CLUSTER_LINE") + "\nkvsecure secure=true 127.0.0.1:" + port + "\n");
    long first = KvStoreClient.OpenClientWithCid(null, KvCluster.ROOT_CID, "127.0.0.1", port);
    assertNotEquals(0, first, "the list read once it can be; its first cluster is not secure");
    KvStoreClient.CloseClient(first);
    // The default cluster's look-up read the first line only: the second still counts.
    assertEquals(0, KvStoreClient.OpenClientWithCid("kvsecure", KvCluster.ROOT_CID, "127.0.0.1", port));
    long c = KvStoreClient.OpenClientWithCid("minicluster", KvCluster.ROOT_CID, "127.0.0.1", port);
    assertNotEquals(0, c);
    try {
      assertEquals(0, KvStoreClient.create(c, "/unreadable/kv", 0755, 3));
    } finally {
      KvStoreClient.CloseClient(c);
    }
  }
}
