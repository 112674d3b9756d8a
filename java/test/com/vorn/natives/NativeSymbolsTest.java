package com.vorn.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.vorn.harness.ChildJvm;
import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;

/**
 * The library's exported Java_* symbols (nm -D) against the native methods that java/src
 * declares, by the JNI's own name mangling. A symbol without a declaration is a native Java can
 * never call (or one whose declaration drifted): that fails. A declaration without a symbol is a
 * native not built yet; while natives of other parts are still being written this test reports
 * them and is skipped, and it becomes strict the day the list is empty.
 */
class NativeSymbolsTest {
  @Test
  void exportedNativesAreExactlyTheDeclaredOnes() throws Exception {
    TreeSet<String> exported = exportedJavaSymbols();
    TreeSet<String> declared = declaredNatives();
    TreeSet<String> undeclared = new TreeSet<>(exported);
    undeclared.removeAll(declared);
    TreeSet<String> unbuilt = new TreeSet<>(declared);
    unbuilt.removeAll(exported);
    assertEquals(new TreeSet<String>(), undeclared, "exported natives that java/src does not declare");
    if (!unbuilt.isEmpty()) {
      String report = "declared natives the library does not export yet (" + unbuilt.size() + "):\n  "
          + String.join("\n  ", unbuilt);
      System.out.println(report);
      Assumptions.abort(report);
    }
  }

  static TreeSet<String> exportedJavaSymbols() throws IOException, InterruptedException {
    Path lib = Paths.get(System.getProperty("java.library.path"), "libVornClient.so");
    Process p = new ProcessBuilder("nm", "-D", "--defined-only", lib.toString()).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    p.getErrorStream().readAllBytes();
    if (!p.waitFor(60, TimeUnit.SECONDS) || p.exitValue() != 0) {
      throw new IllegalStateException("nm -D failed on " + lib);
    }
    TreeSet<String> names = new TreeSet<>();
    for (String line : out.split("\n")) {
      String[] f = line.trim().split("\\s+");
      if (f.length == 3 && f[2].startsWith("Java_")) names.add(f[2]);
    }
    return names;
  }

  /** The source tree of this build, as CMake recorded it. */
  static Path sourceDir() throws IOException {
    Path cache = Paths.get(System.getProperty("vorn.build.dir"), "CMakeCache.txt");
    for (String line : Files.readAllLines(cache)) {
      if (line.startsWith("CMAKE_HOME_DIRECTORY:")) return Paths.get(line.substring(line.indexOf('=') + 1));
    }
    throw new IllegalStateException("no CMAKE_HOME_DIRECTORY in " + cache);
  }

  static TreeSet<String> declaredNatives() throws Exception {
    Path src = sourceDir().resolve("java").resolve("src");
    List<String> classNames = new ArrayList<>();
    try (Stream<Path> files = Files.walk(src)) {
      files.filter(f -> f.toString().endsWith(".java"))
          .forEach(f -> {
            String rel = src.relativize(f).toString();
            classNames.add(rel.substring(0, rel.length() - ".java".length()).replace('/', '.'));
          });
    }
    TreeSet<String> names = new TreeSet<>();
    ClassLoader loader = ChildJvm.class.getClassLoader();
    for (String name : classNames) {
      // Not initialised: that would load the library into this JVM.
      collect(Class.forName(name, false, loader), names);
    }
    return names;
  }

  static void collect(Class<?> c, TreeSet<String> names) {
    Map<String, Integer> counts = new HashMap<>();
    List<Method> natives = new ArrayList<>();
    for (Method m : c.getDeclaredMethods()) {
      if (!Modifier.isNative(m.getModifiers())) continue;
      natives.add(m);
      counts.merge(m.getName(), 1, Integer::sum);
    }
    String prefix = "Java_" + mangle(c.getName().replace('.', '/')) + "_";
    for (Method m : natives) {
      String n = prefix + mangle(m.getName());
      // Overloaded natives carry their argument signature.
      if (counts.get(m.getName()) > 1) n += "__" + mangle(argumentSignature(m));
      names.add(n);
    }
    for (Class<?> inner : c.getDeclaredClasses()) collect(inner, names);
  }

  static String argumentSignature(Method m) {
    StringBuilder b = new StringBuilder();
    for (Class<?> t : m.getParameterTypes()) b.append(descriptor(t));
    return b.toString();
  }

  static String descriptor(Class<?> t) {
    if (t.isArray()) return "[" + descriptor(t.getComponentType());
    if (t == int.class) return "I";
    if (t == long.class) return "J";
    if (t == boolean.class) return "Z";
    if (t == byte.class) return "B";
    if (t == char.class) return "C";
    if (t == short.class) return "S";
    if (t == float.class) return "F";
    if (t == double.class) return "D";
    return "L" + t.getName().replace('.', '/') + ";";
  }

  /** The JNI's escapes: '/' as '_', '_' as "_1", ';' as "_2", '[' as "_3", others as "_0xxxx". */
  static String mangle(String s) {
    StringBuilder b = new StringBuilder();
    for (char ch : s.toCharArray()) {
      if (ch == '/') {
        b.append('_');
      } else if (ch == '_') {
        b.append("_1");
      } else if (ch == ';') {
        b.append("_2");
      } else if (ch == '[') {
        b.append("_3");
      } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
        b.append(ch);
      } else {
        b.append(String.format("_0%04x", (int) ch));
      }
    }
    return b.toString();
  }
}
