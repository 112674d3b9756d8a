package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * Handles, pages, names and named users as Java programs of their own use them, in a JVM of its
 * own with -Xcheck:jni silent.
 */
class HandleSafetyTest {
  @Test
  void handlesPagesNamesAndUsers() {
    ChildJvm.assertClean(ChildJvm.runTests(HandleSafetyScenarios.class, Map.of()));
  }
}
