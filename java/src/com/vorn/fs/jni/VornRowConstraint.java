package com.vorn.fs.jni;

/** What to read of a row: families, their columns, a time range and a number of versions. */
public class VornRowConstraint {
  /** The family ids selected ({@link #numFamilies} entries). */
  public int[] families;
  /** How many {@link #columns} entries each selected family has (0: the whole family). */
  public int[] columnsPerFamily;
  /** The column qualifiers, family after family. */
  public byte[][] columns;
  /** How many families are selected; 0 selects every family. */
  public int numFamilies;
  /** How many {@link #columns} entries there are. */
  public int numColumns;
  /** Lowest timestamp; 0 means unbounded. */
  public long minStamp;
  /** Highest timestamp; {@link Long#MAX_VALUE} means unbounded. */
  public long maxStamp = Long.MAX_VALUE;
  /** Most versions per column. */
  public int maxVersions = 1;
}
