package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The put and delete natives against a mini cluster, in a JVM of their own. */
class TablePutTest {
  @Test
  void putsAndDeletes() {
    ChildJvm.assertClean(ChildJvm.runTests(TablePutScenarios.class, Map.of()));
  }
}
