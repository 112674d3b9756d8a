// Encryption of buffers and I/O vectors, sizes and random numbers.
#include <atomic>
#include <cassert>
#include <cstring>

#include "baseutils/src/cc/gcm.h"
#include "baseutils/src/cc/iovec_sink.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/thread_random.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

namespace {

// Counts the bytes of a vector list; false for a bad list.
bool SumIov(const struct iovec* iov, int count, uint64_t* total) {
  *total = 0;
  if (count < 0 || (count > 0 && iov == nullptr)) return false;
  for (int i = 0; i < count; i++) {
    if (iov[i].iov_len > 0 && iov[i].iov_base == nullptr) return false;
    *total += iov[i].iov_len;
  }
  return true;
}

// Zeroes the first n bytes of a vector list.
void ZeroIov(const struct iovec* iov, int count, size_t n) {
  for (int i = 0; i < count && n > 0; i++) {
    size_t k = iov[i].iov_len < n ? iov[i].iov_len : n;
    if (k > 0) std::memset(iov[i].iov_base, 0, k);
    n -= k;
  }
}

}  // namespace

int Security::GetEncryptedSize(int plainLen) {
  if (plainLen <= 0) return 0;
  if (plainLen > INT32_MAX - kEncryptionOverHeadBytes) return INT32_MAX;
  return plainLen + kEncryptionOverHeadBytes;
}

int Security::GetDecryptedSize(int blobLen) {
  // Lengths of 1 to 32 belong to no valid blob; 0 lets a caller allocate and
  // then have the decryption refuse the blob.
  if (blobLen <= kEncryptionOverHeadBytes) return 0;
  return blobLen - kEncryptionOverHeadBytes;
}

uint64_t Security::GenerateRandomNumber() {
  uint8_t b[8];
  GetThreadRandomPool()->Fill(b, sizeof(b));
  uint64_t v;
  std::memcpy(&v, b, sizeof(v));
  return v;
}

void Security::GenerateRandomBlock(uint8_t* buf, int len) {
  if (buf == nullptr || len <= 0) return;
  GetThreadRandomPool()->Fill(buf, static_cast<size_t>(len));
}

void Security::GenerateRandomKey(Key* key) {
  uint8_t b[kKeySizeInBytes];
  GetThreadRandomPool()->Fill(b, sizeof(b));
  key->set_key(b, sizeof(b));
  std::memset(b, 0, sizeof(b));
}

CryptoPP::RandomNumberGenerator& Security::GetRandomPool() { return GetThreadRandomPool()->Pool(); }

uint8_t* Security::GetIvBuffer() { return GetThreadRandomPool()->IvBlock(); }

void Security::NextIv(uint8_t* dest, int dataLen) {
  assert(dataLen <= 256 * 1024 * 1024);
  uint8_t* iv = GetIvBuffer();
  std::memcpy(dest, iv, kIvSizeInBytes);
  // Bytes 0..12 are one big-endian counter; 13..15 stay as drawn, so each
  // thread's IVs keep its random tail and never repeat within the thread.
  for (int i = 12; i >= 0; i--) {
    if (++iv[i] != 0) break;
  }
}

int Security::EncryptIovWithKeyBytes(const uint8_t* key, int keyLen, const struct iovec* in,
                                     int inCount, const struct iovec* out, int outCount,
                                     int* outLen) {
  uint64_t n = 0;
  uint64_t space = 0;
  if (!SumIov(in, inCount, &n)) return kSecInvalid;
  if (n == 0) {
    if (outLen) *outLen = 0;
    return 0;
  }
  if (!SumIov(out, outCount, &space)) return kSecInvalid;
  if (space < n + kEncryptionOverHeadBytes) return kSecNoSpace;
  // A wrong key length or an oversized plaintext come from callers that
  // pass peer or Java input along; refuse them rather than stop the process.
  if (key == nullptr || keyLen != kKeySizeInBytes) return kSecInvalid;
  if (n > static_cast<uint64_t>(kMaxPlainTextBytes)) return kSecInvalid;

  uint8_t iv[kIvSizeInBytes];
  NextIv(iv, static_cast<int>(n));
  // The IV goes in front through a sink too, so any output layout works.
  IOVecSink ivSink(out, outCount);
  ivSink.Put(iv, sizeof(iv));
  size_t written = 0;
  int rc = gcm::Seal(key, iv, sizeof(iv), in, inCount, out, outCount, sizeof(iv), &written);
  if (rc != 0) {
    ZeroIov(out, outCount, sizeof(iv));
    return rc;
  }
  assert(written == n + kTagSizeInBytes);
  if (outLen) *outLen = static_cast<int>(written + sizeof(iv));
  return 0;
}

int Security::DecryptIovWithKeyBytes(const uint8_t* key, int keyLen, const struct iovec* in,
                                     int inCount, const struct iovec* out, int outCount,
                                     int* outLen) {
  uint64_t m = 0;
  uint64_t c = 0;
  if (!SumIov(in, inCount, &m) || !SumIov(out, outCount, &c)) return kSecInvalid;
  if (m == 0) {
    if (outLen) *outLen = 0;
    return 0;
  }
  if (m <= static_cast<uint64_t>(kEncryptionOverHeadBytes)) return kSecInvalid;
  if (c < m - kEncryptionOverHeadBytes) return kSecNoSpace;
  // The IV and at least one more byte must lie in the first vector.
  if (in[0].iov_len <= kIvSizeInBytes) return kSecInvalid;
  if (key == nullptr || keyLen != kKeySizeInBytes) return kSecInvalid;
  if (m - kEncryptionOverHeadBytes > static_cast<uint64_t>(kMaxPlainTextBytes)) return kSecInvalid;

  const auto* iv = static_cast<const uint8_t*>(in[0].iov_base);
  size_t written = 0;
  int rc = gcm::Open(key, iv, kIvSizeInBytes, in, inCount, kIvSizeInBytes, out, outCount, &written);
  if (rc != 0) return rc;
  assert(written == m - kEncryptionOverHeadBytes);
  if (outLen) *outLen = static_cast<int>(written);
  return 0;
}

int Security::EncryptWithKeyBytes(const uint8_t* key, int keyLen, const uint8_t* in, int inLen,
                                  uint8_t* out, int outSize, int* outLen) {
  if (inLen < 0 || outSize < 0) return kSecInvalid;
  struct iovec i = {const_cast<uint8_t*>(in), static_cast<size_t>(inLen)};
  struct iovec o = {out, static_cast<size_t>(outSize)};
  return EncryptIovWithKeyBytes(key, keyLen, &i, 1, &o, 1, outLen);
}

int Security::DecryptWithKeyBytes(const uint8_t* key, int keyLen, const uint8_t* in, int inLen,
                                  uint8_t* out, int outSize, int* outLen) {
  if (inLen < 0 || outSize < 0) return kSecInvalid;
  struct iovec i = {const_cast<uint8_t*>(in), static_cast<size_t>(inLen)};
  struct iovec o = {out, static_cast<size_t>(outSize)};
  return DecryptIovWithKeyBytes(key, keyLen, &i, 1, &o, 1, outLen);
}

namespace {

const uint8_t* KeyData(const Key& key) {
  return reinterpret_cast<const uint8_t*>(key.key().data());
}
int KeyLen(const Key& key) {
  // Any length other than 32 is refused, so a huge one need not fit an int.
  return key.key().size() == static_cast<size_t>(kKeySizeInBytes) ? kKeySizeInBytes : -1;
}

}  // namespace

namespace {
std::atomic<Security::IovCryptFaultFn> g_IovCryptFault{nullptr};

int IovCryptFault() {
  const Security::IovCryptFaultFn f = g_IovCryptFault.load(std::memory_order_acquire);
  return f != nullptr ? f() : 0;
}
}  // namespace

void Security::SetIovCryptFaultForTest(IovCryptFaultFn fn) {
  g_IovCryptFault.store(fn, std::memory_order_release);
}

int Security::EncryptIov(const Key& key, const struct iovec* in, int inCount,
                         const struct iovec* out, int outCount, int* outLen) {
  if (const int e = IovCryptFault()) return e;
  return EncryptIovWithKeyBytes(KeyData(key), KeyLen(key), in, inCount, out, outCount, outLen);
}

int Security::DecryptIov(const Key& key, const struct iovec* in, int inCount,
                         const struct iovec* out, int outCount, int* outLen) {
  if (const int e = IovCryptFault()) return e;
  return DecryptIovWithKeyBytes(KeyData(key), KeyLen(key), in, inCount, out, outCount, outLen);
}

int Security::Encrypt(const Key& key, const uint8_t* in, int inLen, uint8_t* out, int outSize,
                      int* outLen) {
  return EncryptWithKeyBytes(KeyData(key), KeyLen(key), in, inLen, out, outSize, outLen);
}

int Security::Decrypt(const Key& key, const uint8_t* in, int inLen, uint8_t* out, int outSize,
                      int* outLen) {
  return DecryptWithKeyBytes(KeyData(key), KeyLen(key), in, inLen, out, outSize, outLen);
}

}  // namespace fs
}  // namespace vorn
