package com.vorn.fs.jni;

import static com.vorn.harness.Tickets.CROSS_CLUSTER_KEY;
import static com.vorn.harness.Tickets.SERVER_KEY;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.Proto;
import com.vorn.harness.RpcPeer;
import com.vorn.harness.Tickets;
import com.vorn.security.JNISecurity;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Java serving a program on a secure process, called by a second process over secure bindings
 * with tickets made here. Run in a child JVM by {@link SecureRpcTest}.
 */
class SecureServerScenarios {
  static final String CLUSTER = "secure.cluster";
  static final int PROG = 7793;
  static final long LIMIT = 60;

  // CredentialsMsg fields.
  static final int C_UID = 1;
  static final int C_GIDS = 2;
  static final int C_USER_NAME = 4;

  static byte[] serverKey;
  static byte[] crossClusterKey;
  static int port;
  static RpcPeer peer;
  static ExecutorService waiters;

  @BeforeAll
  static void start() throws Exception {
    assertEquals(0, JNISecurity.SetClusterOption(CLUSTER, "secure", "true"));
    JNISecurity.SetParsingDone();
    // The keys with which this process reads the tickets of its callers.
    serverKey = Tickets.randomKey();
    crossClusterKey = Tickets.randomKey();
    assertEquals(0, JNISecurity.SetKeyInternal(SERVER_KEY, serverKey));
    assertEquals(0, JNISecurity.SetKeyInternal(CROSS_CLUSTER_KEY, crossClusterKey));
    port = RpcNative.initAndExport(0, CLUSTER, new int[] {PROG});
    assertTrue(port > 0, "initAndExport: " + port);
    peer = new RpcPeer();
    waiters =
        Executors.newCachedThreadPool(
            r -> {
              Thread t = new Thread(r, "java-server");
              t.setDaemon(true);
              return t;
            });
  }

  @AfterAll
  static void stop() throws Exception {
    peer.close();
    waiters.shutdownNow();
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /**
   * A caller in the peer: its own binding to this process (told apart by the port it announces)
   * presenting a ticket of the key type for the uid, stored in the peer under a cluster name of
   * its own.
   */
  static final class Caller {
    final String cluster;
    final int keyType;
    final int announcedPort;
    final byte[] ticket;

    Caller(String name, int keyType, int uid, int[] gids, boolean blacklistable, int announcedPort)
        throws Exception {
      this.cluster = "caller." + name;
      this.keyType = keyType;
      this.announcedPort = announcedPort;
      byte[] key = keyType == CROSS_CLUSTER_KEY ? crossClusterKey : serverKey;
      ticket = Tickets.ticket(keyType, key, name, uid, gids, blacklistable);
      peer.secureCluster(cluster);
      assertEquals(0, peer.setTicket(keyType, cluster, ticket));
    }

    CompletableFuture<RpcPeer.Reply> call(int proc, String text) throws Exception {
      return peer.callSecureAsync(port, PROG, proc, bytes(text), cluster, keyType, announcedPort);
    }
  }

  static CompletableFuture<byte[]> waitFor(RpcRequest holder) {
    return CompletableFuture.supplyAsync(() -> RpcNative.waitForRequest(holder), waiters);
  }

  /** Takes the next call, which must be the one with the text. */
  static RpcRequest take(String text) throws Exception {
    RpcRequest holder = new RpcRequest();
    assertArrayEquals(bytes(text), waitFor(holder).get(LIMIT, TimeUnit.SECONDS));
    return holder;
  }

  static void answer(RpcRequest holder, CompletableFuture<RpcPeer.Reply> reply, String text)
      throws Exception {
    RpcNative.sendReply(holder.binding, holder.context, bytes(text));
    RpcPeer.Reply r = reply.get(LIMIT, TimeUnit.SECONDS);
    assertEquals(0, r.status);
    assertArrayEquals(bytes(text), r.bytes);
  }

  @Test
  void callsCarryTheCallersCredentials() throws Exception {
    Caller bob = new Caller("bob", SERVER_KEY, 4242, new int[] {7, 8}, false, 40001);
    for (int i = 0; i < 3; i++) {
      CompletableFuture<RpcPeer.Reply> reply = bob.call(5, "secure " + i);
      RpcRequest h = take("secure " + i);
      assertEquals(PROG, h.programId);
      assertEquals(5, h.procedureId);
      assertNotNull(h.credsArray, "call " + i);
      Proto creds = Proto.parse(h.credsArray);
      assertEquals(4242, creds.number(C_UID));
      assertEquals(List.of(7L, 8L), creds.numbers(C_GIDS));
      assertEquals("bob", new String(creds.bytes(C_USER_NAME), StandardCharsets.UTF_8));
      // Another user may not act as others; the ticket is this cluster's own.
      assertFalse(h.allowsImpersonation);
      assertFalse(h.isCrossClusterCall);
      assertNotEquals(0, h.peerIpPort);
      answer(h, reply, "answered " + i);
    }

    // On a secure process a call that is not encrypted never reaches Java.
    assertNotEquals(0, peer.call(port, PROG, 1, bytes("in the clear")).status);
    CompletableFuture<RpcPeer.Reply> reply = bob.call(6, "after the plain one");
    answer(take("after the plain one"), reply, "ok");
  }

  @Test
  void largeEmptyAndRefusedAnswers() throws Exception {
    Caller dave = new Caller("dave", SERVER_KEY, 4343, new int[] {9}, false, 40005);
    String big = "b".repeat(300000);
    CompletableFuture<RpcPeer.Reply> reply = dave.call(1, big);
    RpcRequest h = take(big);
    byte[] answer = new byte[1 << 20];
    for (int i = 0; i < answer.length; i++) answer[i] = (byte) (i * 13 + 1);
    RpcNative.sendReply(h.binding, h.context, answer);
    assertArrayEquals(answer, reply.get(LIMIT, TimeUnit.SECONDS).bytes);

    reply = dave.call(2, "empty");
    h = take("empty");
    RpcNative.sendReply(h.binding, h.context, new byte[0]);
    RpcPeer.Reply r = reply.get(LIMIT, TimeUnit.SECONDS);
    assertEquals(0, r.status);
    assertNull(r.bytes);

    reply = dave.call(3, "refused");
    h = take("refused");
    assertEquals(0, RpcNative.rejectCall(h.binding, h.context));
    assertEquals(40, reply.get(LIMIT, TimeUnit.SECONDS).status);
  }

  @Test
  void whoMayImpersonate() throws Exception {
    Caller self = new Caller("self", SERVER_KEY, Tickets.myUid(), new int[] {1}, false, 40002);
    CompletableFuture<RpcPeer.Reply> reply = self.call(1, "from this user");
    RpcRequest h = take("from this user");
    assertTrue(h.allowsImpersonation, "the process's own user");
    assertFalse(h.isCrossClusterCall);
    assertEquals(Tickets.myUid(), Proto.parse(h.credsArray).number(C_UID));
    answer(h, reply, "ok");

    // A caller of another cluster may act for its users. Its ticket came with the handshake; the
    // calls after it carry none, so none of them counts as a cross-cluster call.
    Caller remote = new Caller("remote", CROSS_CLUSTER_KEY, 3131, new int[] {31}, false, 40003);
    reply = remote.call(2, "from another cluster");
    h = take("from another cluster");
    assertTrue(h.allowsImpersonation, "a cross-cluster caller");
    assertFalse(h.isCrossClusterCall);
    assertEquals(3131, Proto.parse(h.credsArray).number(C_UID));
    answer(h, reply, "ok");
  }

  @Test
  void blacklistingClosesTheCallersConnectionUntilLifted() throws Exception {
    Caller carol = new Caller("carol", SERVER_KEY, 5000, new int[] {50}, true, 40004);
    byte[] carolTicket = Tickets.encryptedTicket(carol.ticket);
    CompletableFuture<RpcPeer.Reply> held = carol.call(1, "held");
    RpcRequest h = take("held");
    assertEquals(5000, Proto.parse(h.credsArray).number(C_UID));

    JNISecurity.BlacklistAndCloseConnections(
        new int[] {5000}, new long[] {System.currentTimeMillis() + 60000}, false);
    // The ticket check runs on the RPC thread after the change: once it refuses, the change and
    // the closes are done.
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    JNISecurity.DecryptTicketInternal(carolTicket, err);
    assertEquals(128, err.getValue());
    // The held call's connection is gone: the caller's call fails, and the answer goes nowhere.
    RpcPeer.Reply r = held.get(LIMIT, TimeUnit.SECONDS);
    assertNotEquals(0, r.status);
    RpcNative.sendReply(h.binding, h.context, bytes("too late"));
    // While blacklisted, the caller cannot authenticate again.
    r = carol.call(1, "refused").get(LIMIT, TimeUnit.SECONDS);
    assertEquals(20021, r.status);

    JNISecurity.RemoveFromBlacklist(new int[] {5000});
    Tickets.ok(e -> JNISecurity.DecryptTicketInternal(carolTicket, e));
    CompletableFuture<RpcPeer.Reply> reply = carol.call(1, "welcome back");
    answer(take("welcome back"), reply, "ok");
  }
}
