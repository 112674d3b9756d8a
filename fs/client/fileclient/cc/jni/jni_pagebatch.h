// How the file natives turn an array of Java pages into calls of the read
// and write paths: the checks each page must pass before any byte moves,
// and the cut into batches of whole consecutive pages. Pure functions: no
// JNI, no I/O, any thread.
//
// A Java page names file bytes [pageId * 8192 + validStart, + validLen) and
// holds them at its direct buffer's address + validStart. A batch is one
// run of consecutive pages in which only the first may start inside its
// page and only the last may end inside it, so that its vectors are
// exactly the one-vector-per-page shape the read and write paths take.
// Reads gather up to kMaxReadBatchPages pages per call, writes up to
// kMaxWriteBatchPages.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGEBATCH_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGEBATCH_H_

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace vorn {
namespace fs {
namespace jni {

constexpr int kMaxReadBatchPages = 64;
constexpr int kMaxWriteBatchPages = 16;
// The largest page number whose bytes still have a file offset that fits a
// signed 64-bit value, as Java and the trace print them.
constexpr int64_t kMaxPageId = (INT64_MAX >> 13) - 1;

// One Java page's fields and buffer, as the native read them.
struct PageSlice {
  int64_t pageId = 0;
  int32_t validStart = 0;
  int32_t validLen = 0;
  char* base = nullptr;  // the direct buffer's address; null: none
  int64_t capacity = 0;  // the direct buffer's capacity in bytes
};

// 0 when the slice lies inside its buffer and inside one file page;
// ErrInvalid for no buffer, a negative field, a page number beyond
// kMaxPageId, or a range past the buffer's capacity or the page's end.
// The buffer is Java's: a range past it would let a server's bytes land in
// the virtual machine's own memory.
int CheckPageSlice(const PageSlice& s);

inline uint64_t SliceOffset(const PageSlice& s) {
  return static_cast<uint64_t>(s.pageId) * 8192u + static_cast<uint32_t>(s.validStart);
}

// Slices [first, first + count) of the array, at file bytes
// [offset, offset + length).
struct PageBatch {
  uint64_t offset = 0;
  uint32_t length = 0;
  int first = 0;
  int count = 0;
};

// Cuts n checked slices into batches of at most maxPages. A slice joins the
// batch before it when it starts its page (validStart 0), follows the
// previous slice's page (pageId + 1) and that slice ends its page; slices
// of length 0 move no byte, belong to no batch and end the batch before
// them. The batches cover every other slice, in order.
std::vector<PageBatch> CutIntoBatches(const PageSlice* slices, int n, int maxPages);

// The batch's vectors into iov[0 .. batch.count): each slice's buffer
// address + validStart, validLen bytes.
void FillBatchIovs(const PageSlice* slices, const PageBatch& batch, struct iovec* iov);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGEBATCH_H_
