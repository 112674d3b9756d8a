package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.RpcPeer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Java serving its own programs, called by a second process (and by itself over TCP). Run in a
 * child JVM by {@link RpcNativeTest}.
 */
class RpcServerScenarios {
  static final int PROG = 7791;
  static final int LATE_PROG = 7792;
  static final long LIMIT = 60;

  static int port;
  static RpcPeer peer;
  static ExecutorService waiters;

  /** A holder class without "credsArray". */
  static final class PartialHolder {
    public long binding;
    public long context;
    public long peerIpPort;
    public int programId;
    public int procedureId;
    public boolean allowsImpersonation;
    public boolean isCrossClusterCall;
  }

  @BeforeAll
  static void start() throws Exception {
    // The reserved id 1 is skipped, not registered.
    port = RpcNative.initAndExport(0, null, new int[] {PROG, 1});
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

  /** A thread that takes one call into the holder and returns its request bytes. */
  static CompletableFuture<byte[]> waitFor(RpcRequest holder) {
    return CompletableFuture.supplyAsync(() -> RpcNative.waitForRequest(holder), waiters);
  }

  @Test
  void serveAndReply() throws Exception {
    RpcRequest holder = new RpcRequest();
    byte[] sentinel = {9};
    holder.credsArray = sentinel;
    CompletableFuture<byte[]> got = waitFor(holder);
    CompletableFuture<RpcPeer.Reply> reply = peer.callAsync(port, PROG, 5, bytes("ping"));
    assertArrayEquals(bytes("ping"), got.get(LIMIT, TimeUnit.SECONDS));
    assertEquals(PROG, holder.programId);
    assertEquals(5, holder.procedureId);
    assertTrue(holder.allowsImpersonation, "not a secure binding");
    assertFalse(holder.isCrossClusterCall);
    assertSame(sentinel, holder.credsArray, "a call without credentials leaves the array");
    assertNotEquals(0, holder.binding);
    assertNotEquals(0, holder.context);
    assertEquals(RpcNative.getIpPortFromBinding(holder.binding), holder.peerIpPort);
    RpcNative.sendReply(holder.binding, holder.context, bytes("pong"));
    RpcPeer.Reply r = reply.get(LIMIT, TimeUnit.SECONDS);
    assertEquals(0, r.status);
    assertArrayEquals(bytes("pong"), r.bytes);
  }

  @Test
  void largeRequestAndReply() throws Exception {
    byte[] big = new byte[300000];
    for (int i = 0; i < big.length; i++) big[i] = (byte) (i * 7);
    RpcRequest holder = new RpcRequest();
    CompletableFuture<byte[]> got = waitFor(holder);
    CompletableFuture<RpcPeer.Reply> reply = peer.callAsync(port, PROG, 1, big);
    assertArrayEquals(big, got.get(LIMIT, TimeUnit.SECONDS));
    byte[] answer = new byte[1 << 20];
    for (int i = 0; i < answer.length; i++) answer[i] = (byte) (i * 13 + 1);
    RpcNative.sendReply(holder.binding, holder.context, answer);
    assertArrayEquals(answer, reply.get(LIMIT, TimeUnit.SECONDS).bytes);
  }

  @Test
  void rejectedCall() throws Exception {
    RpcRequest holder = new RpcRequest();
    CompletableFuture<byte[]> got = waitFor(holder);
    CompletableFuture<RpcPeer.Reply> reply = peer.callAsync(port, PROG, 6, bytes("no"));
    got.get(LIMIT, TimeUnit.SECONDS);
    assertEquals(0, RpcNative.rejectCall(holder.binding, holder.context));
    assertEquals(40, reply.get(LIMIT, TimeUnit.SECONDS).status);
  }

  @Test
  void callsAreAnsweredOnceAndOnlyThroughTheirHandles() throws Exception {
    RpcRequest holder = new RpcRequest();
    CompletableFuture<byte[]> got = waitFor(holder);
    CompletableFuture<RpcPeer.Reply> reply = peer.callAsync(port, PROG, 2, bytes("once"));
    got.get(LIMIT, TimeUnit.SECONDS);
    long b = holder.binding;
    long c = holder.context;
    // A null reply keeps the call unanswered, so it can still be answered.
    assertThrows(IllegalArgumentException.class, () -> RpcNative.sendReply(b, c, null));
    for (long[] bad : new long[][] {{0, c}, {b, 0}, {b, c + 8}, {c, b}, {b + 8, c}}) {
      assertThrows(
          IllegalArgumentException.class, () -> RpcNative.sendReply(bad[0], bad[1], bytes("x")));
      assertThrows(IllegalArgumentException.class, () -> RpcNative.rejectCall(bad[0], bad[1]));
    }
    RpcNative.sendReply(b, c, bytes("done"));
    assertArrayEquals(bytes("done"), reply.get(LIMIT, TimeUnit.SECONDS).bytes);
    assertThrows(IllegalArgumentException.class, () -> RpcNative.sendReply(b, c, bytes("again")));
    assertThrows(IllegalArgumentException.class, () -> RpcNative.rejectCall(b, c));
  }

  @Test
  void anAnsweredCallsHandlesNeverAnswerALaterCall() throws Exception {
    RpcRequest first = new RpcRequest();
    CompletableFuture<byte[]> got = waitFor(first);
    CompletableFuture<RpcPeer.Reply> one = peer.callAsync(port, PROG, 2, bytes("one"));
    got.get(LIMIT, TimeUnit.SECONDS);
    RpcNative.sendReply(first.binding, first.context, bytes("1"));
    assertArrayEquals(bytes("1"), one.get(LIMIT, TimeUnit.SECONDS).bytes);
    // The next call may be given the first one's memory; its handle is new
    // all the same, and the first call's answers are refused.
    RpcRequest second = new RpcRequest();
    got = waitFor(second);
    CompletableFuture<RpcPeer.Reply> two = peer.callAsync(port, PROG, 2, bytes("two"));
    got.get(LIMIT, TimeUnit.SECONDS);
    assertNotEquals(first.context, second.context);
    assertThrows(
        IllegalArgumentException.class,
        () -> RpcNative.sendReply(first.binding, first.context, bytes("stale")));
    assertThrows(
        IllegalArgumentException.class, () -> RpcNative.rejectCall(first.binding, first.context));
    RpcNative.sendReply(second.binding, second.context, bytes("2"));
    assertArrayEquals(bytes("2"), two.get(LIMIT, TimeUnit.SECONDS).bytes);
  }

  @Test
  void twoWaitersOneCall() throws Exception {
    RpcRequest h1 = new RpcRequest();
    RpcRequest h2 = new RpcRequest();
    CompletableFuture<byte[]> w1 = waitFor(h1);
    CompletableFuture<byte[]> w2 = waitFor(h2);
    CompletableFuture<RpcPeer.Reply> first = peer.callAsync(port, PROG, 3, bytes("first"));
    CompletableFuture<Object> one = CompletableFuture.anyOf(w1, w2);
    assertArrayEquals(bytes("first"), (byte[]) one.get(LIMIT, TimeUnit.SECONDS));
    boolean firstWon = w1.isDone();
    CompletableFuture<byte[]> other = firstWon ? w2 : w1;
    RpcRequest winner = firstWon ? h1 : h2;
    RpcRequest loser = firstWon ? h2 : h1;
    // The other keeps waiting: nothing more is queued. The next call is
    // what it takes, which it could not be had the first been queued twice.
    assertFalse(other.isDone());
    RpcNative.sendReply(winner.binding, winner.context, bytes("1"));
    assertArrayEquals(bytes("1"), first.get(LIMIT, TimeUnit.SECONDS).bytes);

    CompletableFuture<RpcPeer.Reply> second = peer.callAsync(port, PROG, 3, bytes("second"));
    assertArrayEquals(bytes("second"), other.get(LIMIT, TimeUnit.SECONDS));
    RpcNative.sendReply(loser.binding, loser.context, bytes("2"));
    assertArrayEquals(bytes("2"), second.get(LIMIT, TimeUnit.SECONDS).bytes);
  }

  @Test
  void programsRegisteredLater() throws Exception {
    assertFalse(RpcNative.registerProgramId(1));
    assertTrue(RpcNative.registerProgramId(LATE_PROG));
    RpcRequest holder = new RpcRequest();
    CompletableFuture<byte[]> got = waitFor(holder);
    CompletableFuture<RpcPeer.Reply> reply = peer.callAsync(port, LATE_PROG, 4, bytes("late"));
    assertArrayEquals(bytes("late"), got.get(LIMIT, TimeUnit.SECONDS));
    assertEquals(LATE_PROG, holder.programId);
    RpcNative.sendReply(holder.binding, holder.context, bytes("ok"));
    assertEquals(0, reply.get(LIMIT, TimeUnit.SECONDS).status);

    // Registered again, the id still has its calls queued once each.
    assertTrue(RpcNative.registerProgramId(PROG));
    RpcRequest again = new RpcRequest();
    got = waitFor(again);
    reply = peer.callAsync(port, PROG, 4, bytes("again"));
    assertArrayEquals(bytes("again"), got.get(LIMIT, TimeUnit.SECONDS));
    RpcNative.sendReply(again.binding, again.context, bytes("ok"));
    assertEquals(0, reply.get(LIMIT, TimeUnit.SECONDS).status);
  }

  @Test
  void holderWithoutEveryFieldTakesNoCall() throws Exception {
    CompletableFuture<RpcPeer.Reply> reply = peer.callAsync(port, PROG, 8, bytes("queued"));
    assertThrows(NoSuchFieldError.class, () -> RpcNative.waitForRequest(new PartialHolder()));
    assertThrows(IllegalArgumentException.class, () -> RpcNative.waitForRequest(null));
    RpcRequest holder = new RpcRequest();
    assertArrayEquals(bytes("queued"), waitFor(holder).get(LIMIT, TimeUnit.SECONDS));
    RpcNative.sendReply(holder.binding, holder.context, bytes("taken"));
    assertArrayEquals(bytes("taken"), reply.get(LIMIT, TimeUnit.SECONDS).bytes);
  }

  @Test
  void javaCallsItsOwnServerOverTcp() throws Exception {
    long self = RpcNative.createBindingFor(RpcPeer.LOOPBACK, port, null, 1);
    assertNotEquals(0, self);
    for (int i = 0; i < 20; i++) {
      RpcRequest holder = new RpcRequest();
      CompletableFuture<byte[]> got = waitFor(holder);
      String text = "round " + i;
      CompletableFuture<byte[]> reply =
          CompletableFuture.supplyAsync(
              () -> {
                try {
                  return RpcNative.sendRequest(self, PROG, 9, bytes(text));
                } catch (Exception e) {
                  throw new IllegalStateException(e);
                }
              },
              waiters);
      byte[] req = got.get(LIMIT, TimeUnit.SECONDS);
      byte[] back = new StringBuilder(new String(req, StandardCharsets.UTF_8)).reverse().toString()
          .getBytes(StandardCharsets.UTF_8);
      RpcNative.sendReply(holder.binding, holder.context, back);
      assertArrayEquals(back, reply.get(LIMIT, TimeUnit.SECONDS));
    }
  }

  @Test
  void laterStartsReturnTheFirstPort() {
    assertEquals(port, RpcNative.init(0, null));
    assertEquals(port, RpcNative.initAndExport(0, null, new int[] {7795}));
    assertThrows(IllegalArgumentException.class, () -> RpcNative.initAndExport(0, null, null));
  }
}
