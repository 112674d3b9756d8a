package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.ChildJvm;
import com.vorn.harness.MiniClusterProcess;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.jupiter.api.Test;

/**
 * Handles, pages, names and named users as Java programs of their own use them, in a JVM of its
 * own with -Xcheck:jni silent.
 */
class HandleSafetyTest {
  /** Natives that refuse a closed client without a word. */
  static final Set<String> SILENT =
      Set.of(
          "readRPC", "writeRPC", "flushJniBuffers", "adviseFile", "closeFile", "openFidWithParams",
          "openFid", "createFid", "mkdirsFid", "removeFid", "getFidServers", "createVolLink",
          "deleteVolLink", "mountVolume", "unmountVolume", "getPathFromFid", "createSnapshot",
          "getContainerInfo", "getZkConnectString", "getStatus", "scanKV", "lookupkv",
          "scankvgivenfid", "PutOrDeleteRPC", "FlushPuts", "GetRPC", "FreeArena", "GetSchema",
          "GetColumnFamilyName", "GetColumnFamilyId", "ScanNext", "ScannerClearOldBuffer",
          "ScannerClose", "BulkLoaderAppend", "BulkLoaderClose");

  /** Table natives that trace a table handle naming nothing (the others refuse it silently). */
  static final Set<String> TABLE_TRACED =
      Set.of("GetScanner", "IncrementRPC", "CheckAndPutOrDeleteRPC", "AppendRPC", "GetBulkLoader");

  /** The refusals of 100 that are traced: the first three, then each power of two. */
  static final int TRACED = 8;

  @Test
  void handlesPagesNamesAndUsers() {
    ChildJvm.assertClean(ChildJvm.runTests(HandleSafetyScenarios.class, Map.of()));
  }

  @Test
  void refusedHandlesAreTracedAFewTimesEachSayingWhichIsClosed() throws Exception {
    ChildJvm.Result r;
    try (MiniClusterProcess mc = MiniClusterProcess.start(null, false)) {
      r = ChildJvm.runMain(ClosedClientProbe.class, List.of(), mc.env(), null);
    }
    ChildJvm.assertClean(r);
    // The trace records each native's calls wrote, after the line that names it and the handle.
    Map<String, List<String>> written = new LinkedHashMap<>();
    Map<String, String> refused = new LinkedHashMap<>();
    List<String> section = null;
    for (String line : r.output.split("\n")) {
      if (line.startsWith("native ")) {
        String[] w = line.split(" ");
        section = new ArrayList<>();
        written.put(w[1], section);
        refused.put(w[1], ": " + w[2] + " handle " + w[3] + " is closed");
      } else if (section != null && line.contains(" ERROR ")) {
        section.add(line);
      }
    }
    assertTrue(written.containsKey("end"), r.output);
    Map<String, Integer> expected = new LinkedHashMap<>();
    for (String name : ClosedClientProbe.natives().keySet()) {
      expected.put(name, SILENT.contains(name) ? 0 : TRACED);
    }
    for (String name : ClosedClientProbe.tableNatives().keySet()) {
      expected.put("table:" + name, TABLE_TRACED.contains(name) ? TRACED : 0);
    }
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, Integer> e : expected.entrySet()) {
      String name = e.getKey();
      String call = name.substring(name.indexOf(':') + 1).toLowerCase() + " failed";
      List<String> lines = written.get(name);
      boolean right = lines != null && lines.size() == e.getValue();
      for (String line : lines != null ? lines : List.<String>of()) {
        right &= line.toLowerCase().contains(call) && line.contains(refused.get(name));
      }
      if (!right) wrong.add(name + ": " + lines);
    }
    assertEquals(List.of(), wrong);
  }
}
