package com.vorn.fs.jni;

/**
 * Where a native reports its failure: {@code error} is written only when the code is not 0 (so it
 * must be 0 before the call), {@code trailpath} with code 136 (the rest of a path that continues
 * in another cluster), {@code fid} with the fid text of a created object, {@code fileptr} with an
 * open-file handle.
 */
public final class ErrorHolder {
  public int error;
  public long fileptr;
  public String trailpath;
  public String fid;

  /** Clears every field, for the next call. */
  public void reset() {
    error = 0;
    fileptr = 0;
    trailpath = null;
    fid = null;
  }
}
