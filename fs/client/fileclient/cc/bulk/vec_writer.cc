/*
 * Append fills the last chunk and calls NewChunk when there is none or it is full; last_ indexes
 * that chunk and is -1 while the buffer is empty.
 */
#include "fs/client/fileclient/cc/bulk/vec_writer.h"

#include <cassert>
#include <cstring>

namespace vorn {
namespace fs {

VecWriter::VecWriter(uint64_t chunkSize)
    : chunk_(chunkSize), vecs_(inline_), capacity_(kInlineVecs), last_(-1) {
  assert(chunk_ > 0);
}

VecWriter::~VecWriter() {
  for (int i = 0; i <= last_; i++) delete[] static_cast<char*>(vecs_[i].iov_base);
  if (vecs_ != inline_) delete[] vecs_;
}

void VecWriter::NewChunk() {
  if (last_ + 1 == capacity_) {
    struct iovec* grown = new struct iovec[2 * static_cast<size_t>(capacity_)];
    std::memcpy(grown, vecs_, sizeof(struct iovec) * capacity_);
    if (vecs_ != inline_) delete[] vecs_;
    vecs_ = grown;
    capacity_ *= 2;
  }
  // Allocated before last_ moves: should new throw, the destructor still sees only chunks that
  // exist.
  char* p = new char[chunk_];
  last_++;
  vecs_[last_].iov_base = p;
  vecs_[last_].iov_len = 0;
}

void VecWriter::Append(const void* bytes, uint64_t n) {
  const char* src = static_cast<const char*>(bytes);
  while (n > 0) {
    if (last_ < 0 || vecs_[last_].iov_len == chunk_) NewChunk();
    struct iovec* v = &vecs_[last_];
    uint64_t room = chunk_ - v->iov_len;
    // With 8192-byte chunks, 10000 bytes appended to an empty writer take 8192, then 1808 in a
    // second chunk.
    uint64_t take = n < room ? n : room;
    std::memcpy(static_cast<char*>(v->iov_base) + v->iov_len, src, take);
    v->iov_len += take;
    src += take;
    n -= take;
  }
}

}  // namespace fs
}  // namespace vorn
