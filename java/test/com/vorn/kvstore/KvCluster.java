package com.vorn.kvstore;

import com.vorn.harness.Proto;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** What the scenarios of a child JVM need of the mini cluster its parent started. */
final class KvCluster {
  /** The cluster's root volume lives in this container of file server 1. */
  static final int ROOT_CID = 65537;

  private KvCluster() {}

  /** "ctl 1 ARGS..." on the parent's cluster; its output. */
  static String ctl(String... args) throws IOException, InterruptedException {
    List<String> cmd = new ArrayList<>();
    cmd.add(Paths.get(System.getProperty("vorn.build.dir"), "testing", "minicluster", "vorn_minicluster").toString());
    cmd.addAll(List.of("ctl", "--home", System.getenv("VORN_TEST_CLUSTER_HOME"), "1"));
    cmd.addAll(List.of(args));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    pb.environment().remove("LD_PRELOAD");
    Process p = pb.start();
    byte[] out = p.getInputStream().readAllBytes();
    if (!p.waitFor(60, TimeUnit.SECONDS) || p.exitValue() != 0) {
      p.destroyForcibly();
      throw new IllegalStateException("ctl " + String.join(" ", args) + ": " + new String(out, StandardCharsets.UTF_8));
    }
    return new String(out, StandardCharsets.UTF_8);
  }

  /** Calls of file-server procedure proc that server 1 logged. */
  static int logged(int proc) throws IOException, InterruptedException {
    int n = 0;
    for (String line : ctl("log", "28", Integer.toString(proc)).split("\n")) {
      if (line.startsWith("call ")) n++;
    }
    return n;
  }

  /** "cid.cinum.uniq" of a serialised FidMsg. */
  static String fidText(byte[] fid) {
    Proto p = Proto.parse(fid);
    return p.number(1) + "." + p.number(2) + "." + p.number(3);
  }
}
