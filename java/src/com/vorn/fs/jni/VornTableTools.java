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
}
