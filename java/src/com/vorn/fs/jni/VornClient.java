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

  // --- Namespace changes by path. Paths are absolute paths of the client's cluster.

  /**
   * Makes directory {@code path} (and its missing parents with {@code createParents}). Returns 0
   * or the error code, which also goes to the holder; with {@code returnFid} the holder's {@code
   * fid} gets the directory's fid text.
   */
  public static native int mkdirs(
      long client,
      String path,
      int mask,
      int mode,
      boolean compress,
      long chunkSize,
      ErrorHolder holder,
      boolean returnFid,
      boolean createParents,
      VornUserInfo userInfo);

  /**
   * Creates file {@code path} (its missing parents too with {@code createParents}) and returns its
   * open-file handle, 0 on failure. An existing regular file is handed out with {@code reuse}, or
   * cut to size 0 with {@code truncate}; the holder's {@code error} is then 17 beside the handle.
   * {@code bufferSize} is not used.
   */
  public static native long create(
      long client,
      String path,
      int mask,
      int mode,
      int bufferSize,
      boolean reuse,
      boolean truncate,
      short replication,
      long chunkSize,
      boolean createParents,
      ErrorHolder holder,
      VornUserInfo userInfo);

  /**
   * Opens the file {@code path} (a final link is followed) for reading, or writing when {@code
   * write} is not 0; null on failure. Its {@code filePtr} is the open-file handle.
   */
  public static native InodeAttributes open(
      long client, String path, int write, ErrorHolder holder, VornUserInfo userInfo);

  /** Removes a file, a link or an empty directory (any directory with {@code recursive}). */
  public static native int remove(
      long client, String path, boolean recursive, ErrorHolder holder, VornUserInfo userInfo);

  /** Renames {@code src} to {@code dst}, or into {@code dst} when that is a directory. */
  public static native int rename(
      long client, String src, String dst, ErrorHolder holder, VornUserInfo userInfo);

  /** Makes a symbolic link at {@code link} to {@code target}; failures go to the holder. */
  public static native void createSymlink(
      long client,
      String target,
      String link,
      boolean createParents,
      int mask,
      int mode,
      long chunkSize,
      ErrorHolder holder,
      VornUserInfo userInfo);

  // --- Attributes and listings.

  /**
   * The status of {@code path} (a final link itself, with its target); null on failure. With
   * {@code qualify} the path carries the cluster's prefix; {@code alternate} stands in position
   * 11 when not empty.
   */
  public static native JNIFileStatus getattr(
      long client,
      String path,
      boolean qualify,
      String alternate,
      ErrorHolder holder,
      VornUserInfo userInfo);

  /**
   * Changes what {@code mask} selects (0x1 owner, 0x2 group, 0x4 mtime, 0x8 atime, 0x10 mode,
   * 0x40 compress, 0x80 chunk size, 0x100 truncate, 0x200 compression, 0x1000 wire encryption).
   * With 0x400 the path is a fid text. Times in milliseconds; mode -1: none. Returns 0 or the
   * error code.
   */
  public static native int setattr(
      long client,
      String path,
      int mask,
      String owner,
      String group,
      long mtimeMs,
      long atimeMs,
      int mode,
      short replication,
      boolean compress,
      String compression,
      long chunkSize,
      boolean wireEncrypt,
      ErrorHolder holder,
      VornUserInfo userInfo);

  /**
   * The entries of a directory (or of "/.vorn::fid::c.i.u"), one status each in the server's
   * order; null on failure.
   */
  public static native JNIFileStatus[] readdirplus(
      long client,
      String path,
      boolean volLinkDetails,
      boolean qualify,
      boolean requestFlag,
      String alternate,
      ErrorHolder holder,
      VornUserInfo userInfo);

  /** The target of the symbolic link {@code path}; null on failure. */
  public static native String readlink(long client, String path, ErrorHolder holder);

  // --- Volumes, snapshots and the cluster.

  public static native int createVolLink(
      long client, String volumeName, String linkPath, boolean writeable, boolean linkFlag, Object userInfo);

  public static native int deleteVolLink(long client, String linkPath, Object userInfo);

  public static native int mountVolume(
      long client, String volumeName, String mountPath, String userName, Object userInfo, int mode);

  /** The fid (cid, cinum, uniq) is that of the directory holding the mount point. */
  public static native int unmountVolume(
      long client, String volumeName, String mountPath, String userName, int cid, int cinum, int uniq,
      Object userInfo);

  /** The full path of the object with the fid, across volume mount points; null when none. */
  public static native String getPathFromFid(
      long client, String userName, int cid, int cinum, int uniq, Object userInfo);

  public static native int createSnapshot(
      long client, String volumeName, int volumeId, int rootCid, String snapshotName, boolean flag,
      String userName, Object userInfo);

  /** The serialised ContainerLookupResponse of the containers, or null. */
  public static native byte[] getContainerInfo(long client, int[] cids, Object holder, Object userInfo);

  /** The coordination service's connect string: asked anew unless useStored; null when none. */
  public static native String getZkConnectString(long client, boolean useStored);

  /** The cluster's capacity and use, or null when they cannot be had. */
  public static native JNIFsStatus getStatus(long client);

  // --- Key-value store files of the cluster.

  /** The serialised KvList of the entries from start to end (null or empty: open), at most max (0: all). */
  public static native byte[] scanKV(
      long client, String path, byte[] startKey, byte[] endKey, int max, Object holder);

  /** The serialised KvstoreLookupResponse of the key in the table at path, or null. */
  public static native byte[] lookupkv(long client, String path, byte[] key, Object holder);

  /** One batch: the serialised KvstoreScanResponse, whose next key continues the scan; or null. */
  public static native byte[] scankvgivenfid(
      long client, byte[] fid, byte[] startKey, byte[] endKey, Object holder);
}
