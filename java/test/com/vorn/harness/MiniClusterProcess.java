package com.vorn.harness;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * A mini cluster (testing/minicluster) run by its shell program in the foreground: it ends when
 * this object closes its standard input. {@link #ctl} drives its servers' control programs (faults,
 * options, entries, the request log).
 */
public final class MiniClusterProcess implements AutoCloseable {
  /** The fixed endpoint was asked for and another process holds 127.0.0.1:5660. */
  public static final class PortTaken extends Exception {
    private static final long serialVersionUID = 1L;

    PortTaken(String why) {
      super(why);
    }
  }

  private static final long LIMIT_SECONDS = 120;

  private final Process process;
  private final Path home;
  private final Map<String, String> started = new HashMap<>();
  private final StringBuilder output = new StringBuilder();

  /** Starts a cluster in home with the launcher's options (for example --fixed-endpoint). */
  public MiniClusterProcess(Path home, String... options) throws Exception {
    this.home = home;
    List<String> cmd = new ArrayList<>(List.of(binary(), "run", "--home", home.toString()));
    cmd.addAll(List.of(options));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    ChildJvm.withoutSignalChaining(pb.environment());
    process = pb.start();
    CompletableFuture<Boolean> ready = new CompletableFuture<>();
    Thread reader =
        new Thread(
            () -> {
              try (BufferedReader in =
                  new BufferedReader(
                      new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                String line;
                while ((line = in.readLine()) != null) {
                  synchronized (output) {
                    output.append(line).append('\n');
                  }
                  int eq = line.indexOf('=');
                  if (!ready.isDone() && eq > 0) started.put(line.substring(0, eq), line.substring(eq + 1));
                  if (line.startsWith("started in")) ready.complete(true);
                }
              } catch (IOException e) {
                // The cluster ended.
              }
              ready.complete(false);
            },
            "minicluster-output");
    reader.setDaemon(true);
    reader.start();
    boolean ok = ready.get(LIMIT_SECONDS, TimeUnit.SECONDS);
    if (!ok) {
      process.waitFor(10, TimeUnit.SECONDS);
      String out = output();
      if (out.contains("Address already in use")) throw new PortTaken(out);
      throw new IllegalStateException("the mini cluster did not start:\n" + out);
    }
  }

  static String binary() {
    return Paths.get(System.getProperty("vorn.build.dir"), "testing", "minicluster", "vorn_minicluster")
        .toString();
  }

  public String output() {
    synchronized (output) {
      return output.toString();
    }
  }

  public Path home() {
    return home;
  }

  /** The address "127.0.0.1:port" the launcher printed for server i (0 the CLDB). */
  public String address(int server) {
    return started.get(server == 0 ? "CLDB" : "FILESERVER" + server);
  }

  /** The port of server i (0 the CLDB). */
  public int port(int server) {
    String a = address(server);
    return Integer.parseInt(a.substring(a.indexOf(':') + 1));
  }

  /** The first line of the cluster list file: "name ... 127.0.0.1:port". */
  public String clusterLine() throws IOException {
    return Files.readAllLines(home.resolve("conf").resolve("vorn-clusters.conf")).get(0);
  }

  /** Runs "ctl SERVER ARGS..." and returns its standard output; fails when it fails. */
  public String ctl(int server, String... args) throws Exception {
    List<String> cmd = new ArrayList<>(List.of(binary(), "ctl", "--home", home.toString()));
    cmd.add(Integer.toString(server));
    cmd.addAll(List.of(args));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    ChildJvm.withoutSignalChaining(pb.environment());
    Process p = pb.start();
    byte[] out = p.getInputStream().readAllBytes();
    if (!p.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      throw new IllegalStateException("ctl " + String.join(" ", args) + " did not end");
    }
    String text = new String(out, StandardCharsets.UTF_8);
    if (p.exitValue() != 0) throw new IllegalStateException("ctl " + String.join(" ", args) + ": " + text);
    return text;
  }

  /** How many calls of program and procedure server i logged so far. */
  public int logged(int server, int program, int procedure) throws Exception {
    String out = ctl(server, "log", Integer.toString(program), Integer.toString(procedure));
    int n = 0;
    for (String line : out.split("\n")) {
      if (line.startsWith("call ")) n++;
    }
    return n;
  }

  /** Closes the cluster's standard input, which stops it, and waits for it. */
  @Override
  public void close() throws IOException {
    process.getOutputStream().close();
    try {
      if (!process.waitFor(60, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
    } catch (InterruptedException e) {
      process.destroyForcibly();
      Thread.currentThread().interrupt();
    }
  }
}
