package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.ChildJvm;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * The RPC natives, each group in a JVM of its own (the RPC layer starts once per process), with
 * -Xcheck:jni silent.
 */
class RpcNativeTest {
  @Test
  void client() {
    ChildJvm.assertClean(ChildJvm.runTests(RpcClientScenarios.class, Map.of()));
  }

  @Test
  void server() {
    ChildJvm.assertClean(ChildJvm.runTests(RpcServerScenarios.class, Map.of()));
  }

  @Test
  void beforeStart() {
    ChildJvm.assertClean(ChildJvm.runTests(RpcBeforeStartScenarios.class, Map.of()));
  }

  @Test
  void jvmExitsWhileTheRpcThreadIsAttached() {
    ChildJvm.Result r = ChildJvm.runMain(RpcExitProbe.class, List.of(), Map.of(), null);
    ChildJvm.assertClean(r);
    assertTrue(r.output.contains("REPLIED"), r.output);
  }
}
