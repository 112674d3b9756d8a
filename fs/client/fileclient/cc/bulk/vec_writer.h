// VecWriter: an append-only byte buffer made of equal chunks, described by
// an I/O vector array that is handed to file writes as it stands, so that
// what is appended is copied once and never again.
//
// Every chunk but the last is full, so CurrentOffset() is the number of
// bytes appended. The vector array starts inside the object (32 entries)
// and doubles on the heap when more chunks are needed.
// Threads: none of its own; one thread at a time.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_VEC_WRITER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_VEC_WRITER_H_

#include <sys/uio.h>

#include <cstdint>

namespace vorn {
namespace fs {

class VecWriter {
 public:
  static constexpr uint64_t kDefaultChunk = 8192;
  static constexpr int kInlineVecs = 32;

  // REQUIRES: chunkSize > 0.
  explicit VecWriter(uint64_t chunkSize = kDefaultChunk);
  // Frees every chunk and a heap vector array.
  ~VecWriter();
  VecWriter(const VecWriter&) = delete;
  VecWriter& operator=(const VecWriter&) = delete;

  // Copies `n` bytes at the end, filling the last chunk first.
  void Append(const void* bytes, uint64_t n);

  uint64_t CurrentOffset() const {
    return last_ < 0 ? 0 : static_cast<uint64_t>(last_) * chunk_ + vecs_[last_].iov_len;
  }
  // The chunks in order; valid until the next Append or the writer's end.
  const struct iovec* Iovecs() const { return vecs_; }
  int Count() const { return last_ + 1; }
  int Capacity() const { return capacity_; }

 private:
  void NewChunk();

  const uint64_t chunk_;
  struct iovec inline_[kInlineVecs];
  struct iovec* vecs_;
  int capacity_;
  int last_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_VEC_WRITER_H_
