package com.vorn.fs.jni;

/**
 * The natives of table data: puts and deletes, gets, scans, single-row changes and bulk loads.
 * Every native takes the client handle and a table handle that {@code VornClient.opentable}
 * gave that client. Table handles, scanners, arenas and bulk loaders are checked: a handle that
 * was never handed out or is already closed fails with the native's handle error.
 */
public final class VornTableTools {
  static {
    NativeLibrary.load();
  }

  private VornTableTools() {}
}
