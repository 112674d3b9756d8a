package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

/**
 * A C++ exception thrown inside a native becomes the native's failure value, with the code in
 * the holder or the Java exception a throwing native uses, and the JVM goes on. Child JVM (the
 * test library of {@link ResultProbe}).
 */
class BoundaryGuardScenarios {
  static final int BAD_ALLOC = 1;
  static final int STD_EXCEPTION = 2;
  static final int OTHER = 3;

  @Test
  void anExceptionBecomesTheFailureValueAndItsCode() {
    // kind, holder's code after the holder form, plain form's value
    int[][] cases = {
      {BAD_ALLOC, 12, -12},
      {STD_EXCEPTION, 5, -5},
      {OTHER, 5, -5},
      {0, 0, 0},
    };
    for (int[] c : cases) {
      ErrorHolder h = new ErrorHolder();
      int want = c[0] == 0 ? 0 : -1;
      assertEquals(want, ResultProbe.guardedWithHolder(c[0], h), "kind " + c[0]);
      assertEquals(c[1], h.error, "kind " + c[0]);
      assertEquals(c[2], ResultProbe.guardedPlain(c[0]), "kind " + c[0]);
    }
    // A null holder: the value alone.
    assertEquals(-1, ResultProbe.guardedWithHolder(BAD_ALLOC, null));
  }

  @Test
  void aThrowingNativeThrowsTheJavaCounterpart() {
    assertThrows(OutOfMemoryError.class, () -> ResultProbe.guardedThrowing(BAD_ALLOC));
    RuntimeException e =
        assertThrows(RuntimeException.class, () -> ResultProbe.guardedThrowing(STD_EXCEPTION));
    assertEquals("probe failure", e.getMessage());
    assertThrows(RuntimeException.class, () -> ResultProbe.guardedThrowing(OTHER));
    // The library goes on as before.
    assertEquals(0, ResultProbe.guardedThrowing(0));
    assertEquals(0, ResultProbe.cacheClasses());
  }
}
