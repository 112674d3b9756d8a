package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The increment, check-and-put and append natives against a mini cluster, in a JVM of their own. */
class TableRowOpsTest {
  @Test
  void singleRowChanges() {
    ChildJvm.assertClean(ChildJvm.runTests(TableRowOpsScenarios.class, Map.of()));
  }
}
