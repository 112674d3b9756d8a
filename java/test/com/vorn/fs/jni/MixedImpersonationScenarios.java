package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.sun.security.auth.module.UnixSystem;
import com.vorn.harness.MiniClusterProcess;
import com.vorn.security.JNISecurity;
import org.junit.jupiter.api.Test;

/**
 * One process with a client of a cluster without security ("plain") and, later, a client of a
 * secure one ("minicluster", with the owner's ticket): once the secure client exists the process
 * acts for Java users, and the plain client, whose servers check no ticket, must refuse any user
 * but the process user instead of sending that user's request as the process user. Run in a child
 * JVM.
 */
class MixedImpersonationScenarios {
  static final String PLAIN_PORT_ENV = "VORN_TEST_PLAIN_CLDB_PORT";
  static final UnixSystem SELF = new UnixSystem();

  static int mkdir(long client, String path, ErrorHolder h, VornUserInfo as) {
    h.reset();
    return VornClient.mkdirs(client, path, 0, 0755, false, 0, h, false, true, as);
  }

  static JNIFileStatus stat(long client, String path) {
    return VornClient.getattr(client, path, false, null, new ErrorHolder(), null);
  }

  @Test
  void aPlainClustersClientRefusesOthersOnceTheProcessImpersonates() {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    long plain =
        VornClient.OpenClient(
            "plain",
            MiniClusterProcess.cldbs(Integer.parseInt(System.getenv(PLAIN_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, plain);
    VornUserInfo other = new VornUserInfo("user4242", true, 4242, new int[] {4242});
    VornUserInfo self =
        new VornUserInfo(null, true, (int) SELF.getUid(), new int[] {(int) SELF.getGid()});
    ErrorHolder h = new ErrorHolder();

    // No client acts for others yet: the object stands for the process user.
    assertEquals(0, mkdir(plain, "/before", h, other));
    JNIFileStatus before = stat(plain, "/before");
    assertNotNull(before);
    assertEquals(SELF.getUsername(), before.owner);

    assertEquals(0, JNISecurity.SetClusterOption("minicluster", "secure", "true"));
    long secure =
        VornClient.OpenClient(
            "minicluster",
            MiniClusterProcess.cldbs(
                Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, secure);

    assertEquals(243, mkdir(plain, "/after", h, other));
    assertEquals(243, h.error);
    assertNull(stat(plain, "/after"));
    // The process user itself, and requests without a user object, still pass.
    assertEquals(0, mkdir(plain, "/self", h, self));
    assertEquals(0, mkdir(plain, "/plain", h, null));
    assertNotNull(stat(plain, "/self"));
    // The secure cluster's servers decide from the ticket: the owner's may act for uid 4242,
    // in a directory that uid may write in.
    assertEquals(0, mkdir(secure, "/open", h, null));
    assertEquals(
        0,
        VornClient.setattr(
            secure, "/open", 0x10, null, null, 0, 0, 0777, (short) 0, false, null, 0, false, h,
            null));
    assertEquals(0, mkdir(secure, "/open/by4242", h, other));
    JNIFileStatus by4242 = stat(secure, "/open/by4242");
    assertNotNull(by4242);
    assertNotEquals(SELF.getUsername(), by4242.owner);

    VornClient.CloseClient(secure);
    VornClient.CloseClient(plain);
  }
}
