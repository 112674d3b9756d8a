package com.vorn.harness;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Map;
import java.util.TreeMap;

/**
 * Loads the library in a fresh JVM and reports what loading changed: the threads of the process
 * (by id, with their names) and its open descriptors (with their targets). Prints "NEWTHREAD",
 * "NEWFD" and "LOADER" lines, then "LOADED". Run by {@link LibraryLoadTest}.
 */
public final class LoadProbe {
  private LoadProbe() {}

  static Map<String, String> threads() throws IOException {
    Map<String, String> out = new TreeMap<>();
    try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
      for (Path t : tasks) {
        try {
          out.put(t.getFileName().toString(), Files.readString(t.resolve("comm")).trim());
        } catch (IOException e) {
          // The thread ended while we looked.
        }
      }
    }
    return out;
  }

  static Map<String, String> descriptors() throws IOException {
    Map<String, String> out = new TreeMap<>();
    try (DirectoryStream<Path> fds = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
      for (Path f : fds) {
        try {
          out.put(f.getFileName().toString(), Files.readSymbolicLink(f).toString());
        } catch (IOException e) {
          // The listing's own descriptor, already closed.
        }
      }
    }
    return out;
  }

  public static void main(String[] args) throws Exception {
    // Everything the measurement and the loader use is loaded first, so
    // that only the library's own load happens in between.
    threads();
    descriptors();
    try {
      System.loadLibrary("NoSuchLibraryForTheProbe");
    } catch (UnsatisfiedLinkError expected) {
      // The loader's classes are in place now.
    }
    String loader = Files.readString(Paths.get("/proc/thread-self/comm"), StandardCharsets.UTF_8);
    Map<String, String> threadsBefore = threads();
    Map<String, String> fdsBefore = descriptors();
    System.loadLibrary("VornClient");
    Map<String, String> threadsAfter = threads();
    Map<String, String> fdsAfter = descriptors();
    for (Map.Entry<String, String> t : threadsAfter.entrySet()) {
      if (!threadsBefore.containsKey(t.getKey())) {
        System.out.println("NEWTHREAD " + t.getKey() + " " + t.getValue());
      }
    }
    for (Map.Entry<String, String> f : fdsAfter.entrySet()) {
      if (!f.getValue().equals(fdsBefore.get(f.getKey()))) {
        System.out.println("NEWFD " + f.getKey() + " " + f.getValue());
      }
    }
    System.out.println("LOADER " + loader.trim());
    System.out.println("LOADED");
  }
}
