package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.MiniClusterProcess;
import com.vorn.security.JNISecurity;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;

/**
 * Acting as another uid on a secure mini cluster, with the ticket the environment names: the
 * cluster owner's ticket may act for uid 4242; the ticket of uid 4242 cannot act as uid 0. Run in
 * a child JVM.
 */
class SecureImpersonationScenarios {
  static final String TICKET_UID_ENV = "VORN_TEST_TICKET_UID";

  /** The host's name of a uid, or null when it has none. */
  static String userName(int uid) throws Exception {
    Process p = new ProcessBuilder("getent", "passwd", "" + uid).start();
    String line = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
    p.waitFor();
    return line.isEmpty() ? null : line.substring(0, line.indexOf(':'));
  }

  static int mkdir(long client, String path, ErrorHolder h, VornUserInfo as) {
    return VornClient.mkdirs(client, path, 0, 0755, false, 0, h, false, true, as);
  }

  @Test
  void impersonationIsTheTicketsToGrant() throws Exception {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    // As the Java client does from its cluster list.
    assertEquals(0, JNISecurity.SetClusterOption("minicluster", "secure", "true"));
    long client =
        VornClient.OpenClient(
            "minicluster",
            MiniClusterProcess.cldbs(
                Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, client);
    ErrorHolder h = new ErrorHolder();
    int ticketUid = Integer.parseInt(System.getenv(TICKET_UID_ENV));
    if (ticketUid == 0) {
      // A directory uid 4242 may write in, made as the ticket's own user.
      assertEquals(0, VornClient.mkdirs(client, "/s8", 0, 0777, false, 0, h, false, true, null));
      assertEquals(
          0,
          VornClient.setattr(
              client, "/s8", 0x10, null, null, 0, 0, 0777, (short) 0, false, null, 0, false, h,
              null));
      VornUserInfo other = new VornUserInfo("user4242", true, 4242, new int[] {4242});
      assertEquals(0, mkdir(client, "/s8/owned", h, other));
      JNIFileStatus st = VornClient.getattr(client, "/s8/owned", false, null, h, null);
      assertNotNull(st);
      // The host may have no name for the uid: the library makes one of the
      // number then.
      String name = userName(4242);
      assertTrue(name != null ? st.owner.equals(name) : st.owner.contains("4242"), st.owner);
    } else {
      // The root directory belongs to uid 0 with mode 0755: only uid 0 may
      // make entries in it, and this ticket cannot claim that uid.
      VornUserInfo root = new VornUserInfo("root", true, 0, new int[] {0});
      assertEquals(13, mkdir(client, "/s8denied", h, root));
      assertEquals(13, h.error);
      h.reset();
      assertEquals(13, mkdir(client, "/s8denied", h, null));
    }
    VornClient.CloseClient(client);
  }
}
