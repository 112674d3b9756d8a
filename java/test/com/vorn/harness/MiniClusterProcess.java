package com.vorn.harness;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * A mini cluster (testing/minicluster) run through its shell program: a CLDB and file servers on
 * 127.0.0.1 in processes of their own, with a home directory under the test's temporary
 * directory. {@link #env()} is what a child JVM needs to be a client of it (and {@link
 * #CLDB_PORT_ENV} its CLDB's port); {@link #ctl} drives a server's control program. Closing stops
 * the servers and removes the home.
 */
public final class MiniClusterProcess implements AutoCloseable {
  /** The variable through which a child JVM learns the CLDB's port. */
  public static final String CLDB_PORT_ENV = "VORN_TEST_CLDB_PORT";

  /** 127.0.0.1 as the address part of a server address value. */
  public static final long LOOPBACK = 0x7f000001L;

  private static final long LIMIT_SECONDS = 120;

  /** The launcher was asked for the fixed endpoint and another process holds 127.0.0.1:5660. */
  public static final class PortTaken extends IOException {
    private static final long serialVersionUID = 1L;

    PortTaken(String why) {
      super(why);
    }
  }

  private final Path home;
  private final Map<String, String> env = new HashMap<>();
  private final Map<String, String> printed;
  private final int cldbPort;
  private final Map<Integer, Integer> ports = new HashMap<>();

  private MiniClusterProcess(Path home, Map<String, String> printed) {
    this.home = home;
    this.printed = printed;
    String cldb = printed.get("CLDB");
    this.cldbPort = Integer.parseInt(cldb.substring(cldb.lastIndexOf(':') + 1));
    ports.put(0, cldbPort);
    for (Map.Entry<String, String> e : printed.entrySet()) {
      if (!e.getKey().matches("FILESERVER[0-9]+")) continue;
      String v = e.getValue();
      ports.put(
          Integer.parseInt(e.getKey().substring("FILESERVER".length())),
          Integer.parseInt(v.substring(v.lastIndexOf(':') + 1)));
    }
    env.put("VORN_HOME", home.toString());
    env.put(CLDB_PORT_ENV, Integer.toString(cldbPort));
    for (String k : List.of("VORN_TICKETFILE_LOCATION", "VORN_KEYFILE_KEY_FILE")) {
      if (printed.containsKey(k)) env.put(k, printed.get(k));
    }
  }

  /**
   * Starts a cluster named {@code name} (null: the launcher's default) in a new home, with further
   * launcher options (for example "--fileservers", "1" or "--fixed-endpoint"). Throws {@link
   * PortTaken} when the fixed endpoint was asked for and its port is taken.
   */
  public static MiniClusterProcess start(String name, boolean secure, String... options)
      throws IOException {
    Path tmp = Paths.get(System.getProperty("java.io.tmpdir"));
    Path home = Files.createTempDirectory(tmp, "vorn-mc-");
    List<String> args = new ArrayList<>(List.of("start", "--home", home.toString()));
    if (name != null) args.addAll(List.of("--name", name));
    if (secure) args.add("--secure");
    args.addAll(List.of(options));
    String out;
    try {
      out = run(args);
    } catch (IOException e) {
      deleteTree(home);
      if (String.valueOf(e.getMessage()).contains("Address already in use")) throw new PortTaken(e.getMessage());
      throw e;
    }
    Map<String, String> printed = new HashMap<>();
    for (String line : out.split("\n")) {
      int eq = line.indexOf('=');
      if (eq > 0 && line.substring(0, eq).matches("[A-Z_0-9]+")) {
        printed.put(line.substring(0, eq), line.substring(eq + 1).trim());
      }
    }
    if (!printed.containsKey("CLDB")) {
      deleteTree(home);
      throw new IOException("vorn_minicluster start printed no CLDB:\n" + out);
    }
    return new MiniClusterProcess(home, printed);
  }

  public Path home() {
    return home;
  }

  public int cldbPort() {
    return cldbPort;
  }

  /** The port of server i (0 the CLDB, then the file servers). */
  public int port(int server) {
    Integer p = ports.get(server);
    if (p == null) throw new IllegalArgumentException("no server " + server);
    return p;
  }

  /** The server address value (IPv4 address << 32 | port) of server i. */
  public long address(int server) {
    return LOOPBACK << 32 | port(server);
  }

  /** The first line of the cluster list file: "name ... 127.0.0.1:port". */
  public String clusterLine() throws IOException {
    return Files.readAllLines(home.resolve("conf").resolve("vorn-clusters.conf")).get(0);
  }

  /** How many calls of program and procedure (0: every procedure) server i logged so far. */
  public int logged(int server, int program, int procedure) throws IOException {
    int n = 0;
    for (String line : ctl(server, "log", "" + program, "" + procedure).split("\n")) {
      if (line.startsWith("call ")) n++;
    }
    return n;
  }

  /** The environment of a client process of this cluster. */
  public Map<String, String> env() {
    return new HashMap<>(env);
  }

  /** The CLDB list OpenClient takes: 127.0.0.1 in the upper 32 bits, the port below. */
  public static long[] cldbs(int port) {
    return new long[] {(0x7f000001L << 32) | port};
  }

  /** Runs a control command on server {@code server} (0 the CLDB); returns its output. */
  public String ctl(int server, String... args) throws IOException {
    List<String> cmd = new ArrayList<>(List.of("ctl", "--home", home.toString(), "" + server));
    cmd.addAll(List.of(args));
    return run(cmd);
  }

  /**
   * Stops file server {@code server}'s process (it accepts connections and answers nothing, its
   * control program neither) until {@link #resume}; returns once it is stopped.
   */
  public void pause(int server) throws IOException {
    run(List.of("pause", "--home", home.toString(), "" + server));
  }

  /** Lets a paused file server go on. */
  public void resume(int server) throws IOException {
    run(List.of("resume", "--home", home.toString(), "" + server));
  }

  /** Runs a client's main road: directory {@code dir} of the root with a written file "data". */
  public void mainRoad(String dir) throws IOException {
    run(List.of("client", "--home", home.toString(), "--dir", dir));
  }

  /** Lists {@code other} in this cluster's cluster list, so that its clients know both. */
  public void addCluster(MiniClusterProcess other) throws IOException {
    run(List.of("addcluster", "--home", home.toString(), other.home.toString()));
  }

  @Override
  public void close() throws IOException {
    try {
      run(List.of("stop", "--home", home.toString()));
    } finally {
      deleteTree(home);
    }
  }

  private static String run(List<String> args) throws IOException {
    List<String> cmd = new ArrayList<>();
    cmd.add(
        Paths.get(
                System.getProperty("vorn.build.dir"), "testing", "minicluster", "vorn_minicluster")
            .toString());
    cmd.addAll(args);
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    ChildJvm.withoutSignalChaining(pb.environment());
    Process p = pb.start();
    p.getOutputStream().close();
    String out;
    try (InputStream in = p.getInputStream()) {
      // The launcher's servers keep running, but none holds its output.
      out = new String(in.readAllBytes(), StandardCharsets.UTF_8);
    }
    try {
      if (!p.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS)) {
        p.destroyForcibly();
        throw new IOException("vorn_minicluster " + args + " did not finish:\n" + out);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException(e);
    }
    if (p.exitValue() != 0) {
      throw new IOException("vorn_minicluster " + args + " failed:\n" + out);
    }
    return out;
  }

  private static void deleteTree(Path dir) throws IOException {
    if (!Files.exists(dir)) return;
    try (Stream<Path> s = Files.walk(dir)) {
      for (Path p : (Iterable<Path>) s.sorted(Comparator.reverseOrder())::iterator) {
        Files.deleteIfExists(p);
      }
    }
  }
}
