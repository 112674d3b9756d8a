// IovHandle: byte-offset access to an I/O vector list as if it were one
// contiguous buffer of a known total length: copy bytes in, copy bytes out,
// or describe a byte range as vectors pointing into the same memory.
//
// The handle remembers its position (offset, vector index, offset inside the
// vector), so sequential access continues where the last one ended; only an
// access at another offset walks the list again from its start. A position
// that ends exactly at the end of a vector stands at the start of the next.
// Empty vectors are passed over.
//
// Ownership: the caller keeps the iovec array and the memory it describes;
// both must outlive the handle. Offsets and lengths stay below 2^31.
// Requests outside the covered bytes are programming errors (assertions):
// callers keep every range inside [0, TotalLen()]. A request of 0 bytes does
// nothing and leaves the position where it was.
// Threads: one at a time.
#ifndef VORN_FS_SERVER_COMMON_IOVHANDLE_H_
#define VORN_FS_SERVER_COMMON_IOVHANDLE_H_

#include <sys/uio.h>

#include <cstdint>

namespace vorn {
namespace fs {

class IovHandle {
 public:
  // Covers the first `totalLen` bytes (at most the sum of the vector lengths)
  // of the `niov` vectors at `iov`. Positioned at offset 0.
  IovHandle(const struct iovec* iov, int32_t niov, int32_t totalLen);

  IovHandle(const IovHandle&) = delete;
  IovHandle& operator=(const IovHandle&) = delete;

  // Moves the position to `offset`, walking from the start.
  // REQUIRES: 0 <= offset < TotalLen().
  void Seek(int32_t offset);

  // Copies `byteCount` bytes from `src` into the vectors from `offset` on;
  // the position ends after the last byte written.
  // REQUIRES: offset + byteCount <= TotalLen().
  void Write(const void* src, int32_t byteCount, int32_t offset);

  // Copies `byteCount` bytes at `offset` out of the vectors into `dst`; the
  // position ends after the last byte read.
  // REQUIRES: offset + byteCount <= TotalLen().
  void Read(void* dst, int32_t byteCount, int32_t offset);

  // Describes the bytes [offset, offset + byteCount) as at most `n` vectors
  // pointing into the handle's memory, one per non-empty piece that lies in
  // one vector, written to `out`; *outCount gets their number. Returns 0 (the
  // position then stands after the range), or 7 (E2BIG) when more than `n`
  // vectors would be needed (the position then stands after the last piece
  // described). REQUIRES: offset + byteCount <= TotalLen().
  int GetIovecs(int32_t offset, int32_t byteCount, struct iovec* out, int32_t n, int32_t* outCount);

  int32_t TotalLen() const { return totalLen_; }
  // The position: byte offset, index of the vector holding it, and the
  // offset inside that vector.
  int32_t Offset() const { return curOffset_; }
  int32_t CurIdx() const { return curIdx_; }
  int32_t InnerOffset() const { return curIovOffset_; }

 private:
  // Checks the range and moves to `offset` unless already there.
  void Position(int32_t offset, int32_t byteCount);
  // The bytes of the current vector from the position on.
  uint64_t Avail() const;
  // Advances the position by `piece` bytes within the current vector.
  void Step(uint64_t piece);

  const struct iovec* iov_;
  int32_t niov_;
  int32_t totalLen_;
  int32_t curOffset_;
  int32_t curIdx_;
  int32_t curIovOffset_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_COMMON_IOVHANDLE_H_
