package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import com.sun.security.auth.module.UnixSystem;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * Library start from Java, client handles without a cluster and user look-ups, in this order in
 * one process (the library starts once per process). Run in a child JVM.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class ClientLifecycleScenarios {
  /** The object init reports the process user's name into. */
  static final class InitUser {
    public String username;
  }

  static final UnixSystem SELF = new UnixSystem();

  static int init(Object userObj, int threads) {
    return VornClient.init(0, "error", false, false, threads, userObj, 0, 0, 0, 0, 0, 0, 0);
  }

  @Test
  @Order(1)
  void getUserInfoBeforeInitStartsTheCoreOnly() {
    VornUserInfo me = new VornUserInfo(SELF.getUsername(), false, -7, null);
    assertEquals(0, VornClient.GetUserInfo(me));
    assertEquals((int) SELF.getUid(), me.GetUserID());
    // init still applies its configuration afterwards.
    InitUser u = new InitUser();
    assertEquals(0, init(u, 2));
    assertEquals(SELF.getUsername(), u.username);
  }

  @Test
  @Order(2)
  void initAgainChangesNothingAndSkipsANullObject() {
    assertEquals(0, init(null, 3));
    // An object without the field is skipped without complaint.
    assertEquals(0, init(new Object(), 3));
    InitUser u = new InitUser();
    assertEquals(0, VornClient.init(5, "DEBUG", true, true, 1, u, 100, 1, 1, 1, 1, 1, 1));
    assertEquals(SELF.getUsername(), u.username);
  }

  @Test
  @Order(3)
  void clientHandlesWithoutACluster() {
    assertEquals(0, VornClient.OpenClient("none", new long[0], null, false));
    assertEquals(0, VornClient.OpenClient(null, null, "obj", true));
    VornClient.CloseClient(0);
    // Values that were never clients are refused, not followed.
    VornClient.CloseClient(1);
    VornClient.CloseClient(0x7fff_ffff_0000L);
    VornClient.CloseClient(-1);
  }

  @Test
  @Order(4)
  void getUserInfoReportsTheThreadOrTheNamedUser() {
    VornUserInfo me = new VornUserInfo("not-looked-up", false, -7, null);
    assertEquals(0, VornClient.GetUserInfo(me));
    assertEquals((int) SELF.getUid(), me.GetUserID());
    assertNotNull(me.GetGroupIDList());
    assertEquals((int) SELF.getGid(), me.GetGroupIDList()[0]);

    VornUserInfo root = new VornUserInfo("root", true, -7, null);
    assertEquals(0, VornClient.GetUserInfo(root));
    assertEquals(0, root.GetUserID());
    assertEquals(0, root.GetGroupIDList()[0]);

    // A name that does not resolve leaves the object as it was.
    VornUserInfo nobody = new VornUserInfo("no-such-user-vorn", true, -7, new int[] {5});
    assertNotEquals(0, VornClient.GetUserInfo(nobody));
    assertEquals(-7, nobody.GetUserID());
    assertArrayEquals(new int[] {5}, nobody.GetGroupIDList());
  }

  /** A user-info object of another shape than the natives cached first. */
  static final class Shapeless {
    public String userName = "root";
  }

  @Test
  @Order(5)
  void getUserInfoRefusesObjectsWithoutItsMembers() {
    assertEquals(-1, VornClient.GetUserInfo(null));
    assertEquals(-1, VornClient.GetUserInfo(new Object()));
    assertEquals(-1, VornClient.GetUserInfo(new Shapeless()));
    assertEquals(-1, VornClient.GetUserInfo("a string"));
    VornUserInfo noName = new VornUserInfo(null, true, -7, null);
    assertEquals(-1, VornClient.GetUserInfo(noName));
    assertEquals(-7, noName.GetUserID());
    // The cached members still serve the proper class afterwards.
    VornUserInfo me = new VornUserInfo("x", false, -7, null);
    assertEquals(0, VornClient.GetUserInfo(me));
    assertEquals((int) SELF.getUid(), me.GetUserID());
  }

  @Test
  @Order(6)
  void configuredUserIsSetOnce() {
    assertEquals(0, VornClient.initSpoofedUser("vornspoof", 4321, "vornspoofg", 4321));
    InitUser u = new InitUser();
    assertEquals(0, init(u, 1));
    assertEquals("vornspoof", u.username);
    // Neither a second configuration nor one after the clean-up takes.
    assertEquals(0, VornClient.initSpoofedUser("other", 99, "other", 99));
    VornClient.cleanup();
    assertEquals(0, VornClient.initSpoofedUser("again", 98, "again", 98));
  }
}
