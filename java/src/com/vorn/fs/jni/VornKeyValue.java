package com.vorn.fs.jni;

/**
 * One cell of a {@link VornPut}. Plain puts and deletes of type 20 carry qualifier and value in
 * {@link #serializedKeyValue} at the given offsets; asynchronous puts and deletes of type 24 carry
 * them in {@link #qualifier} and {@link #value}.
 */
public class VornKeyValue {
  /** Bytes that hold the qualifier and the value. */
  public byte[] serializedKeyValue;
  /** Offset of the qualifier in {@link #serializedKeyValue}. */
  public int columnOff;
  /** Offset of the value in {@link #serializedKeyValue}. */
  public int valueOff;
  /** Length of the qualifier. */
  public int columnLen;
  /** Length of the value. */
  public int valueLen;
  /** The value; an append writes the resulting value here. */
  public byte[] value;
  /** The qualifier. */
  public byte[] qualifier;
  /** This cell is the first version of its column (the column is written before it). */
  public boolean firstCell;
  /** This cell is the last version of its column. */
  public boolean lastCell;
  /** Type 20 only: delete every version of the column. */
  public boolean deleteColumn;
  /** The cell's timestamp; {@link Long#MAX_VALUE} means not set. */
  public long timestamp = Long.MAX_VALUE;
}
