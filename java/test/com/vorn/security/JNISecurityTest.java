package com.vorn.security;

import com.vorn.harness.ChildJvm;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.SecureRandom;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The security natives in a JVM of their own, with a key-file key made for the run and a default
 * ticket file that does not exist, and -Xcheck:jni silent.
 */
class JNISecurityTest {
  @Test
  void securityNatives(@TempDir Path dir) throws Exception {
    byte[] key = new byte[32];
    new SecureRandom().nextBytes(key);
    Path keyFile = dir.resolve("keyfilekey");
    Files.createFile(keyFile, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    Files.write(keyFile, key);
    Map<String, String> env =
        Map.of(
            "VORN_KEYFILE_KEY_FILE", keyFile.toString(),
            "VORN_TICKETFILE_LOCATION", dir.resolve("no-ticket-file").toString(),
            "VORN_TEST_DIR", dir.toString());
    ChildJvm.assertClean(ChildJvm.runTests(SecurityScenarios.class, env));
  }
}
