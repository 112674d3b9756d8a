// The format-string table of the trace dump tools.
//
// A saved record area holds only the addresses of its format texts; a file
// of "%p text" lines (one per format, at most 511 characters) maps them back.
// GTraceBuffer::DumpWithFormatFile reads such a file into a table and prints
// the area with it.
#ifndef VORN_FS_COMMON_GTRACE_DUMP_H_
#define VORN_FS_COMMON_GTRACE_DUMP_H_

#include <cstdint>

#include "fs/common/gtrace.h"

namespace vorn {
namespace fs {

// One line of a format-string file. An empty or unreadable line gives an
// entry that matches no address.
struct GTraceFormatString {
  const void* address;
  char text[256];
  bool valid;
};

// The text recorded for `address`, or null. The search starts where the
// previous one succeeded (one index for the whole process, unlocked).
const char* FindFormatString(const GTraceFormatString* table, uint32_t count, const void* address);

// Prints the table to standard output in the file's own form, after a
// "-------- Format String Dump --------" line.
void DumpFormatStrings(const GTraceFormatString* table, uint32_t count);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_GTRACE_DUMP_H_
