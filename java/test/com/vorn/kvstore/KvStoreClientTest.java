package com.vorn.kvstore;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The key-value store client's natives in JVMs of their own against a mini cluster: bound to a
 * file server's container by address, and to the fixed local endpoint.
 */
class KvStoreClientTest {
  @Test
  void clientBoundToAContainer(@TempDir Path dir) throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false, "--fileservers", "1")) {
      // A home of the clients' own that also lists a cluster configured secure.
      Path home = dir.resolve("client");
      Files.createDirectories(home.resolve("conf"));
      Files.writeString(
          home.resolve("conf").resolve("vorn-clusters.conf"),
          mc.clusterLine() + "\nkvsecure secure=true 127.0.0.1:" + mc.port(0) + "\n");
      Map<String, String> env =
          Map.of(
              "VORN_HOME", home.toString(),
              "VORN_TEST_CLUSTER_HOME", mc.home().toString(),
              "VORN_TEST_FS_PORT", Integer.toString(mc.port(1)));
      ChildJvm.assertClean(ChildJvm.runTests(KvStoreScenarios.class, env));
    }
  }

  @Test
  void aClusterListThatCannotBeReadFailsTheOpen(@TempDir Path dir) throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false, "--fileservers", "1")) {
      Path home = dir.resolve("client");
      Files.createDirectories(home.resolve("conf").resolve("vorn-clusters.conf"));
      Map<String, String> env =
          Map.of(
              "VORN_HOME", home.toString(),
              "VORN_TEST_CLUSTER_HOME", mc.home().toString(),
              "VORN_TEST_CLUSTER_LINE", mc.clusterLine(),
              "VORN_TEST_FS_PORT", Integer.toString(mc.port(1)));
      ChildJvm.assertClean(ChildJvm.runTests(KvUnreadableListScenarios.class, env));
    }
  }

  @Test
  void clientOfTheFixedEndpoint() throws Exception {
    MiniClusterProcess mc;
    try {
      mc = MiniClusterProcess.start(null, false, "--fileservers", "1", "--fixed-endpoint");
    } catch (MiniClusterProcess.PortTaken e) {
      Assumptions.abort("127.0.0.1:5660 is taken by another process; the fixed endpoint cannot be tested");
      return;
    }
    try (mc) {
      Map<String, String> env =
          Map.of("VORN_HOME", mc.home().toString(), "VORN_TEST_CLUSTER_HOME", mc.home().toString());
      ChildJvm.assertClean(ChildJvm.runTests(FixedEndpointScenarios.class, env));
    }
  }
}
