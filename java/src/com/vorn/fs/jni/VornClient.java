package com.vorn.fs.jni;

/**
 * The natives of the Java file-system client. A client handle (a long) comes from {@link
 * #OpenClient} and goes first to every native that works on a cluster, until {@link
 * #CloseClient}. Natives report failures through their return value or an {@link ErrorHolder};
 * a {@link VornUserInfo} (may be null) decides as whom the calling thread acts.
 *
 * <p>Close every client with {@link #CloseClient} before the JVM exits: nothing is flushed at
 * the JVM's exit, so what its files and tables still buffer (writes not yet flushed, puts not
 * yet sent) is lost without a word. Closing the client first sends it.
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

  /**
   * Closes a client (0 and handles that are not open clients are ignored). Its requests stop
   * retrying: those in progress, of other threads too, are tried once more after a failure (a
   * single lost reply loses nothing) and then end with an error. The files it still has open are
   * closed all at once, their buffered bytes written, and the close waits at most one RPC try's
   * time-out plus 5 s for them (104 s with the default RPC time-out of 300 s; 305 s once a bulk
   * load has started in the process, which sets a try's time-out to 300 s); how many files' bytes
   * could not be written by then is one ERROR trace line. To learn each file's result, close
   * the files before the client. The bulk loads it left open finish within the same wait, each
   * once the appends in them have returned; a load not finished by then goes on by itself and its
   * result is one trace line. Its tables are closed and their buffered puts sent, and later calls
   * on the handle are refused. An {@link OutOfMemoryError} from the close means it closed nothing:
   * the client is whole, for another close.
   *
   * <p>Called from inside a {@link VornPut#done()} of one of this client's tables, the close is
   * refused, as it would wait for the flush that runs that very completion: nothing is closed, one
   * line is traced, and the caller cannot tell, as nothing is returned. Close the client from
   * another thread once the completion has returned (hand the close to an executor, say).
   */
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

  // --- File data (open files: handles from create, open, the fid opens or a read by fid).

  /**
   * Reads the valid parts of the pages (up to the first null page), consecutive whole pages
   * gathered into one request of at most 64 pages. With {@code fileptr} 0 the file is the one
   * {@code pfid} names (or its entry {@code name}), opened by the read and handed back in the
   * holder's "fileptr". Returns the bytes read, -(bytes + 1) when the end of the file was reached,
   * 0 for no pages or a fid text that does not parse, or 2147483647 on failure (also for a handle
   * that is not an open regular file, or a page whose range lies outside its buffer).
   */
  public static native int readRPC(
      long client,
      long fileptr,
      Page[] pages,
      long readTill,
      Object chunkHint,
      String pfid,
      long[] serverAddrs,
      String name,
      Object holder,
      Object inodeAttrs);

  /**
   * Writes the valid parts of the pages through the write buffers, whole consecutive pages
   * gathered 16 to a call. Returns the file's sticky write error (0 when all is well), a negative
   * code of a failed write, -22 for a handle that is not an open regular file, no pages or a page
   * whose range lies outside its buffer, or the code of applying {@code userInfo}.
   */
  public static native int writeRPC(
      long client, long fileptr, Page[] pages, long flushOffset, boolean flush, Object userInfo);

  /** Writes out the buffered writes below offset (0: all) and waits: the sticky write error. */
  public static native int flushJniBuffers(long client, long fileptr, long offset);

  /** Passes "don't need" (advice 0) for a range to the servers; other advice is ignored. */
  public static native int adviseFile(long client, long fileptr, int advice, long offset, long length);

  /** Refreshes an InodeAttributes object from the open file: its size, or -1. */
  public static native long getAttrs(long client, long fileptr, Object inodeAttrs);

  /**
   * Flushes, waits and closes: 0, the first background write error (negative), or -22. For a
   * table: the rows put through this handle, and their failures only.
   */
  public static native int closeFile(long client, long fileptr);

  /**
   * The pieces of [start, start + length) of a file (the first 64 KiB apart when usePrimary is
   * set, then chunk by chunk) with the servers of each; null when the range starts at or past the
   * end of the file, or on failure (the code in the holder).
   */
  public static native JNIBlockLocation[] getBlockInfo(
      long client,
      String path,
      long start,
      long length,
      boolean usePrimary,
      boolean wantBlockCounts,
      Object holder);

  // --- Files and directories by fid ("cid.cinum.uniq"); server addresses as for OpenClient.

  /** Opens the file of a fid without asking a server; null on failure. */
  public static native InodeAttributes openFidWithParams(
      long client,
      String fid,
      long[] serverAddrs,
      long chunkSize,
      long fileSize,
      Object holder,
      Object userInfo);

  /** Opens the regular file {@code name} of a directory; null on failure (the code in the holder). */
  public static native InodeAttributes openFid(
      long client, String parentFid, String name, long[] serverAddrs, Object holder, Object userInfo);

  /**
   * Creates the directories of a relative path below a directory (existing ones are used) and the
   * file its last component names: the new file's handle, or 0 (also, without an error, for a path
   * ending in '/'). Flags 0x40 and 0x80 say that the compression and the chunk size are given.
   */
  public static native long createFid(
      long client,
      String parentFid,
      String path,
      int flags,
      int mode,
      long chunkSize,
      Object holder,
      Object userInfo);

  /** Creates every directory of a relative path: the last one's fid text, or null. */
  public static native String mkdirsFid(
      long client,
      String parentFid,
      String path,
      int flags,
      int mode,
      boolean compress,
      long chunkSize,
      Object holder,
      Object userInfo);

  /**
   * Removes directory {@code name} of a directory with everything below it, or with a null name
   * everything inside it: 0 or the error code.
   */
  public static native int removeFid(
      long client, String parentFid, String name, Object holder, Object userInfo);

  /** The server address values of a container's servers; null when none is known. */
  public static native long[] getFidServers(long client, int cid);

  /** "host:port" of a container's master; null when it cannot be had. */
  public static native String getServerForCid(long client, int cid, Object holder);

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

  /**
   * The serialised KvList of the entries from start to end (null or empty: open), at most max (0:
   * all). Null on failure, with the code in the holder: 7 (E2BIG) when the entries would pass the
   * 64 MiB message limit (the scan stops there; ask for fewer with max or scan in batches with
   * {@link #scankvgivenfid}).
   */
  public static native byte[] scanKV(
      long client, String path, byte[] startKey, byte[] endKey, int max, Object holder);

  /** The serialised KvstoreLookupResponse of the key in the table at path, or null. */
  public static native byte[] lookupkv(long client, String path, byte[] key, Object holder);

  /** One batch: the serialised KvstoreScanResponse, whose next key continues the scan; or null. */
  public static native byte[] scankvgivenfid(
      long client, byte[] fid, byte[] startKey, byte[] endKey, Object holder);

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
