package com.vorn.fs.jni;

/** Counter columns of one row to increment, for {@link VornTableTools#IncrementRPC}. */
public class VornIncrement {
  /** The families and columns to increment. */
  public VornRowConstraint rowConstraint;
  /** The increment of each column, in the order of the constraint's columns. */
  public long[] deltas;
  /** Written: the value of each column after the increment. */
  public long[] newValues;
  /** Written: the timestamp of the increment. */
  public long timestamp;
  /** The row key. */
  public byte[] key;
}
