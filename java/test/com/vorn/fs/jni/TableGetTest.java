package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The get and schema natives against a mini cluster, in a JVM of their own. */
class TableGetTest {
  @Test
  void getsAndSchema() {
    ChildJvm.assertClean(ChildJvm.runTests(TableGetScenarios.class, Map.of()));
  }
}
