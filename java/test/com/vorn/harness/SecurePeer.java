package com.vorn.harness;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The secure peer process (testing/securepeer): an RPC layer secure for one cluster, serving the
 * transport's test program {@link #TEST_PROGRAM} and a test CLDB (procedures 190 and 192). It is
 * driven through its standard input, one command a line, each answered by one line; its
 * diagnostics go to this process's standard error.
 */
public final class SecurePeer implements AutoCloseable {
  public static final int TEST_PROGRAM = 7777;
  /** The control program: its procedure {@link #CALL_BACK} calls the caller back. */
  public static final int CONTROL_PROGRAM = 7778;
  /**
   * Answers at once, then calls the caller's {@link #TEST_PROGRAM} over the same binding with
   * procedure {@link #HOLD} (never timed out); the end of that call is reported as a callback.
   */
  public static final int CALL_BACK = 1;
  public static final int HOLD = 2;
  /** Procedures of {@link #TEST_PROGRAM}. */
  public static final int ECHO = 1;
  public static final int REJECT = 4;
  public static final int EMPTY = 6;

  // RpcHeader fields, the test program's message.
  static final int H_VERSION = 1;
  static final int H_EPOCH = 2;
  static final int H_PROG_PROC = 3;
  static final int H_SEQ = 4;
  static final int H_CALLID = 5;
  static final int H_IS_REQUEST = 6;
  static final int H_AUX_TEXT = 9;

  private static final long LIMIT_SECONDS = 60;

  private final Process process;
  private final Writer commands;
  private final CompletableFuture<Integer> port = new CompletableFuture<>();
  private final BlockingQueue<String> answers = new LinkedBlockingQueue<>();
  private final BlockingQueue<Integer> callbacks = new LinkedBlockingQueue<>();

  /** Starts the peer with its arguments (see testing/securepeer). */
  public SecurePeer(String... args) throws Exception {
    List<String> cmd = new ArrayList<>();
    cmd.add(
        Paths.get(System.getProperty("vorn.build.dir"), "testing", "securepeer", "vorn_securepeer")
            .toString());
    cmd.addAll(List.of(args));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT);
    ChildJvm.withoutSignalChaining(pb.environment());
    process = pb.start();
    commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
    Thread reader = new Thread(this::readLines, "securepeer-reader");
    reader.setDaemon(true);
    reader.start();
    port.get(LIMIT_SECONDS, TimeUnit.SECONDS);
  }

  private void readLines() {
    try (BufferedReader in =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      String line;
      while ((line = in.readLine()) != null) {
        if (line.startsWith("PORT ")) {
          port.complete(Integer.parseInt(line.substring(5)));
        } else if (line.startsWith("ERROR") && !port.isDone()) {
          port.completeExceptionally(new IllegalStateException("securepeer: " + line));
        } else if (line.startsWith("CALLBACK ")) {
          callbacks.add(Integer.parseInt(line.substring(9)));
        } else {
          answers.add(line);
        }
      }
    } catch (IOException e) {
      // The peer ended.
    }
    port.completeExceptionally(new IllegalStateException("securepeer ended"));
  }

  public int port() {
    return port.join();
  }

  /** Sends one command and returns its answer line. */
  public String command(String line) throws Exception {
    synchronized (commands) {
      commands.write(line);
      commands.write('\n');
      commands.flush();
    }
    String a = answers.poll(LIMIT_SECONDS, TimeUnit.SECONDS);
    if (a == null) throw new IllegalStateException("securepeer did not answer " + line);
    return a;
  }

  /** The status with which the peer's next call back ended. */
  public int nextCallback() throws InterruptedException {
    Integer status = callbacks.poll(LIMIT_SECONDS, TimeUnit.SECONDS);
    if (status == null) throw new IllegalStateException("no call back ended");
    return status;
  }

  /** A request of the test program: a message that carries text back in its reply. */
  public static byte[] testRequest(String text) {
    return new Proto.Writer()
        .number(H_VERSION, 1)
        .fixed32(H_EPOCH, 7)
        .fixed32(H_PROG_PROC, 0)
        .number(H_SEQ, 0)
        .number(H_CALLID, 0)
        .number(H_IS_REQUEST, 1)
        .bytes(H_AUX_TEXT, text.getBytes(StandardCharsets.UTF_8))
        .toByteArray();
  }

  /** The text a reply of the test program carried back; it must be a reply. */
  public static String testReplyText(byte[] reply) {
    Proto p = Proto.parse(reply);
    if (p.number(H_IS_REQUEST) != 0) throw new IllegalStateException("not a reply");
    return testText(reply);
  }

  /** The text of a test program's message. */
  public static String testText(byte[] message) {
    return new String(Proto.parse(message).bytes(H_AUX_TEXT), StandardCharsets.UTF_8);
  }

  /** Closes the peer's input, which ends it, and waits for it to exit. */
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

  public int exitValue() {
    return process.exitValue();
  }
}
