package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * The file I/O, fid and block-location natives against a mini cluster, each group in a JVM of
 * its own with -Xcheck:jni silent.
 */
class FileIoTest {
  @Test
  void fileIo() {
    ChildJvm.assertClean(ChildJvm.runTests(FileIoScenarios.class, Map.of()));
  }

  @Test
  void fids() {
    ChildJvm.assertClean(ChildJvm.runTests(FidScenarios.class, Map.of()));
  }
}
