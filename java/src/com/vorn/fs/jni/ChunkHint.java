package com.vorn.fs.jni;

/**
 * The chunk that held the last offset readRPC read, carried from one read to the next so that
 * the next read of the same chunk needs no look-up of its fid. Start with a new object (offset
 * -1: no chunk yet); the natives look the fields up by name and signature.
 */
public final class ChunkHint {
  /** The chunk's offset in the file, or -1. */
  public long offset = -1;

  public int cid;
  public int cinum;
  public int uniq;
}
