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
}
