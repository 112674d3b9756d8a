package com.vorn.fs.jni;

import java.nio.file.Paths;

/**
 * Natives of the test library testing/jniprobe that build result objects through the library's
 * builders from given values. Loads that library instead of libVornClient.so: a JVM uses one of
 * the two.
 */
final class ResultProbe {
  static {
    System.load(
        Paths.get(System.getProperty("vorn.build.dir"), "testing", "jniprobe", "libvorn_jniprobe.so")
            .toString());
  }

  private ResultProbe() {}

  static native int cacheClasses();

  /**
   * ints: filetype, filesubtype, replication, mode, uid, gid, compression type, cid, cinum, uniq,
   * volume-link cid, cinum, uniq, type (volName null: no volume link).
   */
  static native JNIFileStatus fileStatus(
      String cluster,
      long size,
      long chunkSize,
      long mtime,
      long atime,
      int[] ints,
      boolean compress,
      boolean wire,
      String volName,
      String path,
      boolean qualify,
      String alternate);

  static native JNIBlockLocation blockLocation(
      String[] hosts,
      int[] ports,
      String master,
      long offset,
      long length,
      int cid,
      int cinum,
      int uniq,
      long blocks);

  static native JNIFsStatus fsStatus(long capacity, long used);

  // The boundary guard: each body throws by kind (1 std::bad_alloc, 2 another standard
  // exception, 3 a non-standard one, else nothing and returns 0).

  /** Failure -1, the code (12 for an allocation failure, else 5) in the holder. */
  static native int guardedWithHolder(int kind, ErrorHolder holder);

  /** Failure -2 with an OutOfMemoryError (allocation) or a RuntimeException thrown. */
  static native int guardedThrowing(int kind);

  /** Failure: the code negated. */
  static native int guardedPlain(int kind);
}
