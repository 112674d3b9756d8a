package com.vorn.fs.jni;

/** Constants shared with the natives. */
public final class VornConstants {
  private VornConstants() {}

  /** Values of {@link VornPut#type}. */
  public static final class PutConstants {
    private PutConstants() {}

    /** A put whose cells come from the serialized key-values. */
    public static final byte TYPE_PUT_ROW = 0;
  }
}
