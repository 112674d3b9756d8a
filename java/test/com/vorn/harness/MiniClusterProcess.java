package com.vorn.harness;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A mini cluster (testing/minicluster) run by its shell program for a Java test: a CLDB and file
 * servers as processes on 127.0.0.1 under a temporary home, which {@link #close} stops and
 * removes. Faults and options go through the program's "ctl" command.
 */
public final class MiniClusterProcess implements AutoCloseable {
  /** 127.0.0.1 as the address part of a server address value. */
  public static final long LOOPBACK = 0x7f000001L;

  private static final long LIMIT_SECONDS = 120;

  private final String home;
  private final Map<String, String> started;

  private MiniClusterProcess(String home, Map<String, String> started) {
    this.home = home;
    this.started = started;
  }

  private static String program() {
    return Paths.get(System.getProperty("vorn.build.dir"), "testing", "minicluster", "vorn_minicluster")
        .toString();
  }

  private static String run(List<String> cmd) {
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    ChildJvm.withoutSignalChaining(pb.environment());
    try {
      Process p = pb.start();
      p.getOutputStream().close();
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      try (InputStream in = p.getInputStream()) {
        in.transferTo(out);
      }
      if (!p.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS)) {
        p.destroyForcibly();
        throw new IllegalStateException(String.join(" ", cmd) + ": did not finish");
      }
      String text = out.toString(StandardCharsets.UTF_8);
      if (p.exitValue() != 0) {
        throw new IllegalStateException(String.join(" ", cmd) + " failed: " + text);
      }
      return text;
    } catch (IOException | InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  /** Starts a cluster of a CLDB and `fileservers` file servers. */
  public static MiniClusterProcess start(int fileservers) {
    String text =
        run(List.of(program(), "start", "--fileservers", Integer.toString(fileservers)));
    Map<String, String> values = new HashMap<>();
    for (String line : text.split("\n")) {
      int eq = line.indexOf('=');
      if (eq > 0) values.put(line.substring(0, eq), line.substring(eq + 1).trim());
    }
    String home = values.get("VORN_HOME");
    if (home == null) throw new IllegalStateException("no VORN_HOME in: " + text);
    return new MiniClusterProcess(home, values);
  }

  public Path home() {
    return Paths.get(home);
  }

  /** The port of server i (0 the CLDB, then the file servers). */
  public int port(int server) {
    String v = started.get(server == 0 ? "CLDB" : "FILESERVER" + server);
    if (v == null) throw new IllegalArgumentException("no server " + server);
    return Integer.parseInt(v.substring(v.lastIndexOf(':') + 1));
  }

  /** The server address value (IPv4 address << 32 | port) of server i. */
  public long address(int server) {
    return LOOPBACK << 32 | port(server);
  }

  /** Runs "ctl" for server i, for example ctl(1, "fault", "28", "23", "status", "28"). */
  public String ctl(int server, String... args) {
    List<String> cmd =
        new ArrayList<>(List.of(program(), "ctl", "--home", home, Integer.toString(server)));
    cmd.addAll(Arrays.asList(args));
    return run(cmd);
  }

  @Override
  public void close() {
    run(List.of(program(), "stop", "--home", home));
  }
}
