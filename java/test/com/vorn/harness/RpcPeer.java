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
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The peer process of the native tests (testing/jnipeer): serves program {@link #PROGRAM} on
 * 127.0.0.1 and calls, on request, programs that this JVM serves.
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

  public static Path executable() {
    return Paths.get(System.getProperty("vorn.build.dir"), "testing", "jnipeer", "vorn_jnipeer");
  }

  public RpcPeer() throws Exception {
    process = new ProcessBuilder(executable().toString()).redirectErrorStream(true).start();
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
    synchronized (commands) {
      commands.write("CALL " + id + " " + toPort + " " + program + " " + procedure + " " + hex);
      commands.write('\n');
      commands.flush();
    }
    return r;
  }

  public Reply call(int toPort, int program, int procedure, byte[] request) throws Exception {
    return callAsync(toPort, program, procedure, request).get(LIMIT_SECONDS, TimeUnit.SECONDS);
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
