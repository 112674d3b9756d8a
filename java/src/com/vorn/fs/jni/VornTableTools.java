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

  // --- Puts and deletes.

  /**
   * Buffers the rows in the table's put buffers: one by one, or with {@code rowMut} all under
   * the key of the first as one row mutation. With {@code flush} the buffers that took rows are
   * flushed, and with {@code block} too the call waits for those flushes. Rows without cells are
   * left out unless their type is sent empty. Returns 0 or an error code: 22 for a bad handle or
   * row, 7 for a row mutation too large, 5 after a failed background flush of rows put through
   * this handle (another handle's failures are that handle's).
   */
  public static native int PutOrDeleteRPC(
      long client, long table, VornPut[] puts, boolean block, boolean flush, boolean rowMut);

  /**
   * Flushes the put buffers holding rows put through this handle and waits for them; returns 0 or
   * the first error of those rows (the pending error of an earlier background flush of them, if
   * there is one). Rows other handles of the table put, and their failures, are left to them.
   */
  public static native int FlushPuts(long client, long table);

  // --- Gets and the table's schema.

  /**
   * Reads the rows of {@code gets} (VornGet objects) into their results; with {@code
   * shouldFlush}, the puts buffered for each key are sent first. The first get's {@code
   * arenaAddr} names the memory the results point into, whatever the outcome: give it back with
   * {@link #FreeArena}. A row that does not exist leaves its result as it was. 0, or an error
   * code: negative for a bad argument or a reply's row, positive from the table service or the
   * transport.
   */
  public static native int GetRPC(long client, long table, Object[] gets, boolean shouldFlush);

  /** Frees the arena of a get (0: nothing). 0, or -22 for a bad table or arena. */
  public static native int FreeArena(long client, long table, long arena);

  /** The table's serialized family listing when it is newer than {@code version}, else null. */
  public static native byte[] GetSchema(long client, long table, long version);

  /** The name of a family id, or null with the error (2: no such family) in {@code err}. */
  public static native String GetColumnFamilyName(
      long client, long table, int id, ErrorHolder err);

  /** The id of a family name, or 0 with the error (2: no such family) in {@code err}. */
  public static native int GetColumnFamilyId(
      long client, long table, String name, ErrorHolder err);

  // --- Scanners: a row range read in batches, rows handed out over the scanner's buffers.

  /**
   * A scanner of {@code scan} (a {@link VornScan}) over [startRow, stopRow); its first batch is
   * fetched. Returns its handle, or 0 on failure (a bad table handle, a pending background-flush
   * error, a null scan object or start or stop row, a filter that does not parse, a failed fetch),
   * with the failure's code in the scan object's {@code status} when it has that field.
   */
  public static native long GetScanner(long client, long table, Object scan);

  /**
   * Up to {@code rows} next rows into {@code results[0..n)}, never more than the array holds;
   * the objects from n on are left as they were (at the end of the range n is 0). Each row's
   * {@code bbuf} stays valid until the scanner frees its buffer: on {@link #ScannerClearOldBuffer}
   * after a later call, or on {@link #ScannerClose}. Returns 0, -22 for a bad handle or a null
   * result object, -5 for a pending background-flush error, or the scanner's negative error
   * (-27: the table service refused a row as larger than a reply; the next call asks for it
   * again, so a caller that gets it every time leaves the scan with {@link #ScannerClose}). A
   * scanner closed by another thread while the call runs, or its table or client closed then
   * ({@code closeFile}, {@code CloseClient}, which free it once the call has left), gives -22 and
   * no row: the results it filled lose their {@code bbuf} again.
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

  // --- Single-row changes: increment, check-and-put and append. Each goes straight to the
  // table service, past the put buffers; with shouldFlush the puts buffered for the row are sent
  // first, and one that fails to go stops an increment or an append. 0, or -22 for a bad handle
  // or object, -5 when the table's put flush failed, else the table service's code.

  /**
   * Adds {@code incr.deltas} to the counters its row constraint names (families and columns, no
   * versions) and stores their new values in {@code incr.newValues} and the change's timestamp
   * in {@code incr.timestamp}. {@code incr} is a {@link VornIncrement} or any object with its
   * fields.
   */
  public static native int IncrementRPC(long client, long table, Object incr, boolean shouldFlush);

  /**
   * Applies {@code put} (a put or delete row, or a timestamp-only row) to row {@code key} only when
   * its cell (family {@code familyId} when {@code hasFamily}, {@code qualifier}) holds {@code
   * value}, or has no value when {@code value} is null. Sets {@code put.status} to 1 when the put
   * ran and leaves it as it was otherwise. A failed flush of buffered puts does not stop it.
   */
  public static native int CheckAndPutOrDeleteRPC(
      long client,
      long table,
      byte[] key,
      boolean hasFamily,
      int familyId,
      byte[] qualifier,
      byte[] value,
      VornPut put,
      boolean shouldFlush);

  /**
   * Appends the value of each cell of {@code put} (type {@link
   * VornConstants.PutConstants#TYPE_PUT_ROW}) to its column. With {@code returnResults} the
   * resulting values go to the cells' {@code value} fields and the timestamp to {@code
   * rowTimeStamp}. A cell that cannot be read gives 22.
   */
  public static native int AppendRPC(
      long client, long table, VornPut put, boolean returnResults, boolean shouldFlush);

  // --- Bulk loads. A loader loads rows given in ascending key order straight into the table's
  // tablets; a table with the bulk-load attribute gets a full load, any other an incremental one.
  // A loader is its client's, used with any open of its table by that client; closing the client
  // finishes and frees the loaders it left open.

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
}
