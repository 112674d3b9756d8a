package com.vorn.fs.jni;

import com.vorn.harness.ChildJvm;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.SecureRandom;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The RPC and security natives over secure bindings, against peer processes, each group in a JVM
 * of its own with a key-file key made for the run (the peers it starts inherit it) and -Xcheck:jni
 * silent.
 */
class SecureRpcTest {
  static Map<String, String> env(Path dir) throws Exception {
    byte[] key = new byte[32];
    new SecureRandom().nextBytes(key);
    Path keyFile = dir.resolve("keyfilekey");
    Files.createFile(
        keyFile, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    Files.write(keyFile, key);
    return Map.of(
        "VORN_KEYFILE_KEY_FILE", keyFile.toString(),
        "VORN_TICKETFILE_LOCATION", dir.resolve("no-ticket-file").toString(),
        "VORN_HOME", dir.resolve("home").toString(),
        "VORN_TEST_DIR", dir.toString());
  }

  @Test
  void client(@TempDir Path dir) throws Exception {
    ChildJvm.assertClean(ChildJvm.runTests(SecureClientScenarios.class, env(dir)));
  }

  @Test
  void server(@TempDir Path dir) throws Exception {
    ChildJvm.assertClean(ChildJvm.runTests(SecureServerScenarios.class, env(dir)));
  }

  @Test
  void serverKeys(@TempDir Path dir) throws Exception {
    ChildJvm.assertClean(ChildJvm.runTests(ServerKeyScenarios.class, env(dir)));
  }
}
