package com.vorn.security;

import com.vorn.fs.jni.NativeLibrary;

/**
 * The security layer for Java: keys, tickets, encryption, key-file text, cluster options and the
 * user blacklist. Natives that return a byte array report failure through a {@link MutableErr}
 * and return null; natives that return an int return the error code. Tickets and keys cross as
 * serialised messages (TicketAndKey, Ticket) or raw key bytes.
 */
public final class JNISecurity {
  static {
    NativeLibrary.load();
  }

  private JNISecurity() {}

  /** The error holder of the natives that return byte arrays. */
  public static final class MutableErr {
    private int value;

    /** Called by the natives with their error code. */
    public void SetValue(int v) {
      value = v;
    }

    public int getValue() {
      return value;
    }
  }

  public static native int Initialize();

  public static native boolean IsSecurityEnabled(String cluster);

  public static native long GenerateRandomNumber();

  public static native void GenerateRandomBlock(byte[] buffer);

  public static native byte[] Encrypt(byte[] key, byte[] data, MutableErr err);

  public static native byte[] Decrypt(byte[] key, byte[] data, MutableErr err);

  public static native int SetKeyFileInternal(int keyType, String path);

  public static native int SetKeyInternal(int keyType, byte[] key);

  public static native byte[] GetKeyInternal(int keyType, MutableErr err);

  public static native byte[] GenerateTicketAndKeyInternal(
      int keyType,
      String userName,
      int uid,
      int[] gids,
      long expiryTime,
      long maxRenewalDuration,
      boolean blacklistable,
      MutableErr err);

  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(
      int keyType,
      byte[] serverKey,
      String userName,
      int uid,
      int[] gids,
      long expiryTime,
      long maxRenewalDuration,
      boolean blacklistable,
      MutableErr err);

  public static native byte[] RenewTicketAndKeyInternal(
      int keyType, byte[] ticketAndKey, long newExpiryTime, MutableErr err);

  public static native byte[] DecryptTicketInternal(byte[] ticket, MutableErr err);

  public static native byte[] EncodeDataForWritingToKeyFile(byte[] data, MutableErr err);

  public static native byte[] DecodeDataFromKeyFile(byte[] text, MutableErr err);

  public static native int SetTicketAndKeyFileInternal(String path);

  public static native int SetTicketAndKeyInternal(int keyType, String cluster, byte[] ticketAndKey);

  public static native byte[] GetTicketAndKeyForClusterInternal(
      int keyType, String cluster, MutableErr err);

  public static native byte[] GetHash(int hashType, byte[] data);

  public static native String GetUserTicketAndKeyFileLocation();

  public static native boolean IsKerberosEnabled(String cluster);

  public static native boolean IsReplayDetectionDisabled(String cluster);

  public static native int GetCldbHttpsPort(String cluster);

  public static native String GetCldbPrincipal(String cluster);

  public static native boolean IsParsingDone();

  public static native void SetParsingDone();

  public static native int SetClusterOption(String cluster, String option, String value);

  public static native String GetClusterOption(String cluster, String option);

  public static native int PopulateServerKeyAndTicket(long[] bindings, String cluster);

  public static native void BlacklistAndCloseConnections(
      int[] uids, long[] blacklistTimes, boolean replace);

  public static native void RemoveFromBlacklist(int[] uids);
}
