#include "baseutils/src/cc/iovec_sink.h"

#include <cstring>

namespace vorn {
namespace fs {

IOVecSink::IOVecSink(const struct iovec* iov, int count, size_t offset)
    : iov_(iov), count_(count), offset_(0) {
  while (index_ < count_ && offset >= iov_[index_].iov_len) {
    offset -= iov_[index_].iov_len;
    index_++;
  }
  offset_ = offset;
}

void IOVecSink::SkipFullVectors() {
  while (index_ < count_ && offset_ >= iov_[index_].iov_len) {
    index_++;
    offset_ = 0;
  }
}

CryptoPP::byte* IOVecSink::CreatePutSpace(size_t& size) {
  SkipFullVectors();
  if (index_ >= count_) {
    size = 0;
    return nullptr;
  }
  size_t left = iov_[index_].iov_len - offset_;
  if (size == 0 || size > left) size = left;
  return static_cast<CryptoPP::byte*>(iov_[index_].iov_base) + offset_;
}

size_t IOVecSink::Put2(const CryptoPP::byte* in, size_t length, int messageEnd, bool blocking) {
  while (length > 0) {
    SkipFullVectors();
    if (index_ >= count_) break;  // callers size the vectors; never reached
    size_t n = iov_[index_].iov_len - offset_;
    if (n > length) n = length;
    auto* dst = static_cast<CryptoPP::byte*>(iov_[index_].iov_base) + offset_;
    // A filter that wrote into the space of CreatePutSpace hands the same
    // bytes back; they are already in place.
    if (dst != in) std::memmove(dst, in, n);
    in += n;
    length -= n;
    offset_ += n;
    total_ += n;
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
