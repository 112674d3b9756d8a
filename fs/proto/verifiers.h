// Snapshot verifiers: a stamp a client puts into a snapshot create so that,
// when the request is repeated after a lost reply, it can tell the snapshot
// its own earlier attempt made from one that somebody else made under the
// same name. Made once per operation, before the first attempt, from the
// caller's clock reading (seconds and microseconds of the time of day).
#ifndef VORN_FS_PROTO_VERIFIERS_H_
#define VORN_FS_PROTO_VERIFIERS_H_

#include <cstdint>

namespace vorn {
namespace fs {

// Returns the verifier of a volume snapshot create: the seconds shifted left
// by 31 bits (not 32) plus the microseconds divided by 100. Two requests made
// within the same 100 microseconds carry the same verifier. Pure.
constexpr uint64_t MakeSnapshotVerifier(uint32_t sec, uint32_t usec) {
  return (static_cast<uint64_t>(sec) << 31) + usec / 100;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_VERIFIERS_H_
