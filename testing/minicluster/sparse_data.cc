/*
 * Keeps bytes in zero-filled pages held in an ordered map by page number. Write and Read cut a
 * request at page borders and handle one piece per turn. Truncate and PagesInRange rely on the
 * map's key order to reach a run of pages without visiting the holes.
 */
#include "testing/minicluster/sparse_data.h"

#include <algorithm>
#include <cstring>

namespace vorn {
namespace minicluster {

void SparseData::Write(uint64_t off, const void* data, size_t len) {
  const uint8_t* src = static_cast<const uint8_t*>(data);
  while (len > 0) {
    uint64_t index = off / kPageSize;
    size_t in_page = off % kPageSize;
    size_t n = std::min(len, kPageSize - in_page);
    auto& page = pages_[index];
    if (!page) {
      // The new array is uninitialised, and a later Read may copy parts this write does not cover,
      // so it must be cleared first.
      page.reset(new uint8_t[kPageSize]);
      std::memset(page.get(), 0, kPageSize);
    }
    std::memcpy(page.get() + in_page, src, n);
    src += n;
    off += n;
    len -= n;
  }
}

void SparseData::Read(uint64_t off, size_t len, void* out) const {
  uint8_t* dst = static_cast<uint8_t*>(out);
  while (len > 0) {
    uint64_t index = off / kPageSize;
    size_t in_page = off % kPageSize;
    size_t n = std::min(len, kPageSize - in_page);
    auto it = pages_.find(index);
    if (it == pages_.end()) {
      std::memset(dst, 0, n);
    } else {
      std::memcpy(dst, it->second.get() + in_page, n);
    }
    dst += n;
    off += n;
    len -= n;
  }
}

void SparseData::Truncate(uint64_t size) {
  // Rounds up: size 8193 gives 2, so page 1 stays and loses its tail below.
  uint64_t first_gone = (size + kPageSize - 1) / kPageSize;
  pages_.erase(pages_.lower_bound(first_gone), pages_.end());
  if (size % kPageSize != 0) {
    auto it = pages_.find(size / kPageSize);
    if (it != pages_.end()) {
      size_t keep = size % kPageSize;
      // Without this, old bytes would reappear once the file grows again.
      std::memset(it->second.get() + keep, 0, kPageSize - keep);
    }
  }
}

uint64_t SparseData::PagesInRange(uint64_t lo, uint64_t hi) const {
  if (hi <= lo) return 0;
  uint64_t first = lo / kPageSize;
  uint64_t last = (hi - 1) / kPageSize;  // inclusive
  uint64_t n = 0;
  for (auto it = pages_.lower_bound(first); it != pages_.end() && it->first <= last; ++it) ++n;
  return n;
}

}  // namespace minicluster
}  // namespace vorn
