package com.vorn.harness;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;

import org.junit.jupiter.api.Test;

/**
 * The JVM finds and loads the library from the build tree. (That loading starts
 * no thread and opens nothing is checked by a native test, where no JVM threads
 * come and go.)
 */
class LibraryLoadTest {
  @Test
  void libraryLoads() {
    assertDoesNotThrow(() -> System.loadLibrary("VornClient"));
  }
}
