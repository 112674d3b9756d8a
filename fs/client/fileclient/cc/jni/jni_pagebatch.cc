/*
 * Checks page slices and joins neighbours whose bytes follow one another in the file, so that each
 * batch needs one offset, one length and one iovec list.
 */
#include "fs/client/fileclient/cc/jni/jni_pagebatch.h"

#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace jni {

int CheckPageSlice(const PageSlice& s) {
  if (s.base == nullptr || s.capacity < 0) return ErrInvalid;
  if (s.pageId < 0 || s.pageId > kMaxPageId) return ErrInvalid;
  if (s.validStart < 0 || s.validLen < 0) return ErrInvalid;
  // Added in 64 bits, so two large 32-bit values cannot overflow past the checks below.
  const int64_t end = static_cast<int64_t>(s.validStart) + s.validLen;
  if (end > s.capacity || end > static_cast<int64_t>(kPageSize)) return ErrInvalid;
  return 0;
}

std::vector<PageBatch> CutIntoBatches(const PageSlice* slices, int n, int maxPages) {
  std::vector<PageBatch> out;
  bool open = false;  // whether out.back() may still grow
  for (int i = 0; i < n; ++i) {
    const PageSlice& s = slices[i];
    if (s.validLen == 0) {
      // Closing the batch keeps its slices at consecutive indexes, which first and count rely on.
      open = false;
      continue;
    }
    if (open) {
      PageBatch& b = out.back();
      const PageSlice& prev = slices[b.first + b.count - 1];
      // No gap is allowed: page 4 from byte 0 may join page 3 only if page 3 is valid to its end.
      if (b.count < maxPages && s.validStart == 0 && s.pageId == prev.pageId + 1 &&
          prev.validStart + prev.validLen == static_cast<int32_t>(kPageSize)) {
        b.count++;
        b.length += static_cast<uint32_t>(s.validLen);
        continue;
      }
    }
    PageBatch b;
    b.offset = SliceOffset(s);
    b.length = static_cast<uint32_t>(s.validLen);
    b.first = i;
    b.count = 1;
    out.push_back(b);
    open = true;
  }
  return out;
}

// The caller provides room for batch.count entries in iov.
void FillBatchIovs(const PageSlice* slices, const PageBatch& batch, struct iovec* iov) {
  for (int k = 0; k < batch.count; ++k) {
    const PageSlice& s = slices[batch.first + k];
    iov[k].iov_base = s.base + s.validStart;
    iov[k].iov_len = static_cast<size_t>(s.validLen);
  }
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
