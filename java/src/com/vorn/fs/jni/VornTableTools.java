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

  // --- Puts and deletes ---

  /**
   * Buffers the rows in the table's put buffers: one by one, or with {@code rowMut} all under
   * the key of the first as one row mutation. With {@code flush} the buffers that took rows are
   * flushed, and with {@code block} too the call waits for those flushes. Rows without cells are
   * left out unless their type is sent empty. Returns 0 or an error code: 22 for a bad handle or
   * row, 7 for a row mutation too large, 5 after a failed background flush of the table.
   */
  public static native int PutOrDeleteRPC(
      long client, long table, VornPut[] puts, boolean block, boolean flush, boolean rowMut);

  /**
   * Flushes every put buffer of the table and waits for them; returns 0 or the first error (the
   * pending error of an earlier background flush, if there is one).
   */
  public static native int FlushPuts(long client, long table);

  // --- Bulk loads. A loader loads rows given in ascending key order straight into the table's
  // tablets; a table with the bulk-load attribute gets a full load, any other an incremental one.

  /** A started bulk loader of the table, 0 on failure. */
  public static native long GetBulkLoader(long client, long table);

  /**
   * Appends the rows, in ascending key order, stopping at the first that fails: 0; 22 for a bad
   * handle, an empty array, a null row or a row a bulk load cannot take (asynchronous or
   * timestamp-only, cells beyond {@code rowTotalBytes}); 7 for a row estimated above 2 GiB; or the
   * loader's error. Rows before a failed one stay appended.
   */
  public static native int BulkLoaderAppend(long client, long table, long loader, VornPut[] puts);

  /**
   * Finishes the load and frees the loader: the load's result (0, or a positive error code). -22
   * for a bad table or loader handle; the loader is then kept.
   */
  public static native int BulkLoaderClose(long client, long table, long loader);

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
