package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The scanner natives against a mini cluster, in a JVM of their own. */
class TableScanTest {
  @Test
  void scans() {
    ChildJvm.assertClean(ChildJvm.runTests(TableScanScenarios.class, Map.of()));
  }
}
