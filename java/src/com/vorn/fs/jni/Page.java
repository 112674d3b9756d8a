package com.vorn.fs.jni;

import java.nio.ByteBuffer;

/**
 * An 8192-byte page of a file at offset {@code pageId * 8192}: the bytes {@code validStart} to
 * {@code validStart + validLen} of {@code bbuf} hold data. The buffer is native memory lent by
 * {@link #allocateByteBuf}, so that the file natives move the bytes without copying them.
 *
 * <p>The natives of this class are those of the library {@link VornClient} loads: load it (or
 * call {@link NativeLibrary#load}) before the first page native.
 */
public final class Page {
  public static final int SIZE = 8192;

  public long pageId;
  public int validStart;
  public int validLen;
  public ByteBuffer bbuf;
  public boolean isCompressed;

  public Page() {}

  /** Page pageId of a file, valid as a whole, without a buffer yet. */
  public Page(long pageId) {
    this.pageId = pageId;
    this.validLen = SIZE;
  }

  /**
   * Gives this page a buffer of the given capacity (at most 8192) unless it has one: from the page
   * pool when fromPool is set and the pool has a page free, else from the library's own pages. 0,
   * or an error code (22 for a capacity outside 0 to 8192) with bbuf left null.
   */
  public native int allocateByteBuf(int size, boolean fromPool);

  /**
   * Gives the page behind a buffer that allocateByteBuf made back; a null buffer is ignored. The
   * page goes back where it came from, whatever fromPool says. The caller then drops the buffer and
   * sets bbuf to null: the page may be lent again. 0, or 22 for a buffer that is not such a page
   * (one Java made itself, or one given back already).
   */
  public static native int releaseMemory(ByteBuffer buffer, boolean fromPool);

  /** Pages travel uncompressed: does nothing and returns 0. */
  public native int decompress();
}
