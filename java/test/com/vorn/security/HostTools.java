package com.vorn.security;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Runs the host's own tools (id, getent): the oracle the user and group natives are held to. */
final class HostTools {
  private HostTools() {}

  /** The tool's standard output, trimmed; null when it exits non-zero (an unknown name). */
  static String run(String... cmd) throws IOException, InterruptedException {
    Process p = new ProcessBuilder(cmd).redirectErrorStream(false).start();
    byte[] out = p.getInputStream().readAllBytes();
    p.getErrorStream().readAllBytes();
    if (!p.waitFor(30, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      throw new IllegalStateException("no answer from " + Arrays.toString(cmd));
    }
    return p.exitValue() == 0 ? new String(out, StandardCharsets.UTF_8).trim() : null;
  }

  /** The colon-separated fields of a getent line. */
  static String[] getent(String db, String key) throws IOException, InterruptedException {
    String line = run("getent", db, key);
    return line == null ? null : line.split("\n")[0].split(":", -1);
  }

  /** The first lines of a getent database. */
  static List<String[]> entries(String db, int max) throws IOException, InterruptedException {
    List<String[]> out = new ArrayList<>();
    for (String line : run("getent", db).split("\n")) {
      if (out.size() == max) break;
      out.add(line.split(":", -1));
    }
    return out;
  }
}
