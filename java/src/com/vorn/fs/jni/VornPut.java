package com.vorn.fs.jni;

/**
 * One row to put or delete: its key and cells, family after family. The natives read the fields
 * by name; {@link #status} and {@link #next} are written back for asynchronous puts (type 1),
 * whose {@link #done()} runs once the row's put buffer has been sent.
 */
public class VornPut {
  /** The row key. */
  public byte[] key;
  /** The family id of each family of the row, in the order the cells come in. */
  public int[] families;
  /** How many {@link #keyvals} entries each family has (0: the family is left out). */
  public int[] cellsPerFamily;
  /** The row's byte count as the caller counts it, key included; sizes the native buffers. */
  public long rowTotalBytes;
  /** How many entries of {@link #families} and {@link #cellsPerFamily} count. */
  public int numFamilies;
  /** How many cells the row has. */
  public int numCells;
  /** The flush result of an asynchronous put; 1 after a check-and-put ran its put. */
  public int status;
  /** The put type: 0 put, 1 asynchronous put, 17 or 18 timestamp only, 20 or 24 delete. */
  public byte type;
  /** The row timestamp of a timestamp-only row; the timestamp an append reports. */
  public long rowTimeStamp;
  /** The next asynchronous put completed by the same flush. */
  public VornPut next;
  /** The cells, family after family in the order of {@link #families}. */
  public VornKeyValue[] keyvals;

  private boolean completed;

  /**
   * Called by the library on the first asynchronous put of each flushed buffer, with {@link
   * #status} holding the flush's result; the buffer's other asynchronous puts hang off {@link
   * #next}, and each of them gets the same status and is completed too. It runs on a flusher
   * thread while the flush is still under way: closing the put's own table from it is refused
   * (-22, the table stays open), as that close would wait for this very flush. Puts, flushes,
   * file writes and closes of other tables or clients made from it run their flushes on this
   * thread and end, even while every flusher thread runs a completion.
   */
  public void done() {
    for (VornPut p = this; p != null; p = p.next) {
      if (p != this) {
        p.status = status;
      }
      p.complete();
    }
  }

  private synchronized void complete() {
    completed = true;
    notifyAll();
  }

  /** Waits until {@link #done()} ran or the time is up; true when it ran. */
  public synchronized boolean awaitDone(long millis) throws InterruptedException {
    long end = System.currentTimeMillis() + millis;
    while (!completed) {
      long left = end - System.currentTimeMillis();
      if (left <= 0) {
        return false;
      }
      wait(left);
    }
    return true;
  }
}
