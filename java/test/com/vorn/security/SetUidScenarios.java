package com.vorn.security;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

/**
 * Run by {@link UnixUserGroupHelperTest} in a JVM of its own: the uid change is real and cannot be
 * undone by an unprivileged process.
 */
class SetUidScenarios {
  @Test
  void setUidChangesTheAccountOrIsRefused() throws Exception {
    String self = HostTools.run("id", "-un");
    if (self.equals("root")) {
      String target = HostTools.getent("passwd", "nobody") != null ? "nobody" : null;
      org.junit.jupiter.api.Assumptions.assumeTrue(target != null, "the host has no user nobody");
      UnixUserGroupHelper.setUID(target);
      assertEquals(target, UnixUserGroupHelper.getLoggedinUsername());
      assertEquals(HostTools.getent("passwd", target)[2], HostTools.run("sh", "-c", "id -u"));
    } else {
      // An unprivileged process may keep its own uid but not take root's.
      UnixUserGroupHelper.setUID(self);
      assertEquals(self, UnixUserGroupHelper.getLoggedinUsername());
    }
    // Whoever we are now, we cannot become root again.
    SecurityException e = assertThrows(SecurityException.class, () -> UnixUserGroupHelper.setUID("root"));
    assertEquals("Cannot setuid for the process", e.getMessage());
  }
}
