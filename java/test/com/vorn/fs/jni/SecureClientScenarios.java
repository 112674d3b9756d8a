package com.vorn.fs.jni;

import static com.vorn.harness.Tickets.SERVER_KEY;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.Proto;
import com.vorn.harness.RecordingProxy;
import com.vorn.harness.RpcPeer;
import com.vorn.harness.SecurePeer;
import com.vorn.harness.Tickets;
import com.vorn.security.JNISecurity;
import com.vorn.security.VornSecurityException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * Java as a client of a secure peer: without a ticket, with one made from the peer's server key,
 * and with one the peer refuses. Run in a child JVM by {@link SecureRpcTest}; the order is fixed
 * because the process's ticket store is shared.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class SecureClientScenarios {
  static final String CLUSTER = "secure.cluster";
  static final Path DIR = Paths.get(System.getenv("VORN_TEST_DIR"));

  static byte[] serverKey;
  static SecurePeer peer;
  static long binding;

  @BeforeAll
  static void start() throws Exception {
    assertEquals(0, JNISecurity.SetClusterOption(CLUSTER, "secure", "true"));
    JNISecurity.SetParsingDone();
    // The test program is served here too, for the peer's calls back.
    assertTrue(RpcNative.initAndExport(0, null, new int[] {SecurePeer.TEST_PROGRAM}) > 0);
    serverKey = Tickets.randomKey();
    Path keyFile = Tickets.writeKeyFile(DIR.resolve("server.key"), serverKey);
    peer = new SecurePeer("--cluster", CLUSTER, "--key", "1", keyFile.toString());
    binding = RpcNative.createBindingFor(RpcPeer.LOOPBACK, peer.port(), CLUSTER, SERVER_KEY);
    assertNotEquals(0, binding);
  }

  @AfterAll
  static void stop() throws Exception {
    peer.close();
    assertEquals(0, peer.exitValue());
  }

  static byte[] echo(long b, String text) throws Exception {
    return RpcNative.sendRequest(
        b, SecurePeer.TEST_PROGRAM, SecurePeer.ECHO, SecurePeer.testRequest(text));
  }

  static String retryText(String lead, int port) {
    return lead + " 127.0.0.1:" + port + ". Retry after obtaining a new ticket using vornlogin";
  }

  @Test
  @Order(1)
  void withoutATicketTheCallThrows() throws Exception {
    VornSecurityException e = assertThrows(VornSecurityException.class, () -> echo(binding, "x"));
    assertEquals(retryText("You do not have a ticket to communicate with", peer.port()), e.getMessage());
    // Nothing reached the peer: no binding there holds a ticket of ours.
    assertEquals("KEYS -", peer.command("keys"));
  }

  @Test
  @Order(2)
  void withATicketTheCallGoesOverAnEncryptedBinding() throws Exception {
    byte[] tk = Tickets.ticket(SERVER_KEY, serverKey, "alice", 1000, new int[] {100}, false);
    assertEquals(0, JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, CLUSTER, tk));
    // The binding that had no ticket finds the new one.
    assertEquals("first", SecurePeer.testReplyText(echo(binding, "first")));
    String big = "large ".repeat(200000);
    assertEquals(big, SecurePeer.testReplyText(echo(binding, big)));
    String keys = peer.command("keys");
    assertTrue(keys.matches("KEYS \\d+"), "the peer holds our ticket and a session key: " + keys);
    // Refusals and empty replies are null, not exceptions.
    assertNull(
        RpcNative.sendRequest(
            binding, SecurePeer.TEST_PROGRAM, SecurePeer.REJECT, SecurePeer.testRequest("no")));
    assertNull(
        RpcNative.sendRequest(
            binding, SecurePeer.TEST_PROGRAM, SecurePeer.EMPTY, SecurePeer.testRequest("none")));

    // What goes over the wire: the request's text appears nowhere in it.
    String marker = "plain text that must not be seen on the wire; ".repeat(40);
    try (RecordingProxy proxy = new RecordingProxy(peer.port())) {
      long viaProxy = RpcNative.createBindingFor(RpcPeer.LOOPBACK, proxy.port(), CLUSTER, SERVER_KEY);
      assertEquals(marker, SecurePeer.testReplyText(echo(viaProxy, marker)));
      byte[] wire = proxy.sentBytes();
      assertTrue(wire.length > marker.length(), "recorded " + wire.length + " bytes");
      String seen = new String(wire, StandardCharsets.ISO_8859_1);
      assertFalse(seen.contains("must not be seen"), "the request went in the clear");
    }
  }

  @Test
  @Order(3)
  void aTicketThePeerRefusesThrows() throws Exception {
    // A peer of the cluster with another server key cannot read our ticket.
    Path otherKey = Tickets.writeKeyFile(DIR.resolve("other.key"), Tickets.randomKey());
    try (SecurePeer other = new SecurePeer("--cluster", CLUSTER, "--key", "1", otherKey.toString())) {
      long b = RpcNative.createBindingFor(RpcPeer.LOOPBACK, other.port(), CLUSTER, SERVER_KEY);
      VornSecurityException e = assertThrows(VornSecurityException.class, () -> echo(b, "x"));
      assertEquals(retryText("Unable to communicate with", other.port()), e.getMessage());
      assertEquals("KEYS -", other.command("keys"));
    }
    // The first peer still answers.
    assertEquals("still", SecurePeer.testReplyText(echo(binding, "still")));
  }

  @Test
  @Order(4)
  void anEndpointBelongsToOneCluster() throws Exception {
    int p = peer.port();
    // Bindings of an endpoint share its ticket: another cluster's name for it is refused.
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.createBindingFor(RpcPeer.LOOPBACK, p, "other.cluster", SERVER_KEY));
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.createBindingForIps(new int[] {RpcPeer.LOOPBACK}, p, "other.cluster", SERVER_KEY));
    // Without a name, or with its own, the binding is the same one.
    assertEquals(binding, RpcNative.createBindingFor(RpcPeer.LOOPBACK, p, null, SERVER_KEY));
    assertEquals(binding, RpcNative.createBindingFor(RpcPeer.LOOPBACK, p, CLUSTER, SERVER_KEY));
    // An endpoint told apart by the port announced to it may belong to another cluster.
    long other =
        RpcNative.createBindingForIpsWithSrcPort(
            new int[] {RpcPeer.LOOPBACK}, p, 4446, "other.cluster", SERVER_KEY);
    assertNotEquals(0, other);
    assertThrows(
        IllegalArgumentException.class,
        () ->
            RpcNative.createBindingForIpsWithSrcPort(
                new int[] {RpcPeer.LOOPBACK}, p, 4446, CLUSTER, SERVER_KEY));
    assertEquals("after", SecurePeer.testReplyText(echo(binding, "after")));
  }

  @Test
  @Order(5)
  void aTicketTooLongForTheWireFailsTheCall() throws Exception {
    // A ticket whose length the 24-bit field of the message cannot carry.
    String cluster = "long.ticket.cluster";
    assertEquals(0, JNISecurity.SetClusterOption(cluster, "secure", "true"));
    byte[] good = Tickets.ticket(SERVER_KEY, serverKey, null, 1000, new int[] {100}, false);
    byte[] tk =
        new Proto.Writer()
            .bytes(1, new byte[(16 << 20) + 1])
            .bytes(2, Proto.bytesMessage(1, Tickets.userKey(good)))
            .toByteArray();
    assertEquals(0, JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, cluster, tk));
    long b =
        RpcNative.createBindingForIpsWithSrcPort(
            new int[] {RpcPeer.LOOPBACK}, peer.port(), 4447, cluster, SERVER_KEY);
    assertNull(echo(b, "x"));
    assertEquals("after", SecurePeer.testReplyText(echo(binding, "after")));
  }

  @Test
  @Order(6)
  void thePeerCallsBackOverTheSecureBinding() throws Exception {
    for (boolean marked : new boolean[] {false, true}) {
      if (marked) RpcNative.setAllowImpersonation(binding);
      RpcRequest holder = new RpcRequest();
      byte[] sentinel = {9};
      holder.credsArray = sentinel;
      CompletableFuture<byte[]> got =
          CompletableFuture.supplyAsync(() -> RpcNative.waitForRequest(holder));
      byte[] reply =
          RpcNative.sendRequest(
              binding, SecurePeer.CONTROL_PROGRAM, SecurePeer.CALL_BACK, SecurePeer.testRequest("call"));
      assertEquals("called back", SecurePeer.testReplyText(reply));
      assertEquals("held by the caller", SecurePeer.testText(got.get(60, TimeUnit.SECONDS)));
      assertEquals(SecurePeer.TEST_PROGRAM, holder.programId);
      assertEquals(SecurePeer.HOLD, holder.procedureId & 0x7fff);
      // The call came on our own binding, under its session key. We presented the ticket on it,
      // so it holds no credentials of the caller; only the mark lets the caller act as others.
      assertEquals(binding, holder.binding);
      assertEquals(marked, holder.allowsImpersonation);
      assertFalse(holder.isCrossClusterCall);
      assertSame(sentinel, holder.credsArray);
      RpcNative.sendReply(holder.binding, holder.context, SecurePeer.testRequest("answer"));
      assertEquals(0, peer.nextCallback());
    }
  }
}
