package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.vorn.harness.MiniClusterProcess;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Clients of a running mini cluster opened and closed. Run in a child JVM. */
class ClusterClientScenarios {
  static final String CLUSTER = "minicluster";

  static long[] cldbs() {
    return MiniClusterProcess.cldbs(
        Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV)));
  }

  @BeforeAll
  static void init() {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
  }

  @Test
  void openAndCloseClients() {
    long a = VornClient.OpenClient(CLUSTER, cldbs(), "client-a", false);
    assertNotEquals(0, a);
    long b = VornClient.OpenClient(CLUSTER, cldbs(), null, true);
    assertNotEquals(0, b);
    assertNotEquals(a, b);
    VornClient.CloseClient(a);
    // A second close of the same handle is refused without touching it.
    VornClient.CloseClient(a);
    VornClient.CloseClient(b);
  }
}
