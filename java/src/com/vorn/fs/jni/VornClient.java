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

  // --- Table administration. Path natives act as {@code user} (may be null) and report
  // failures (positive codes, the trail path for 136) to {@code err}; the fid natives name a
  // tablet by its fid text "cid.cinum.uniq". Replies come as serialized messages.

  /** The table handle of {@code path}, 0 on failure. */
  public static native long opentable(long client, String path, ErrorHolder err, Object user);

  /**
   * Creates the table {@code path} for {@code userName} (null: the calling user), divided at
   * {@code splitKeys} when they are given (strictly rising). With {@code wantServer}, "host:port"
   * of the master of the new table's container, else null.
   */
  public static native String createtable(
      long client,
      String path,
      String userName,
      byte[] tableAttr,
      byte[] tableAces,
      int mode,
      byte[][] splitKeys,
      boolean wantServer,
      ErrorHolder err,
      Object user);

  /** Up to 50 tablets from the one holding {@code startKey}: a TabletLookupResponse. */
  public static native byte[] gettablets(
      long client, String path, byte[] startKey, ErrorHolder err, Object user);

  public static native void createcolumnfamily(
      long client, String path, String family, byte[] familyAttr, ErrorHolder err, Object user);

  public static native void modifycolumnfamily(
      long client, String path, String family, byte[] familyAttr, ErrorHolder err, Object user);

  public static native void deletecolumnfamily(
      long client, String path, String family, ErrorHolder err, Object user);

  /** The families: a ColumnFamilyScanResponse, from the server or the cached copy. */
  public static native byte[] listcolumnfamily(
      long client, String path, boolean fromServer, ErrorHolder err, Object user);

  /** Changes the attributes, then tells every tablet of the new schema version. */
  public static native void modifytableattr(
      long client, String path, byte[] tableAttr, byte[] tableAces, ErrorHolder err, Object user);

  /** The whole schema: a GetTableSchemaResponse. */
  public static native byte[] gettableattr(long client, String path, ErrorHolder err, Object user);

  public static native void splittableregion(
      long client, String tabletFid, boolean ignoreTooSmall, ErrorHolder err);

  public static native void packtableregion(
      long client, String tabletFid, int compactionType, ErrorHolder err);

  public static native void mergetableregion(long client, String tabletFid, ErrorHolder err);

  /** A TabletStatResponse, or null. */
  public static native byte[] tabletstat(long client, String tabletFid, ErrorHolder err);
}
