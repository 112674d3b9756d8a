// A Crypto++ sink that writes straight into a caller's I/O vectors, so that
// encryption and decryption never copy a payload into a buffer of their own.
//
// The sink does not check that the vectors are large enough: every caller
// sizes them first. One call's object; not shared between threads.
#ifndef VORN_BASEUTILS_IOVEC_SINK_H_
#define VORN_BASEUTILS_IOVEC_SINK_H_

#include <crypto++/filters.h>
#include <crypto++/simple.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

class IOVecSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
 public:
  // The caller keeps ownership of iov, which must outlive the sink. Writing
  // starts `offset` bytes into the list (across vectors).
  IOVecSink(const struct iovec* iov, int count, size_t offset = 0);
  IOVecSink(const IOVecSink&) = delete;
  IOVecSink& operator=(const IOVecSink&) = delete;
  ~IOVecSink() override = default;

  // Space at the current position: at most `size` bytes, lowered to what the
  // current vector has left.
  CryptoPP::byte* CreatePutSpace(size_t& size) override;
  // Copies everything given, vector after vector. Never blocks; always
  // reports that it took all bytes.
  size_t Put2(const CryptoPP::byte* in, size_t length, int messageEnd, bool blocking) override;

  // Bytes written so far.
  size_t TotalWritten() const { return total_; }

 private:
  void SkipFullVectors();

  const struct iovec* iov_;
  int count_;
  int index_ = 0;
  size_t offset_;
  size_t total_ = 0;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_IOVEC_SINK_H_
