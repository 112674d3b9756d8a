package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import org.junit.jupiter.api.Test;

/** The table-administration natives against a mini cluster, in a JVM of their own. */
class TableAdminTest {
  @Test
  void tableAdministration() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false)) {
      ChildJvm.assertClean(ChildJvm.runTests(TableAdminScenarios.class, mc.env()));
    }
  }
}
