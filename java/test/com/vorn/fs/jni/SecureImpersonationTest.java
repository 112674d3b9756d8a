package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** Impersonation on a secure mini cluster with the owner's ticket and with another user's. */
class SecureImpersonationTest {
  @Test
  void aTicketDecidesWhomItsHolderMayActAs() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, true)) {
      Map<String, String> env = mc.env();
      env.put(SecureImpersonationScenarios.TICKET_UID_ENV, "0");
      ChildJvm.assertClean(ChildJvm.runTests(SecureImpersonationScenarios.class, env));

      Path ticket = mc.home().resolve("conf/ticket4242");
      ChildJvm.Result made =
          ChildJvm.runMain(
              TicketMaker.class,
              List.of(),
              mc.env(),
              null,
              mc.home().resolve("conf/serverkey").toString(),
              "minicluster",
              "4242",
              ticket.toString());
      ChildJvm.assertClean(made);
      env.put("VORN_TICKETFILE_LOCATION", ticket.toString());
      env.put(SecureImpersonationScenarios.TICKET_UID_ENV, "4242");
      ChildJvm.assertClean(ChildJvm.runTests(SecureImpersonationScenarios.class, env));
    }
  }

  @Test
  void aClusterWithoutSecurityActsOnlyAsTheProcessUserBesideASecureOne() throws Exception {
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, true);
        MiniClusterProcess plain = MiniClusterProcess.start("plain", false)) {
      Map<String, String> env = mc.env();
      env.put(MixedImpersonationScenarios.PLAIN_PORT_ENV, Integer.toString(plain.cldbPort()));
      ChildJvm.assertClean(ChildJvm.runTests(MixedImpersonationScenarios.class, env));
    }
  }
}
