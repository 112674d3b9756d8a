package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The key-value, volume, snapshot and cluster natives against a mini cluster, in a JVM of its own. */
class VornClientNativesTest {
  @Test
  void kvVolumeAndClusterNatives() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false)) {
      Map<String, String> env = mc.env();
      env.put("VORN_TEST_FS_PORT", Integer.toString(mc.port(1)));
      ChildJvm.assertClean(ChildJvm.runTests(VornClientScenarios.class, env));
    }
  }
}
