// Create verifiers: time stamps a client puts into a create request so that,
// when the request is repeated after a lost reply, it can tell the object its
// own earlier attempt made from one that somebody else made under the same
// name. Both are made once per operation, before the first attempt, from the
// caller's clock reading (seconds and microseconds of the time of day).
#ifndef VORN_FS_PROTO_VERIFIERS_H_
#define VORN_FS_PROTO_VERIFIERS_H_

#include <cstdint>

namespace vorn {
namespace fs {

// The stamp of a file create: sent as both mtime and atime of the request's
// attributes, in seconds and units of 100 microseconds (remainder dropped).
struct CreateStamp {
  uint32_t sec;
  uint32_t husec;
};

// Returns the stamp for a clock reading; `usec` is below 1000000. Pure.
constexpr CreateStamp MakeCreateStamp(uint32_t sec, uint32_t usec) {
  return CreateStamp{sec, usec / 100};
}

// Returns the verifier of a volume snapshot create: the seconds shifted left
// by 31 bits (not 32) plus the microseconds divided by 100. Two requests made
// within the same 100 microseconds carry the same verifier. Pure.
constexpr uint64_t MakeSnapshotVerifier(uint32_t sec, uint32_t usec) {
  return (static_cast<uint64_t>(sec) << 31) + usec / 100;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_VERIFIERS_H_
