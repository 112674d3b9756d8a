package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** Put completions that call back into the library, with one flusher thread and with four. */
class PutCompletionTest {
  @Test
  void oneFlusher() {
    ChildJvm.assertClean(
        ChildJvm.runTests(PutCompletionScenarios.class, Map.of("VORN_TEST_FLUSHERS", "1")));
  }

  @Test
  void fourFlushers() {
    ChildJvm.assertClean(
        ChildJvm.runTests(PutCompletionScenarios.class, Map.of("VORN_TEST_FLUSHERS", "4")));
  }
}
