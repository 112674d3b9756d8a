/*
 * Turns file offsets into pool bytes with plain memcpy calls. FillPattern reduces the offset to a
 * place in the pool, and Pool holds the pool twice in a row, so a copy of up to one pool length
 * may start anywhere in the first half.
 */
#include "testing/minicluster/data_pattern.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorn {
namespace minicluster {

namespace {

uint64_t SplitMix(uint64_t* s) {
  uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

const std::vector<char>& Pool() {
  // The pool once more past its end, so that a copy never wraps twice.
  static const std::vector<char> pool = [] {
    std::vector<char> p(2 * kPatternPoolSize);
    uint64_t seed = 0x766f726eull;
    uint64_t words[64][2];
    for (auto& w : words) {
      w[0] = SplitMix(&seed);
      w[1] = SplitMix(&seed);
    }
    for (size_t at = 0; at < kPatternPoolSize; at += 16) {
      const uint64_t r = SplitMix(&seed);
      uint64_t w[2] = {SplitMix(&seed), SplitMix(&seed)};
      if (r & 1) std::memcpy(w, words[(r >> 1) & 63], sizeof(w));
      // The pool size leaves 3 after division by 16, so the last step copies only 3 bytes.
      std::memcpy(&p[at], w, std::min<size_t>(16, kPatternPoolSize - at));
    }
    std::memcpy(&p[kPatternPoolSize], &p[0], kPatternPoolSize);
    return p;
  }();
  return pool;
}

}  // namespace

void FillPattern(uint64_t offset, size_t len, void* out) {
  const char* pool = Pool().data();
  char* to = static_cast<char*>(out);
  size_t at = static_cast<size_t>(offset % kPatternPoolSize);
  while (len > 0) {
    const size_t n = std::min(len, kPatternPoolSize);
    // `at` needs no update: a round that is followed by another copied exactly one pool length.
    std::memcpy(to, pool + at, n);
    to += n;
    len -= n;
  }
}

}  // namespace minicluster
}  // namespace vorn
