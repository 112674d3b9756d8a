package com.vorn.fs.jni;

/** A scan of a row range, for {@link VornTableTools#GetScanner}. */
public class VornScan {
  /** What to read of each row. */
  public VornRowConstraint rowConstraint;
  /** Kept for callers; the library does not read it. */
  public int batch;
  /** Kept for callers; the library does not read it. */
  public int caching;
  /** The row the scan stops before (empty: the end of the table). */
  public byte[] stopRow = new byte[0];
  /** A serialized filter message, or null. */
  public byte[] filter;
  /** Flush the table's buffered puts before every fetch. */
  public boolean shouldFlush;
  /** The first row of the scan (empty: the start of the table). */
  public byte[] startRow = new byte[0];
  /**
   * Written by {@link VornTableTools#GetScanner}: 0 when it made a scanner, else why not (22 a bad
   * handle or scan, 5 a pending background-flush error, 12 no memory, or the table service's
   * code: 27 a first row no reply could hold, 130 bulk-load mode, ...). Not one of the fields the
   * natives need: an object without it still scans.
   */
  public int status;
}
