package com.vorn.kvstore;

import com.vorn.fs.jni.NativeLibrary;

/**
 * A client of key-value store files bound to one file server and one container, without a CLDB:
 * {@link #OpenClient} to the local server's fixed endpoint (container 1 at 127.0.0.1:5660),
 * {@link #OpenClientWithCid} to any. Fids travel as serialised FidMsg messages. Handles are
 * valid from their open to {@link #CloseClient}; an unknown handle fails the call (0, null or an
 * error code).
 */
public final class KvStoreClient {
  static {
    NativeLibrary.load();
  }

  private KvStoreClient() {}

  /** A client of the local fixed endpoint, or 0. */
  public static native long OpenClient(String cluster);

  /** A client of container cid at host (dotted IPv4 text) and port, or 0. */
  public static native long OpenClientWithCid(String cluster, int cid, String host, int port);

  public static native void CloseClient(long client);

  /** Keeps (or no longer keeps) the container's cached location from expiring. */
  public static native void setNoDelete(long client, int cid, boolean noDelete);

  /** Creates a key-value store file, and the missing directories above it. 0 or an error code. */
  public static native int create(long client, String path, int mode, int keyType);

  /** The serialised FidMsg of the path, or null. */
  public static native byte[] lookup(long client, String path);

  /** The key type of the file with the serialised fid, or 0. */
  public static native int gettype(long client, byte[] fid);

  /** Removes a key-value store file (nothing else). 0 or an error code. */
  public static native int remove(long client, String path);
}
