package com.vorn.harness;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Runs Java code in a fresh virtual machine with the settings of the test run (-Xcheck:jni, the
 * library path, the build directory): a JUnit class of scenarios, or a class with a main method.
 * A fresh process gives each group of native tests its own RPC layer, its own environment and
 * its own load of the library, and lets the parent check that -Xcheck:jni reported nothing.
 */
public final class ChildJvm {
  /**
   * How the JVM begins its complaints about native code (-Xcheck:jni, and its check of the signal
   * handlers that native code may have changed).
   */
  private static final List<String> JNI_COMPLAINTS =
      Arrays.asList("WARNING", "Warning:", "FATAL ERROR in native method");

  /**
   * What the library prints when something asks for a cluster option before the options were
   * read: never on a normal start, so no child may print it.
   */
  private static final String EARLY_OPTION_READ = "called without parsing Conf file";

  private static final long LIMIT_SECONDS = 300;

  private ChildJvm() {}

  /** The exit code and the merged standard output and error of a child. */
  public static final class Result {
    public final int exitCode;
    public final String output;

    Result(int exitCode, String output) {
      this.exitCode = exitCode;
      this.output = output;
    }
  }

  /** The directory the test classes were loaded from. */
  public static Path classesDir() {
    try {
      return Paths.get(ChildJvm.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    } catch (java.net.URISyntaxException e) {
      throw new IllegalStateException(e);
    }
  }

  private static List<String> baseCommand(List<String> jvmOptions) {
    List<String> cmd = new ArrayList<>();
    cmd.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    cmd.add("-Dvorn.build.dir=" + System.getProperty("vorn.build.dir"));
    cmd.addAll(jvmOptions);
    return cmd;
  }

  /** Runs the JUnit tests of one class (a name the parent's scan does not pick up). */
  public static Result runTests(Class<?> scenarios, Map<String, String> env) {
    List<String> cmd = baseCommand(List.of());
    cmd.add("-jar");
    cmd.add(System.getProperty("java.class.path"));
    cmd.addAll(
        List.of(
            "--class-path",
            classesDir().toString(),
            "--select-class",
            scenarios.getName(),
            "--disable-banner",
            "--details=tree",
            "--fail-if-no-tests"));
    return run(cmd, env, null);
  }

  /** Runs main(args) of a class. */
  public static Result runMain(
      Class<?> mainClass, List<String> jvmOptions, Map<String, String> env, Path workDir,
      String... args) {
    List<String> cmd = baseCommand(jvmOptions);
    cmd.add("-cp");
    cmd.add(classesDir().toString());
    cmd.add(mainClass.getName());
    cmd.addAll(Arrays.asList(args));
    return run(cmd, env, workDir);
  }

  /**
   * Takes the JVM's signal chaining out of an environment inherited from a child JVM, for a
   * process that is not a JVM (the peers): the chaining library complains when loaded elsewhere.
   * Child JVMs run without it: the library changes none of the JVM's signal handlers, and
   * -Xcheck:jni would say so if it did.
   */
  public static void withoutSignalChaining(Map<String, String> env) {
    String preload = env.get("LD_PRELOAD");
    if (preload == null) return;
    StringBuilder kept = new StringBuilder();
    for (String lib : preload.split(":")) {
      if (lib.isEmpty() || lib.endsWith("/libjsig.so")) continue;
      if (kept.length() > 0) kept.append(':');
      kept.append(lib);
    }
    if (kept.length() == 0) {
      env.remove("LD_PRELOAD");
    } else {
      env.put("LD_PRELOAD", kept.toString());
    }
  }

  private static Result run(List<String> cmd, Map<String, String> env, Path workDir) {
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    pb.environment().putAll(env);
    if (workDir != null) pb.directory(workDir.toFile());
    try {
      Process p = pb.start();
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      Thread reader =
          new Thread(
              () -> {
                try (InputStream in = p.getInputStream()) {
                  in.transferTo(out);
                } catch (IOException e) {
                  // The process ended; what was read is kept.
                }
              });
      reader.start();
      p.getOutputStream().close();
      if (!p.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS)) {
        p.destroyForcibly();
        p.waitFor();
        reader.join(10000);
        fail("child JVM did not finish in " + LIMIT_SECONDS + " s:\n" + out);
      }
      reader.join(10000);
      return new Result(p.exitValue(), out.toString(StandardCharsets.UTF_8));
    } catch (IOException | InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  /** The child exited with 0 and -Xcheck:jni printed no complaint. */
  public static void assertClean(Result r) {
    assertEquals(0, r.exitCode, r.output);
    for (String c : JNI_COMPLAINTS) assertFalse(r.output.contains(c), "-Xcheck:jni: " + r.output);
    assertFalse(r.output.contains(EARLY_OPTION_READ), "an option read before the start: " + r.output);
  }
}
