package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.RpcPeer;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Java as an RPC client of a second process. Run in a child JVM by {@link RpcNativeTest}. */
class RpcClientScenarios {
  static final int LOOPBACK = RpcPeer.LOOPBACK;
  static RpcPeer peer;
  static int myPort;
  static long binding;

  @BeforeAll
  static void start() throws Exception {
    myPort = RpcNative.init(0, null);
    assertTrue(myPort > 0, "init: " + myPort);
    peer = new RpcPeer();
    binding = RpcNative.createBindingFor(LOOPBACK, peer.port(), null, 1);
    assertNotEquals(0, binding);
  }

  @AfterAll
  static void stop() throws Exception {
    peer.close();
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static byte[] send(long b, int proc, byte[] request) throws Exception {
    return RpcNative.sendRequest(b, RpcPeer.PROGRAM, proc, request);
  }

  @Test
  void requestAndReply() throws Exception {
    assertArrayEquals(bytes("echo:hello"), send(binding, RpcPeer.ECHO, bytes("hello")));
    assertArrayEquals(bytes("echo:"), send(binding, RpcPeer.ECHO, new byte[0]));
    // Program and procedure numbers are taken as their low 16 bits.
    assertArrayEquals(
        bytes("echo:x"),
        RpcNative.sendRequest(binding, RpcPeer.PROGRAM | 0x10000, RpcPeer.ECHO | 0x30000, bytes("x")));
  }

  @Test
  void largeRepliesAndManyThreads() throws Exception {
    int n = 1 << 20;
    byte[] reply = send(binding, RpcPeer.PATTERN, new byte[] {0, 0, 16, 0});
    assertEquals(n, reply.length);
    for (int i = 0; i < n; i++) assertEquals((byte) ((i * 31 + 7) & 0xff), reply[i], "byte " + i);

    ExecutorService pool = Executors.newFixedThreadPool(8);
    try {
      List<Future<Boolean>> results = new ArrayList<>();
      for (int t = 0; t < 8; t++) {
        final int thread = t;
        results.add(
            pool.submit(
                () -> {
                  for (int i = 0; i < 25; i++) {
                    String text = "t" + thread + "-" + i + "-" + "x".repeat(i * 50);
                    byte[] r = send(binding, RpcPeer.ECHO, bytes(text));
                    if (r == null || !new String(r, StandardCharsets.UTF_8).equals("echo:" + text)) {
                      return false;
                    }
                  }
                  return true;
                }));
      }
      for (Future<Boolean> f : results) assertTrue(f.get(120, TimeUnit.SECONDS));
    } finally {
      pool.shutdownNow();
    }
  }

  @Test
  void emptyRepliesRejectsAndFailuresGiveNull() throws Exception {
    assertNull(send(binding, RpcPeer.EMPTY, bytes("a")));
    assertNull(send(binding, RpcPeer.REJECT, bytes("a")));
    assertNull(RpcNative.sendRequest(binding, 7799, 1, bytes("no such program")));
    // A reply with bulk data has nowhere to go: the call fails and the
    // connection goes on.
    assertNull(send(binding, RpcPeer.WITH_BULK, bytes("a")));
    assertArrayEquals(bytes("echo:after"), send(binding, RpcPeer.ECHO, bytes("after")));
    // A request beyond the 16 MiB message part is refused before anything is sent.
    assertNull(send(binding, RpcPeer.ECHO, new byte[17 << 20]));
    assertArrayEquals(bytes("echo:still"), send(binding, RpcPeer.ECHO, bytes("still")));
  }

  @Test
  void unreachablePeerGivesNull() throws Exception {
    int closed;
    try (ServerSocket s = new ServerSocket(0)) {
      closed = s.getLocalPort();
    }
    long b = RpcNative.createBindingFor(LOOPBACK, closed, null, 1);
    assertNotEquals(0, b);
    assertNull(send(b, RpcPeer.ECHO, bytes("anyone?")));
  }

  @Test
  void bindingsByAddressList() {
    long ipPort = ((long) LOOPBACK << 32) | peer.port();
    assertEquals(ipPort, RpcNative.getIpPortFromBinding(binding));
    assertEquals(
        binding, RpcNative.createBindingForIps(new int[] {LOOPBACK}, peer.port(), null, 1));
    assertEquals(0, RpcNative.createBindingForIps(new int[0], peer.port(), null, 1));
    assertEquals(0, RpcNative.createBindingForIpsWithSrcPort(new int[0], peer.port(), 1, null, 1));
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.createBindingForIps(null, peer.port(), null, 1));
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.createBindingForIpsWithSrcPort(null, peer.port(), 1, null, 1));
  }

  @Test
  void announcedListenPort() throws Exception {
    assertArrayEquals(bytes(Integer.toString(myPort)), send(binding, RpcPeer.LISTEN_PORT, bytes("")));
    long other =
        RpcNative.createBindingForIpsWithSrcPort(new int[] {LOOPBACK}, peer.port(), 4444, null, 1);
    assertNotEquals(0, other);
    assertNotEquals(binding, other);
    assertEquals(
        other,
        RpcNative.createBindingForIpsWithSrcPort(new int[] {LOOPBACK}, peer.port(), 4444, null, 1));
    assertArrayEquals(bytes("4444"), send(other, RpcPeer.LISTEN_PORT, bytes("")));
    assertEquals(RpcNative.getIpPortFromBinding(binding), RpcNative.getIpPortFromBinding(other));
  }

  @Test
  void bindingFlags() throws Exception {
    long b = RpcNative.createBindingForIpsWithSrcPort(new int[] {LOOPBACK}, peer.port(), 4445, null, 1);
    RpcNative.doNotTimeout(b);
    RpcNative.setAllowImpersonation(b);
    assertArrayEquals(bytes("echo:flags"), send(b, RpcPeer.ECHO, bytes("flags")));
  }

  @Test
  void badHandlesAndArgumentsThrow() {
    for (long bad : new long[] {0, 12345, -1, binding + 8}) {
      assertThrows(IllegalArgumentException.class, () -> send(bad, RpcPeer.ECHO, bytes("x")));
      assertThrows(IllegalArgumentException.class, () -> RpcNative.getIpPortFromBinding(bad));
      assertThrows(IllegalArgumentException.class, () -> RpcNative.doNotTimeout(bad));
      assertThrows(IllegalArgumentException.class, () -> RpcNative.setAllowImpersonation(bad));
    }
    assertThrows(IllegalArgumentException.class, () -> send(binding, RpcPeer.ECHO, null));
    // A cluster name with no UTF-8 form is refused, not taken for no name.
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.createBindingFor(LOOPBACK, peer.port(), "c\u0000", 1));
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.createBindingForIps(new int[] {LOOPBACK}, peer.port(), "\ud800", 1));
    assertThrows(IllegalArgumentException.class, () -> RpcNative.init(0, "c\u0000"));
  }
}
