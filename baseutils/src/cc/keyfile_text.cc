// Key-file text: the Base64 form of a blob encrypted with the key-file key,
// one unbroken line per stored message.
#include <crypto++/base64.h>
#include <crypto++/filters.h>

#include <cstring>
#include <memory>
#include <new>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

namespace {

// The plain bound of a text before the blob overhead comes off.
int64_t DecodedBound(const char* text, int len) {
  if (text == nullptr || len <= 0) return 0;
  // Four characters carry three bytes, less one for each '=' at the end: 48 characters ending in
  // "==" give 36 - 2 = 34.
  int64_t b = static_cast<int64_t>(len / 4) * 3;
  if (text[len - 1] == '=') {
    // A lone "=" ends up at -1, which the decoder refuses as a negative bound.
    b -= (len >= 2 && text[len - 2] == '=') ? 2 : 1;
  }
  return b;
}

// Wipes a key copy when it goes out of scope.
struct KeyBytes {
  uint8_t b[kKeySizeInBytes];
  // Runs on every way out of a function, early error returns included.
  ~KeyBytes() { std::memset(b, 0, sizeof(b)); }
};

}  // namespace

int Security::GetEncodedSize(int plainLen) {
  if (plainLen <= 0) return 0;
  int64_t blob = GetEncryptedSize(plainLen);
  // 100 plain bytes make a 132-byte blob and 176 characters. The sum is done in 64 bits because
  // growing by a third can pass the int range.
  int64_t text = ((blob + 2) / 3) * 4;
  return text > INT32_MAX ? INT32_MAX : static_cast<int>(text);
}

int Security::GetDecodedSize(const char* text, int len) {
  int64_t b = DecodedBound(text, len);
  if (b > INT32_MAX) b = INT32_MAX;
  return GetDecryptedSize(static_cast<int>(b));
}

int Security::GetKeyFileKey(Key* key) {
  KeyBytes k;
  int rc = GetKeyFileKeyBytes(k.b);
  if (rc != 0) return rc;
  key->set_key(k.b, sizeof(k.b));
  return 0;
}

int Security::EncodeDataForWritingToKeyFile(const uint8_t* data, int len, char* out, int outSize,
                                            int* outLen) {
  if (len < 0 || (len > 0 && data == nullptr)) return kSecInvalid;
  int need = GetEncodedSize(len);
  // Checked before the key is fetched, so a short buffer costs no file access and gets nothing
  // written.
  if (outSize < need) return kSecNoSpace;
  if (len == 0) {
    if (outLen) *outLen = 0;
    return 0;
  }
  KeyBytes k;
  int rc = GetKeyFileKeyBytes(k.b);
  if (rc != 0) return rc;
  int blobLen = GetEncryptedSize(len);
  std::unique_ptr<uint8_t[]> blob(new (std::nothrow) uint8_t[static_cast<size_t>(blobLen)]);
  if (!blob) return kSecNoMemory;
  int written = 0;
  rc = EncryptWithKeyBytes(k.b, sizeof(k.b), data, len, blob.get(), blobLen, &written);
  if (rc != 0) return rc;
  auto* sink =
      new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(out), static_cast<size_t>(outSize));
  // The false turns line breaks off, which keeps a message on one line. The encoder owns the sink,
  // so the sink's count must be read while the encoder is in scope.
  CryptoPP::Base64Encoder enc(sink, false);
  enc.Put(blob.get(), static_cast<size_t>(written));
  // Flushes the last incomplete group of three bytes with its padding.
  enc.MessageEnd();
  if (outLen) *outLen = static_cast<int>(sink->TotalPutLength());
  return 0;
}

int Security::DecodeDataFromKeyFile(const char* text, int len, uint8_t* out, int outSize,
                                    int* outLen) {
  if (len < 0 || (len > 0 && text == nullptr)) return kSecInvalid;
  // Every blob carries 32 bytes of overhead, so a bound of 1 to 32 cannot hold any plaintext.
  int64_t bound = DecodedBound(text, len);
  // The text cannot hold a blob.
  if (bound < 0 || (bound >= 1 && bound <= kEncryptionOverHeadBytes)) return kSecInvalid;
  if (outSize < GetDecodedSize(text, len)) return kSecNoSpace;
  if (len == 0) {
    if (outLen) *outLen = 0;
    return 0;
  }
  KeyBytes k;
  int rc = GetKeyFileKeyBytes(k.b);
  if (rc != 0) return rc;
  // Decoding shrinks the text, so len bytes are always enough.
  std::unique_ptr<uint8_t[]> blob(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
  if (!blob) return kSecNoMemory;
  // Characters outside the alphabet (a carriage return, say) are skipped.
  auto* sink = new CryptoPP::ArraySink(blob.get(), static_cast<size_t>(len));
  CryptoPP::Base64Decoder dec(sink);
  dec.Put(reinterpret_cast<const CryptoPP::byte*>(text), static_cast<size_t>(len));
  dec.MessageEnd();
  // The real length can be below the bound when characters were skipped, so the decryption gets
  // this one.
  int blobLen = static_cast<int>(sink->TotalPutLength());
  return DecryptWithKeyBytes(k.b, sizeof(k.b), blob.get(), blobLen, out, outSize, outLen);
}

}  // namespace fs
}  // namespace vorn
