package com.vorn.fs.jni;

import java.nio.ByteBuffer;

/**
 * An 8192-byte page of a file at offset {@code pageId * 8192}: the bytes {@code validStart} to
 * {@code validStart + validLen} of {@code bbuf} hold data.
 */
public final class Page {
  public long pageId;
  public int validStart;
  public int validLen;
  public ByteBuffer bbuf;
  public boolean isCompressed;
}
