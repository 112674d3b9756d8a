package com.vorn.fs.jni;

/**
 * A user the natives act as: when {@link #IsImpersonatedUser} is true, the calling thread's
 * requests run as {@link #GetUserID} with {@link #GetGroupIDList} on clients that may act for
 * others. {@link VornClient#GetUserInfo} fills the uid and groups from {@code userName}.
 */
public class VornUserInfo {
  public String userName;
  private final boolean impersonated;
  private int uid;
  private int[] gids;

  public VornUserInfo(String userName, boolean impersonated, int uid, int[] gids) {
    this.userName = userName;
    this.impersonated = impersonated;
    this.uid = uid;
    this.gids = gids;
  }

  public boolean IsImpersonatedUser() {
    return impersonated;
  }

  public int GetUserID() {
    return uid;
  }

  public int[] GetGroupIDList() {
    return gids;
  }

  public void SetUserID(int uid) {
    this.uid = uid;
  }

  public void SetGroupIDList(int[] gids) {
    this.gids = gids;
  }
}
