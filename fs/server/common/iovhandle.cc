/*
 * Read, Write and GetIovecs share one loop: Position moves the cursor to the requested offset,
 * Avail tells how much of the current vector is left, and Step passes the piece just handled. The
 * cursor is three fields, curOffset_, curIdx_ and curIovOffset_, which must change together for
 * sequential calls to continue correctly.
 */
#include "fs/server/common/iovhandle.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

IovHandle::IovHandle(const struct iovec* iov, int32_t niov, int32_t totalLen)
    : iov_(iov), niov_(niov), totalLen_(totalLen), curOffset_(0), curIdx_(0), curIovOffset_(0) {
  assert(niov >= 0);
  assert(totalLen >= 0);
}

inline uint64_t IovHandle::Avail() const {
  // Fails when totalLen claims more bytes than the vectors hold, as the walk then runs past the
  // last one.
  assert(curIdx_ < niov_);
  return iov_[curIdx_].iov_len - static_cast<uint64_t>(curIovOffset_);
}

inline void IovHandle::Step(uint64_t piece) {
  curOffset_ += static_cast<int32_t>(piece);
  curIovOffset_ += static_cast<int32_t>(piece);
  // An empty vector matches at once with a piece of 0, which is how the callers' loops get past
  // it. With lengths 3, 0 and 5, Seek(4) steps 3, 0 and 1 and ends at index 2, inner offset 1.
  if (static_cast<uint64_t>(curIovOffset_) == iov_[curIdx_].iov_len) {
    curIdx_++;
    curIovOffset_ = 0;
  }
}

void IovHandle::Seek(int32_t offset) {
  assert(offset >= 0);
  assert(offset < totalLen_);
  curOffset_ = 0;
  curIdx_ = 0;
  curIovOffset_ = 0;
  uint64_t k = static_cast<uint64_t>(offset);
  while (k > 0) {
    uint64_t avail = Avail();
    uint64_t piece = k < avail ? k : avail;
    Step(piece);
    k -= piece;
  }
}

void IovHandle::Position(int32_t offset32, int32_t byteCount32) {
  // Widened so that the check itself cannot overflow.
  int64_t offset = offset32, byteCount = byteCount32;
  assert(offset >= 0 && byteCount >= 0);
  assert(offset + byteCount <= totalLen_);
  // An empty request touches nothing, so it need not seek (offset may then
  // be totalLen_, where no seek is possible).
  if (byteCount > 0 && offset != curOffset_) Seek(offset32);
}

void IovHandle::Write(const void* src, int32_t byteCount, int32_t offset) {
  Position(offset, byteCount);
  const char* from = static_cast<const char*>(src);
  uint64_t k = static_cast<uint64_t>(byteCount);
  while (k > 0) {
    uint64_t avail = Avail();
    uint64_t piece = k < avail ? k : avail;
    // An empty vector may have a null iov_base, which memcpy must not get even for 0 bytes.
    if (piece > 0) {
      std::memcpy(static_cast<char*>(iov_[curIdx_].iov_base) + curIovOffset_, from, piece);
      from += piece;
    }
    Step(piece);
    k -= piece;
  }
}

void IovHandle::Read(void* dst, int32_t byteCount, int32_t offset) {
  Position(offset, byteCount);
  char* to = static_cast<char*>(dst);
  uint64_t k = static_cast<uint64_t>(byteCount);
  while (k > 0) {
    uint64_t avail = Avail();
    uint64_t piece = k < avail ? k : avail;
    if (piece > 0) {
      std::memcpy(to, static_cast<const char*>(iov_[curIdx_].iov_base) + curIovOffset_, piece);
      to += piece;
    }
    Step(piece);
    k -= piece;
  }
}

int IovHandle::GetIovecs(int32_t offset, int32_t byteCount, struct iovec* out, int32_t n,
                         int32_t* outCount) {
  Position(offset, byteCount);
  *outCount = 0;
  uint64_t k = static_cast<uint64_t>(byteCount);
  while (k > 0) {
    uint64_t avail = Avail();
    uint64_t piece = k < avail ? k : avail;
    if (piece > 0) {
      // Tested only for a non-empty piece, so trailing empty vectors never cause a failure. Step
      // has not run yet, so the position stays at the first byte not described.
      if (*outCount >= n) return fs::ErrTooBig;
      out[*outCount].iov_base = static_cast<char*>(iov_[curIdx_].iov_base) + curIovOffset_;
      out[*outCount].iov_len = piece;
      (*outCount)++;
    }
    Step(piece);
    k -= piece;
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
