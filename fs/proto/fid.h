// Text form and well-known values of file ids (FidMsg).
//
// A fid is the triple cid.cinum.uniq of unsigned 32-bit numbers. Its text
// form is "%u.%u.%u" in that order; the Java bindings also accept a path
// made of kFidPathPrefix followed by that text as the name of the file.
// All functions are pure and may be called from any thread.
#ifndef VORN_FS_PROTO_FID_H_
#define VORN_FS_PROTO_FID_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// Prefix of a path that names a file by its fid text.
extern const char kFidPathPrefix[];  // "/.vorn::fid::"

// A fid stored relative to a file (a primary fid, a spill-map entry) uses this
// cid for "the file's own container".
constexpr uint32_t kOwnContainerCid = 4294967295u;

// The root directory of a volume is <root cid>.16.2.
constexpr uint32_t kVolumeRootCinum = 16;
constexpr uint32_t kVolumeRootUniq = 2;

// Longest fid text: three 10-digit numbers and two dots.
constexpr size_t kMaxFidTextLen = 32;

// Writes the text of (cid, cinum, uniq) into buf, zero-terminated, and
// returns its length. buf must hold at least kMaxFidTextLen + 1 bytes.
size_t FormatFid(uint32_t cid, uint32_t cinum, uint32_t uniq, char* buf);

// Parses exactly "<cid>.<cinum>.<uniq>": decimal digits only (no sign, no
// blanks), each number at most 4294967295, nothing before or after. On
// success sets all three fields of *fid and returns true; otherwise returns
// false and leaves *fid unchanged.
bool ParseFid(const char* text, size_t len, FidMsg* fid);
inline bool ParseFid(const std::string& text, FidMsg* fid) {
  return ParseFid(text.data(), text.size(), fid);
}

// When path is kFidPathPrefix followed by a valid fid text, sets *fid and
// returns true; otherwise returns false and leaves *fid unchanged.
bool ParseFidPath(const std::string& path, FidMsg* fid);

// Sets *fid to the root directory of the volume whose root container is cid.
void SetVolumeRootFid(uint32_t cid, FidMsg* fid);

// Returns rel with kOwnContainerCid replaced by ownCid; other cids stay.
FidMsg ResolveRelativeFid(const FidMsg& rel, uint32_t ownCid);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_FID_H_
