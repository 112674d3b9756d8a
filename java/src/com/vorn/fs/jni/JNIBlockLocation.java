package com.vorn.fs.jni;

/** One piece of a file's byte range and the servers that hold it. */
public final class JNIBlockLocation {
  /** "host:port" of each server. */
  public final String[] names;
  /** The bare host names, in the same order. */
  public final String[] hosts;
  /** The container's master as "host:port". */
  public final String master;
  public final long offset;
  public final long length;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final long blocks;

  public JNIBlockLocation(
      String[] names,
      String[] hosts,
      String master,
      long offset,
      long length,
      int cid,
      int cinum,
      int uniq,
      long blocks) {
    this.names = names;
    this.hosts = hosts;
    this.master = master;
    this.offset = offset;
    this.length = length;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.blocks = blocks;
  }
}
