package com.vorn.fs.jni;

/** Loads libVornClient.so (from java.library.path) once for every class that declares natives. */
public final class NativeLibrary {
  private static boolean loaded;

  private NativeLibrary() {}

  /** Loads the library unless it is loaded; throws UnsatisfiedLinkError when it cannot be found. */
  public static synchronized void load() {
    if (!loaded) {
      System.loadLibrary("VornClient");
      loaded = true;
    }
  }
}
