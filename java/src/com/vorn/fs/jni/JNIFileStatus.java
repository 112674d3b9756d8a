package com.vorn.fs.jni;

/** The attributes of one object of the file system, as getattr and readdirplus report them. */
public final class JNIFileStatus {
  public final long size;
  public final boolean isDir;
  public final boolean isTable;
  public final int replication;
  public final long chunkSize;
  public final long mtimeMs;
  public final long atimeMs;
  public final short mode;
  public final String owner;
  public final String group;
  /** The caller's alternate string, or the client object when that is a String. */
  public final String alternate;
  public final String linkTarget;
  public final String path;
  public final boolean compressed;
  public final String compression;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final String volLinkVolume;
  public final int volLinkCid;
  public final int volLinkCinum;
  public final int volLinkUniq;
  public final int volLinkType;
  public final boolean wireEncrypted;

  public JNIFileStatus(
      long size,
      boolean isDir,
      boolean isTable,
      int replication,
      long chunkSize,
      long mtimeMs,
      long atimeMs,
      short mode,
      String owner,
      String group,
      String alternate,
      String linkTarget,
      String path,
      boolean compressed,
      String compression,
      int cid,
      int cinum,
      int uniq,
      String volLinkVolume,
      int volLinkCid,
      int volLinkCinum,
      int volLinkUniq,
      int volLinkType,
      boolean wireEncrypted) {
    this.size = size;
    this.isDir = isDir;
    this.isTable = isTable;
    this.replication = replication;
    this.chunkSize = chunkSize;
    this.mtimeMs = mtimeMs;
    this.atimeMs = atimeMs;
    this.mode = mode;
    this.owner = owner;
    this.group = group;
    this.alternate = alternate;
    this.linkTarget = linkTarget;
    this.path = path;
    this.compressed = compressed;
    this.compression = compression;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.volLinkVolume = volLinkVolume;
    this.volLinkCid = volLinkCid;
    this.volLinkCinum = volLinkCinum;
    this.volLinkUniq = volLinkUniq;
    this.volLinkType = volLinkType;
    this.wireEncrypted = wireEncrypted;
  }
}
