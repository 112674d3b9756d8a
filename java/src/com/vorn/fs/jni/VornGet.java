package com.vorn.fs.jni;

/** One row to read with {@link VornTableTools#GetRPC}: its key, what to read, and the result. */
public class VornGet {
  /** What to read of the row. */
  public VornRowConstraint rowConstraint;
  /** Filled with the row when it exists. */
  public VornResult result;
  /** Set on the first get of a call: the arena that holds the results, for FreeArena. */
  public long arenaAddr;
  /** A serialized filter message, or null. */
  public byte[] filter;
  /** The row key. */
  public byte[] key;
}
