package com.vorn.harness;

import com.vorn.fs.jni.RpcNative;
import com.vorn.security.VornSecurityException;

/**
 * The calls a mini-cluster server's hold faults keep waiting, asked through its control program
 * (7788) over a binding of the RPC natives to that server.
 */
public final class HeldCalls {
  private static final int CONTROL_PROG = 7788;
  private static final int HOLD_PROC = 17;

  private HeldCalls() {}

  /** How many calls wait; with release, they go on (and later ones no longer wait). */
  public static int count(long control, boolean release) {
    byte[] req = new Proto.Writer().number(1, release ? 1 : 0).toByteArray();
    try {
      Proto reply = Proto.parse(RpcNative.sendRequest(control, CONTROL_PROG, HOLD_PROC, req));
      if (reply.number(1) != 0) throw new IllegalStateException("hold: " + reply.number(1));
      return reply.has(2) ? (int) reply.number(2) : 0;
    } catch (VornSecurityException e) {
      throw new IllegalStateException(e);
    }
  }
}
