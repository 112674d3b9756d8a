/*
 * Converts milliseconds or a clock reading to FileTimeMsg, whole seconds plus units of 100
 * microseconds, and back to milliseconds. Out-of-range input is refused before the message is
 * touched.
 */
#include "fs/proto/file_time.h"

namespace vorn {
namespace fs {

bool FileTimeFromMs(uint64_t ms, FileTimeMsg* t) {
  if (ms > kMaxFileTimeMs) return false;
  t->set_sec(static_cast<uint32_t>(ms / 1000));
  t->set_husec(static_cast<uint32_t>(ms % 1000) * 10);
  return true;
}

uint64_t FileTimeToMs(const FileTimeMsg& t) {
  // The division drops part milliseconds: husec 1239 gives 123.
  return static_cast<uint64_t>(t.sec()) * 1000 + static_cast<uint64_t>(t.husec()) * 100 / 1000;
}

bool FileTimeFromClock(uint64_t seconds, uint32_t micros, FileTimeMsg* t) {
  if (seconds > 0xFFFFFFFFull || micros >= 1000000) return false;
  t->set_sec(static_cast<uint32_t>(seconds));
  t->set_husec(micros / 100);
  return true;
}

bool SameFileTime(const FileTimeMsg& a, const FileTimeMsg& b) {
  return a.sec() == b.sec() && a.husec() == b.husec();
}

}  // namespace fs
}  // namespace vorn
