package com.vorn.harness;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The JVM finds and loads the library; loading starts no thread and opens nothing. The library is
 * loaded in child JVMs only (see {@link ChildJvm}), so this JVM's output stays free of them.
 */
class LibraryLoadTest {
  /**
   * Threads the JVM itself may start at any time. A thread of the library would carry the name of
   * the thread that loaded it, which is none of these.
   */
  private static final Pattern JVM_THREADS =
      Pattern.compile(
          "C[12] CompilerThre|GC Thread#\\d+|G1 .*|VM Periodic Tas|Attach Listener|"
              + "Common-Cleaner|Sweeper thread|Service Thread|Monitor Deflati|Notification Thr");

  @Test
  void libraryLoads() {
    ChildJvm.Result r = ChildJvm.runMain(LoadProbe.class, List.of(), Map.of(), null);
    ChildJvm.assertClean(r);
    assertTrue(r.output.contains("LOADED"), r.output);
  }

  @Test
  void loadingStartsNoThreadAndOpensNothing(@TempDir Path dir) throws Exception {
    // An interpreter-only JVM with the serial collector starts no helper
    // threads of its own while the probe runs.
    ChildJvm.Result r =
        ChildJvm.runMain(
            LoadProbe.class,
            List.of("-Xint", "-XX:+UseSerialGC", "-XX:-UsePerfData"),
            Map.of(),
            dir);
    ChildJvm.assertClean(r);
    assertTrue(r.output.contains("LOADED"), r.output);
    String loader = null;
    List<String> unexpected = new ArrayList<>();
    for (String line : r.output.split("\n")) {
      if (line.startsWith("LOADER ")) loader = line.substring(7);
    }
    for (String line : r.output.split("\n")) {
      if (line.startsWith("NEWFD ")) unexpected.add(line);
      if (line.startsWith("NEWTHREAD ")) {
        String name = line.split(" ", 3)[2];
        if (name.equals(loader) || !JVM_THREADS.matcher(name).matches()) unexpected.add(line);
      }
      if (!line.isEmpty() && !line.matches("(NEWFD|NEWTHREAD|LOADER|LOADED).*")) {
        unexpected.add(line);
      }
    }
    assertEquals(List.of(), unexpected, r.output);
    // Nothing was written where the process ran (no trace or log files).
    try (Stream<Path> left = Files.list(dir)) {
      assertEquals(0, left.count());
    }
  }
}
