package com.vorn.fs.jni;

/**
 * The natives of the Java file-system client. A client handle (a long) comes from {@link
 * #OpenClient} and goes first to every native that works on a cluster, until {@link
 * #CloseClient}. Natives report failures through their return value or an {@link ErrorHolder};
 * a {@link VornUserInfo} (may be null) decides as whom the calling thread acts.
 */
public final class VornClient {
  static {
    NativeLibrary.load();
  }

  private VornClient() {}

  // --- Library start and process configuration.

  /**
   * Starts and configures the library once per process (later calls change no configuration)
   * and caches the classes the natives build. Values of 0 keep the defaults. {@code userObj}, when
   * given, has its {@code username} field set to the process user's name. Returns 0, 1 when a
   * result class is missing, or the start's error.
   */
  public static native int init(
      int pages,
      String traceLevel,
      boolean remoteOnly,
      boolean aggregateWrites,
      int threads,
      Object userObj,
      int rpcTimeoutSecs,
      int putBufferMB,
      int flushIntervalSecs,
      int putBufferBytes,
      int slowOpsThresholdMs,
      int bulkLoaderQueueMB,
      int bulkLoaderFlags);

  // --- Clients and users.

  /** Configures the process user once per process (null names: "root"); 0. */
  public static native int initSpoofedUser(String userName, int uid, String groupName, int gid);

  /** Frees the configured user's names; the user cannot be configured again. */
  public static native void cleanup();

  /**
   * A client of the cluster whose CLDBs are {@code cldbs} (IPv4 address in host order {@code <<
   * 32 | port}); 0 when it cannot be made. {@code clientObj} is kept until {@link #CloseClient}
   * and stands in position 11 of the file statuses when it is a String.
   */
  public static native long OpenClient(
      String clusterName, long[] cldbs, Object clientObj, boolean disableNameCache);

  /** Closes a client (0 and handles that are not open clients are ignored). */
  public static native void CloseClient(long client);

  /** Fills the uid and groups the object's user stands for; 0, -1 or an error code. */
  public static native int GetUserInfo(Object userInfo);
}
