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

  // ---- Scanners: a row range read in batches, rows handed out over the scanner's buffers.

  /**
   * A scanner of {@code scan} (a {@link VornScan}) over [startRow, stopRow); its first batch is
   * fetched. Returns its handle, or 0 on failure (a bad table handle, a pending background-flush
   * error, a null scan object or start or stop row, a filter that does not parse, a failed fetch).
   */
  public static native long GetScanner(long client, long table, Object scan);

  /**
   * Up to {@code rows} next rows into {@code results[0..n)}, never more than the array holds;
   * the objects from n on are left as they were (at the end of the range n is 0). Each row's
   * {@code bbuf} stays valid until the scanner frees its buffer: on {@link #ScannerClearOldBuffer}
   * after a later call, or on {@link #ScannerClose}. Returns 0, -22 for a bad handle or a null
   * result object, -5 for a pending background-flush error, or the scanner's negative error
   * (-27: a row larger than a reply; the next call tries it again).
   */
  public static native int ScanNext(
      long client, long table, long scanner, int rows, VornResult[] results);

  /** Frees the reply buffer the rows before the last call point into. 0, -22 or -5. */
  public static native int ScannerClearOldBuffer(long client, long table, long scanner);

  /**
   * Closes the scanner and frees its buffers. 0; -22 for a handle that is not an open scanner of
   * the table; -5 for a pending background-flush error, which leaves it open.
   */
  public static native int ScannerClose(long client, long table, long scanner);
}
