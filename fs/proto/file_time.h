// Conversions between FileTimeMsg and milliseconds or clock readings.
//
// A FileTimeMsg holds seconds since 1970-01-01 00:00 UTC (`sec`) and the
// fraction of the second in units of 100 microseconds (`husec`, 0 to 9999).
// Both fields are required. All functions are pure; any thread.
#ifndef VORN_FS_PROTO_FILE_TIME_H_
#define VORN_FS_PROTO_FILE_TIME_H_

#include <cstdint>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// Largest millisecond value whose seconds still fit the 32-bit `sec`.
constexpr uint64_t kMaxFileTimeMs = 4294967295ull * 1000 + 999;

// Sets sec = ms / 1000 and husec = (ms % 1000) * 10. Returns false and
// leaves *t unchanged when ms is above kMaxFileTimeMs: the seconds would
// wrap and name a different time.
bool FileTimeFromMs(uint64_t ms, FileTimeMsg* t);

// Returns sec * 1000 + husec * 100 / 1000 in 64-bit arithmetic: the
// 100-microsecond digit is dropped. Absent fields read as 0.
uint64_t FileTimeToMs(const FileTimeMsg& t);

// Stamps *t from a clock reading: sec = seconds, husec = micros / 100.
// Returns false and leaves *t unchanged when seconds do not fit 32 bits or
// micros is not below 1,000,000.
bool FileTimeFromClock(uint64_t seconds, uint32_t micros, FileTimeMsg* t);

// True when both times carry the same sec and husec (a create's verifier
// matches only to the 100 microseconds).
bool SameFileTime(const FileTimeMsg& a, const FileTimeMsg& b);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_FILE_TIME_H_
