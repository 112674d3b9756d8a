package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.RpcPeer;
import org.junit.jupiter.api.Test;

/** The natives before the RPC layer runs, then its start. Run in a child JVM. */
class RpcBeforeStartScenarios {
  @Test
  void beforeAndAfterStart() throws Exception {
    assertFalse(RpcNative.registerProgramId(7796));
    long b = RpcNative.createBindingFor(RpcPeer.LOOPBACK, 9, null, 1);
    assertNotEquals(0, b);
    assertNull(RpcNative.sendRequest(b, RpcPeer.PROGRAM, RpcPeer.ECHO, new byte[] {1}));

    int port = RpcNative.initAndExport(0, null, new int[] {7797});
    assertTrue(port > 0, "initAndExport: " + port);
    assertFalse(RpcNative.registerProgramId(1));
    assertTrue(RpcNative.registerProgramId(7796));
  }
}
