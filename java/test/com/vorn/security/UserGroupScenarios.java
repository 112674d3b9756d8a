package com.vorn.security;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** Run by {@link UnixUserGroupHelperTest} in a JVM of its own. */
class UserGroupScenarios {
  @Test
  void usersAsIdAndGetentSeeThem() throws Exception {
    List<String[]> users = HostTools.entries("passwd", 20);
    for (String[] pw : users) {
      String name = pw[0];
      int uid = Integer.parseInt(pw[2]);
      assertEquals(uid, UnixUserGroupHelper.getUserId(name), name);
      assertEquals(HostTools.getent("passwd", pw[2])[0], UnixUserGroupHelper.getUsername(uid), name);
      int[] want =
          Arrays.stream(HostTools.run("id", "-G", name).split(" ")).mapToInt(Integer::parseInt).sorted().toArray();
      int[] got = UnixUserGroupHelper.getGroups(name);
      Arrays.sort(got);
      assertArrayEquals(want, got, name);
    }
    assertEquals(HostTools.run("id", "-un"), UnixUserGroupHelper.getLoggedinUsername());
  }

  @Test
  void groupsAsGetentSeesThem() throws Exception {
    for (String[] gr : HostTools.entries("group", 30)) {
      int gid = Integer.parseInt(gr[2]);
      assertEquals(gid, UnixUserGroupHelper.getGroupId(gr[0]), gr[0]);
      assertEquals(HostTools.getent("group", gr[2])[0], UnixUserGroupHelper.getGroupname(gid), gr[0]);
    }
  }

  @Test
  void unknownAndMissingNamesThrow() throws Exception {
    String nobody = "no-such-user-vorn";
    int unusedId = 2000000017;
    assertEquals(null, HostTools.getent("passwd", nobody), "the host must not know " + nobody);
    assertEquals(null, HostTools.getent("passwd", Integer.toString(unusedId)));
    assertEquals(null, HostTools.getent("group", Integer.toString(unusedId)));
    Object[][] cases = {
      {"Unknown username", (Executable) () -> UnixUserGroupHelper.getUserId(nobody)},
      {"Unknown username", (Executable) () -> UnixUserGroupHelper.getGroups(nobody)},
      {"Unknown username", (Executable) () -> UnixUserGroupHelper.setUID(nobody)},
      {"Unknown groupname", (Executable) () -> UnixUserGroupHelper.getGroupId(nobody)},
      {"Unknown uid", (Executable) () -> UnixUserGroupHelper.getUsername(unusedId)},
      {"Unknown gid", (Executable) () -> UnixUserGroupHelper.getGroupname(unusedId)},
      {"Missing username", (Executable) () -> UnixUserGroupHelper.getUserId(null)},
      {"Missing username", (Executable) () -> UnixUserGroupHelper.getGroups(null)},
      {"Missing username", (Executable) () -> UnixUserGroupHelper.setUID(null)},
      {"Missing groupname", (Executable) () -> UnixUserGroupHelper.getGroupId(null)},
    };
    for (Object[] c : cases) {
      SecurityException e = assertThrows(SecurityException.class, (Executable) c[1]);
      assertEquals(c[0], e.getMessage());
    }
  }
}
