package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * The path natives against two mini clusters: "minicluster", whose root holds a symbolic link
 * "away" into the cluster "other" and a volume link "v2", and "other" with a directory "data".
 */
class NamespaceNativesTest {
  @Test
  void namespaceAndAttributes() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false);
        MiniClusterProcess other = MiniClusterProcess.start("other", false)) {
      mc.addCluster(other);
      mc.ctl(1, "entry", "symlink", "away", "/vorn/other/data");
      mc.ctl(1, "entry", "vollink", "v2", "vol2", "1");
      mc.ctl(1, "entry", "dir", "files");
      mc.ctl(1, "entry", "file", "files/f");
      mc.ctl(1, "entry", "dir", "big");
      mc.ctl(1, "entry", "file", "big/f", Integer.toString(NamespaceScenarios.BIG));
      other.ctl(1, "entry", "dir", "data");
      mc.mainRoad("road");
      Map<String, String> env = mc.env();
      env.put(NamespaceScenarios.OTHER_PORT_ENV, Integer.toString(other.cldbPort()));
      ChildJvm.assertClean(ChildJvm.runTests(NamespaceScenarios.class, env));
    }
  }
}
