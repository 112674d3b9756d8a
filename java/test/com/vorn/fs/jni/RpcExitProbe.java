package com.vorn.fs.jni;

import com.vorn.harness.RpcPeer;

/**
 * Gets a non-empty reply (so the RPC thread attaches to the JVM) and returns from main without
 * System.exit: the JVM must still exit. Run by {@link RpcNativeTest}.
 */
public final class RpcExitProbe {
  private RpcExitProbe() {}

  public static void main(String[] args) throws Exception {
    if (RpcNative.init(0, null) <= 0) throw new IllegalStateException("no RPC layer");
    try (RpcPeer peer = new RpcPeer()) {
      long b = RpcNative.createBindingFor(RpcPeer.LOOPBACK, peer.port(), null, 1);
      byte[] r = RpcNative.sendRequest(b, RpcPeer.PROGRAM, RpcPeer.ECHO, new byte[] {1});
      if (r == null || r.length != 6) throw new IllegalStateException("no reply");
    }
    System.out.println("REPLIED");
  }
}
