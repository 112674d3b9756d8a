/*
 * Checks ErrnoString against a table of numbers and their expected texts, both inside 0..131 and
 * outside it.
 */
#include "fs/common/port/errno_string.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace port {
namespace {

TEST(ErrnoStringTest, TextsByNumber) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {0, "No error"},
      {2, "No such file or directory"},
      {22, "Invalid argument"},
      {36, "File name too long"},
      {41, "Try again"},                      // repeats 11
      {58, "Resource deadlock would occur"},  // repeats 35
      {81, ".lib section in a.out corrupted"},
      {116, "Stale NFS file handle"},
      {131, "State not recoverable"},
      {132, "Unknown error"},
      {138, "Unknown error"},  // the system's own time-out code has no text
      {-1, "Unknown error"},
  };
  // The number is printed on a mismatch, since one loop runs the whole table and the source line
  // alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_STREQ(ErrnoString(c.err), c.text) << c.err;
}

}  // namespace
}  // namespace port
}  // namespace vorn
