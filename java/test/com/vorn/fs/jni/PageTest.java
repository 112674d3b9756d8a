package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The page natives, in a JVM of their own with -Xcheck:jni silent. */
class PageTest {
  @Test
  void pages() {
    ChildJvm.assertClean(ChildJvm.runTests(PageScenarios.class, Map.of()));
  }
}
