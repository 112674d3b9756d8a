package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The bulk-load natives against a mini cluster, in a JVM of their own. */
class TableBulkTest {
  @Test
  void bulkLoads() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false)) {
      Map<String, String> env = mc.env();
      env.put(TableBulkScenarios.TABLE_SERVER_PORT_ENV, Integer.toString(mc.port(1)));
      ChildJvm.assertClean(ChildJvm.runTests(TableBulkScenarios.class, env));
    }
  }
}
