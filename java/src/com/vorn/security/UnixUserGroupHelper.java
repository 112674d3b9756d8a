package com.vorn.security;

import com.vorn.fs.jni.NativeLibrary;

/**
 * The host's user and group database for the process, and a change of the process's uid. Each
 * native throws {@link SecurityException} with a fixed message when the name or id is unknown or
 * the operation is refused.
 */
public final class UnixUserGroupHelper {
  static {
    NativeLibrary.load();
  }

  private UnixUserGroupHelper() {}

  public static native int getUserId(String user);

  /** The ids of the user's groups, the primary group among them. */
  public static native int[] getGroups(String user);

  public static native int getGroupId(String group);

  public static native String getUsername(int uid);

  public static native String getGroupname(int gid);

  /** Makes the process run as the user from now on (it really changes the process's uid). */
  public static native void setUID(String user);

  /** The name of the account the process runs as. */
  public static native String getLoggedinUsername();
}
