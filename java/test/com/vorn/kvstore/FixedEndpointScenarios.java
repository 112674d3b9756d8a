package com.vorn.kvstore;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import com.vorn.harness.Proto;
import org.junit.jupiter.api.Test;

/** Run by {@link KvStoreClientTest} in a JVM of its own: the local fixed endpoint. */
class FixedEndpointScenarios {
  @Test
  void openClientReachesContainerOneAtTheFixedEndpoint() throws Exception {
    long c = KvStoreClient.OpenClient(null);
    assertNotEquals(0, c);
    try {
      int creates = KvCluster.logged(32);
      assertEquals(0, KvStoreClient.create(c, "/local/kv", 0755, 3));
      assertEquals(creates + 1, KvCluster.logged(32), "the create went to file server 1");
      byte[] fid = KvStoreClient.lookup(c, "/local/kv");
      assertNotNull(fid);
      assertEquals(1, Proto.parse(fid).number(1), "the store lives in container 1");
      assertEquals(3, KvStoreClient.gettype(c, fid));
      KvStoreClient.setNoDelete(c, 1, true);
      KvStoreClient.setNoDelete(c, 1, false);
      assertEquals(0, KvStoreClient.remove(c, "/local/kv"));
    } finally {
      KvStoreClient.CloseClient(c);
    }
  }
}
