/*
 * Runs Crypto++'s AES-GCM over I/O vector lists. Seal and Open each build a cipher, a filter and
 * an IOVecSink for the one call; input is pushed through the filter vector by vector, and the sink
 * spreads the result over the output list. Library exceptions and failed allocations are turned
 * into return codes here.
 */
#include "baseutils/src/cc/gcm.h"

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/gcm.h>

#include <cstring>
#include <new>

#include "baseutils/src/cc/iovec_sink.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace gcm {

namespace {

constexpr int kKeyLen = 32;
constexpr int kTagLen = 16;

// Zeroes the first n bytes of a vector list.
void ZeroIov(const struct iovec* iov, int count, size_t n) {
  for (int i = 0; i < count && n > 0; i++) {
    // Wiping 20 bytes over two vectors of 16 clears 16 in the first and 4 in the second.
    size_t k = iov[i].iov_len < n ? iov[i].iov_len : n;
    if (k > 0) std::memset(iov[i].iov_base, 0, k);
    n -= k;
  }
}

size_t Total(const struct iovec* iov, int count) {
  size_t n = 0;
  for (int i = 0; i < count; i++) n += iov[i].iov_len;
  return n;
}

}  // namespace

int Seal(const uint8_t* key, const uint8_t* iv, size_t ivLen, const struct iovec* in, int inCount,
         const struct iovec* out, int outCount, size_t outOffset, size_t* written) {
  try {
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key, kKeyLen, iv, ivLen);
    // The filter owns the sink and deletes it with itself.
    auto* sink = new IOVecSink(out, outCount, outOffset);
    CryptoPP::AuthenticatedEncryptionFilter filter(enc, sink, false, kTagLen);
    for (int i = 0; i < inCount; i++) {
      if (in[i].iov_len > 0) {
        filter.Put(static_cast<const CryptoPP::byte*>(in[i].iov_base), in[i].iov_len);
      }
    }
    // Finishing the message is what emits the tag, so the sink's count is complete only after it.
    filter.MessageEnd();
    *written = sink->TotalWritten();
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  } catch (const CryptoPP::Exception&) {
    return ErrInvalid;
  }
  return 0;
}

int Open(const uint8_t* key, const uint8_t* iv, size_t ivLen, const struct iovec* in, int inCount,
         size_t inOffset, const struct iovec* out, int outCount, size_t* written) {
  size_t n = 0;
  bool valid = false;
  int rc = ErrInvalid;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(key, kKeyLen, iv, ivLen);
    auto* sink = new IOVecSink(out, outCount);
    CryptoPP::AuthenticatedDecryptionFilter filter(
        dec, sink, CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END, kTagLen);
    for (int i = 0; i < inCount; i++) {
      // The offset applies to the first vector alone; if that vector is no longer than the offset,
      // it contributes nothing.
      size_t skip = i == 0 ? inOffset : 0;
      if (in[i].iov_len > skip) {
        filter.Put(static_cast<const CryptoPP::byte*>(in[i].iov_base) + skip, in[i].iov_len - skip);
      }
    }
    filter.MessageEnd();
    // A wrong tag does not throw with these flags; it only makes the result false, and rc keeps
    // its initial ErrInvalid.
    valid = filter.GetLastResult();
    n = sink->TotalWritten();
  } catch (const std::bad_alloc&) {
    rc = ErrNoMemory;
  } catch (const CryptoPP::Exception&) {
    rc = ErrInvalid;
  }
  if (!valid) {
    // The filter passes plaintext on before it sees the tag; nobody may
    // use it unauthenticated. After an exception the count is unknown, so
    // the whole plaintext's room goes.
    if (n == 0) {
      size_t blob = Total(in, inCount);
      // For a 132-byte blob read from offset 16 this is 132 - 16 - 16 = 100. Input too short for a
      // tag gives 0 instead of wrapping around.
      n = blob > inOffset + kTagLen ? blob - inOffset - kTagLen : 0;
    }
    ZeroIov(out, outCount, n);
    return rc;
  }
  *written = n;
  return 0;
}

}  // namespace gcm
}  // namespace fs
}  // namespace vorn
