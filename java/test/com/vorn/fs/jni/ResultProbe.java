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
}
