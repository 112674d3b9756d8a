package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** The file-system client's start and lifecycle natives, in JVMs of their own. */
class ClientLifecycleTest {
  @Test
  void lifecycle() {
    ChildJvm.Result r = ChildJvm.runTests(ClientLifecycleScenarios.class, Map.of());
    ChildJvm.assertClean(r);
    // GetUserInfo before init and every init after it share one start of
    // the core: its trace announces the program once.
    Matcher m = Pattern.compile("Program: fileclient on Host").matcher(r.output);
    int starts = 0;
    while (m.find()) starts++;
    assertEquals(1, starts, r.output);
  }

  @Test
  void resultObjects() {
    ChildJvm.assertClean(ChildJvm.runTests(ResultObjectScenarios.class, Map.of()));
  }

  @Test
  void boundaryGuard() {
    ChildJvm.assertClean(ChildJvm.runTests(BoundaryGuardScenarios.class, Map.of()));
  }

  @Test
  void aCloseUnderAStoppedFileServer() {
    ChildJvm.Result r = ChildJvm.runTests(ClientCloseScenarios.class, Map.of());
    ChildJvm.assertClean(r);
    // The busy file's flush outlasts the bound, and the four others' bytes met the stopped server.
    assertTrue(r.output.contains("CloseClient: 5 file(s) not written"), r.output);
  }

  @Test
  void clientsOfAMiniCluster() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false)) {
      ChildJvm.assertClean(ChildJvm.runTests(ClusterClientScenarios.class, mc.env()));
    }
  }
}
