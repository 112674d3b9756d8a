package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The file-system client's start and lifecycle natives, in JVMs of their own. */
class ClientLifecycleTest {
  @Test
  void lifecycle() {
    ChildJvm.assertClean(ChildJvm.runTests(ClientLifecycleScenarios.class, Map.of()));
  }
}
