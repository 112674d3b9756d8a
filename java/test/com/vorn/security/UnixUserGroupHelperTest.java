package com.vorn.security;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The user and group natives in JVMs of their own, compared with what the host's tools say. */
class UnixUserGroupHelperTest {
  @Test
  void lookUpsMatchTheHost() {
    ChildJvm.assertClean(ChildJvm.runTests(UserGroupScenarios.class, Map.of()));
  }

  /** setUID really changes the uid: only in a process of its own. */
  @Test
  void setUidChangesTheProcess() {
    ChildJvm.assertClean(ChildJvm.runTests(SetUidScenarios.class, Map.of()));
  }
}
