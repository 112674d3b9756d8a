package com.vorn.fs.jni;

/** A cluster's capacity, used and remaining bytes. */
public final class JNIFsStatus {
  public final long capacity;
  public final long used;
  public final long remaining;

  public JNIFsStatus(long capacity, long used, long remaining) {
    this.capacity = capacity;
    this.used = used;
    this.remaining = remaining;
  }
}
