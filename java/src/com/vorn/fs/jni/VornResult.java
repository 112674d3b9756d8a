package com.vorn.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row of a get or a scan. {@link #bbuf} is a read-only direct buffer over the row's bytes in
 * native memory (they are not copied), valid until the get's arena is freed or the scanner frees
 * its buffer; every offset is relative to its start. A scan row starts with its key ({@link
 * #keyLength} bytes).
 *
 * <p>The buffer does not keep that memory: once it is freed ({@code FreeArena}, {@code
 * ScannerClearOldBuffer} for the rows before the last {@code ScanNext}, {@code ScannerClose} or the
 * close of the scanner's table or client, or a later {@code ScanNext} that fetched without moving
 * them aside) a read through the buffer reads freed memory, whose bytes are undefined and whose
 * reading may end the process. Copy what is kept longer. A get's arena outlives the close of its
 * table and client. A call that fails because its scanner, its table or client, or its arena was
 * closed under it leaves no buffer in its results.
 */
public class VornResult {
  /** The number of bytes of {@link #bbuf}. */
  public int bufSize;
  /** The length of the row key at the start of {@link #bbuf} (scans only). */
  public int keyLength;
  /** Per column: offset of its qualifier. */
  public int[] columnOffsets;
  /** Per column: length of its qualifier. */
  public int[] columnLengths;
  /** Per cell: its timestamp. */
  public long[] timestamps;
  /** Per cell: offset of its value. */
  public int[] valueOffsets;
  /** Per cell: length of its value. */
  public int[] valueLengths;
  /** Per family present: its id. */
  public int[] cfIds;
  /** Per family present: how many columns it has. */
  public int[] cellsPerFamily;
  /** Per column: how many cells (versions) it has. */
  public int[] versions;
  /** The row's bytes. */
  public ByteBuffer bbuf;
}
