package com.vorn.harness;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The peer process of the native tests (testing/jnipeer): serves program {@link #PROGRAM} on
 * 127.0.0.1 and calls, on request, programs that this JVM serves, also over secure bindings with
 * tickets the test hands it.
 */
public final class RpcPeer implements AutoCloseable {
  public static final int PROGRAM = 7790;
  /** Procedures of {@link #PROGRAM}. */
  public static final int ECHO = 1;
  public static final int EMPTY = 2;
  public static final int REJECT = 3;
  public static final int LISTEN_PORT = 4;
  public static final int PATTERN = 5;
  public static final int WITH_BULK = 6;

  public static final int LOOPBACK = 0x7f000001;
  private static final long LIMIT_SECONDS = 60;

  /** The result of a call the peer made: its status and, for 0, the reply (null if empty). */
  public static final class Reply {
    public final int status;
    public final byte[] bytes;

    Reply(int status, byte[] bytes) {
      this.status = status;
      this.bytes = bytes;
    }
  }

  private final Process process;
  private final Writer commands;
  private final CompletableFuture<Integer> port = new CompletableFuture<>();
  private final Map<String, CompletableFuture<Reply>> pending = new ConcurrentHashMap<>();
  private final AtomicInteger ids = new AtomicInteger();
  private final BlockingQueue<String> answers = new LinkedBlockingQueue<>();

  public static Path executable() {
    return Paths.get(System.getProperty("vorn.build.dir"), "testing", "jnipeer", "vorn_jnipeer");
  }

  public RpcPeer() throws Exception {
    ProcessBuilder pb = new ProcessBuilder(executable().toString()).redirectErrorStream(true);
    ChildJvm.withoutSignalChaining(pb.environment());
    process = pb.start();
    commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
    Thread reader = new Thread(this::readLines, "rpcpeer-reader");
    reader.setDaemon(true);
    reader.start();
    port.get(LIMIT_SECONDS, TimeUnit.SECONDS);
  }

  private void readLines() {
    try (BufferedReader in =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      String line;
      while ((line = in.readLine()) != null) {
        String[] f = line.split(" ");
        if (f[0].equals("PORT")) {
          port.complete(Integer.parseInt(f[1]));
        } else if (f[0].equals("OK") && f.length == 2) {
          answers.add(f[1]);
        } else if (f[0].equals("RESULT") && f.length == 4) {
          byte[] bytes = f[3].equals("-") ? null : HexFormat.of().parseHex(f[3]);
          CompletableFuture<Reply> r = pending.remove(f[1]);
          if (r != null) r.complete(new Reply(Integer.parseInt(f[2]), bytes));
        } else {
          System.err.println("rpcpeer: " + line);
        }
      }
    } catch (IOException e) {
      // The peer ended.
    }
    port.completeExceptionally(new IllegalStateException("peer ended"));
    pending.values().forEach(f -> f.completeExceptionally(new IllegalStateException("peer ended")));
  }

  /** The port the peer listens on. */
  public int port() {
    return port.join();
  }

  /** Has the peer call 127.0.0.1:port with the request as the message part; completes with it. */
  public CompletableFuture<Reply> callAsync(int toPort, int program, int procedure, byte[] request)
      throws IOException {
    String id = Integer.toString(ids.incrementAndGet());
    CompletableFuture<Reply> r = new CompletableFuture<>();
    pending.put(id, r);
    String hex = request.length == 0 ? "-" : HexFormat.of().formatHex(request);
    send("CALL " + id + " " + toPort + " " + program + " " + procedure + " " + hex);
    return r;
  }

  public Reply call(int toPort, int program, int procedure, byte[] request) throws Exception {
    return callAsync(toPort, program, procedure, request).get(LIMIT_SECONDS, TimeUnit.SECONDS);
  }

  /**
   * As {@link #callAsync}, on the peer's binding of the cluster and key type (secure when the
   * cluster is secure in the peer) that announces announcedPort as the peer's listening port (0:
   * its own). Bindings that differ in that port are distinct, so each can present its own ticket.
   */
  public CompletableFuture<Reply> callSecureAsync(
      int toPort, int program, int procedure, byte[] request, String cluster, int keyType,
      int announcedPort) throws IOException {
    String id = Integer.toString(ids.incrementAndGet());
    CompletableFuture<Reply> r = new CompletableFuture<>();
    pending.put(id, r);
    String hex = request.length == 0 ? "-" : HexFormat.of().formatHex(request);
    send(
        String.join(
            " ",
            List.of(
                "SCALL", id, Integer.toString(toPort), Integer.toString(program),
                Integer.toString(procedure), hex, cluster, Integer.toString(keyType),
                Integer.toString(announcedPort))));
    return r;
  }

  /** Makes the cluster secure in the peer. */
  public void secureCluster(String cluster) throws Exception {
    assertOk(command("SECURE " + cluster));
  }

  /** Stores a serialised TicketAndKey for the cluster in the peer; returns the store's status. */
  public int setTicket(int keyType, String cluster, byte[] ticketAndKey) throws Exception {
    return command("TICKET " + keyType + " " + cluster + " " + HexFormat.of().formatHex(ticketAndKey));
  }

  private int command(String line) throws Exception {
    send(line);
    String a = answers.poll(LIMIT_SECONDS, TimeUnit.SECONDS);
    if (a == null) throw new IllegalStateException("no answer to " + line.split(" ")[0]);
    return Integer.parseInt(a);
  }

  private static void assertOk(int status) {
    if (status != 0) throw new IllegalStateException("peer answered " + status);
  }

  private void send(String line) throws IOException {
    synchronized (commands) {
      commands.write(line);
      commands.write('\n');
      commands.flush();
    }
  }

  @Override
  public void close() throws IOException {
    commands.close();
    try {
      if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
    } catch (InterruptedException e) {
      process.destroyForcibly();
      Thread.currentThread().interrupt();
    }
  }
}
