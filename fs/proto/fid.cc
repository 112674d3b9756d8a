/*
 * Converts file ids between FidMsg and dotted decimal text, and fills in ids with well-known
 * parts. ParseFidPath checks and skips the prefix, then hands the rest to ParseFid, which reads
 * each number through ParseU32. The caller's message is written only once the whole input has been
 * accepted.
 */
#include "fs/proto/fid.h"

#include <cstdio>
#include <cstring>

namespace vorn {
namespace fs {

const char kFidPathPrefix[] = "/.vorn::fid::";

size_t FormatFid(uint32_t cid, uint32_t cinum, uint32_t uniq, char* buf) {
  int n = snprintf(buf, kMaxFidTextLen + 1, "%u.%u.%u", cid, cinum, uniq);
  return static_cast<size_t>(n);
}

namespace {

// Reads one decimal number of at most 32 bits from text[*pos, len).
bool ParseU32(const char* text, size_t len, size_t* pos, uint32_t* out) {
  size_t i = *pos;
  uint64_t v = 0;
  if (i >= len || text[i] < '0' || text[i] > '9') return false;
  while (i < len && text[i] >= '0' && text[i] <= '9') {
    // The limit is checked after each digit, so v is at most 4294967295 before the multiplication
    // and cannot wrap 64 bits, however many digits follow.
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFull) return false;
    ++i;
  }
  *pos = i;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool IsFidPath(const std::string& path) {
  return path.compare(0, sizeof(kFidPathPrefix) - 1, kFidPathPrefix) == 0;
}

}  // namespace

bool ParseFid(const char* text, size_t len, FidMsg* fid) {
  uint32_t v[3];
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= len || text[pos] != '.') return false;
      ++pos;
    }
    if (!ParseU32(text, len, &pos, &v[k])) return false;
  }
  if (pos != len) return false;
  fid->set_cid(v[0]);
  fid->set_cinum(v[1]);
  fid->set_uniq(v[2]);
  return true;
}

bool ParseFidPath(const std::string& path, FidMsg* fid) {
  if (!IsFidPath(path)) return false;
  size_t skip = sizeof(kFidPathPrefix) - 1;
  return ParseFid(path.data() + skip, path.size() - skip, fid);
}

void SetVolumeRootFid(uint32_t cid, FidMsg* fid) {
  fid->set_cid(cid);
  fid->set_cinum(kVolumeRootCinum);
  fid->set_uniq(kVolumeRootUniq);
}

FidMsg ResolveRelativeFid(const FidMsg& rel, uint32_t ownCid) {
  FidMsg out(rel);
  if (out.cid() == kOwnContainerCid) out.set_cid(ownCid);
  return out;
}

}  // namespace fs
}  // namespace vorn
