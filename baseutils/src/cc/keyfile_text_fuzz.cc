// Decodes fuzz input as key-file text, and round-trips it through the
// encoder.
//
// The key-file key is a test key in a file of the process's temporary
// directory. Input: a mode byte, a 16-bit output size, then bytes:
//   mode 0: the bytes are the text, decoded into an output of exactly the
//           size;
//   mode 1: the bytes are a blob, sent as its Base64 text (so that every
//           blob length and damaged blobs reach the decryption);
//   mode 2: the bytes are plain data, encoded and decoded back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "testing/fuzz/fuzz_files.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::Security;

std::string Base64(const std::string& in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes text into an output of exactly size bytes; returns the result
// code and the plain bytes.
int Decode(const std::string& text, size_t size, std::string* plain) {
  std::vector<uint8_t> out(size);
  int n = -1;
  int rc = Security::DecodeDataFromKeyFile(text.data(), static_cast<int>(text.size()), out.data(),
                                           static_cast<int>(out.size()), &n);
  if (rc == 0) {
    if (n < 0 || static_cast<size_t>(n) > size) std::abort();
    plain->assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }
  return rc;
}

void RoundTrip(const std::string& plain) {
  int need = Security::GetEncodedSize(static_cast<int>(plain.size()));
  std::vector<char> text(static_cast<size_t>(need));
  int n = -1;
  if (Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(plain.data()),
                                              static_cast<int>(plain.size()), text.data(),
                                              static_cast<int>(text.size()), &n) != 0) {
    std::abort();
  }
  if (n != need) std::abort();
  std::string back;
  std::string t(text.data(), text.size());
  size_t size = static_cast<size_t>(Security::GetDecodedSize(t.data(), static_cast<int>(t.size())));
  if (size != plain.size() || Decode(t, size, &back) != 0 || back != plain) std::abort();
}

std::string Header(uint8_t mode, uint16_t size) {
  std::string h(1, static_cast<char>(mode));
  h.push_back(static_cast<char>(size & 0xff));
  h.push_back(static_cast<char>(size >> 8));
  return h;
}

}  // namespace

VORN_FUZZ_SEEDS() {
  vorn::fuzz::UseTestKeyFileKey();
  vorn::fuzz::SeedList seeds;
  for (const std::string& plain : {std::string("x"), std::string("xy"), std::string(100, 'p')}) {
    std::vector<char> text(static_cast<size_t>(Security::GetEncodedSize(plain.size())));
    int n = 0;
    if (Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(plain.data()),
                                                static_cast<int>(plain.size()), text.data(),
                                                static_cast<int>(text.size()), &n) == 0) {
      seeds.push_back(Header(0, static_cast<uint16_t>(plain.size())) + std::string(text.data(), n));
      seeds.push_back(Header(0, 1) + std::string(text.data(), n) + "\r");
    }
    seeds.push_back(Header(2, 0) + plain);
  }
  seeds.push_back(Header(1, 64) + std::string(48, 'b'));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vorn::fuzz::UseTestKeyFileKey();
  size_t outSize = static_cast<size_t>(data[1] | data[2] << 8);
  std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string plain;
  switch (data[0] % 3) {
    case 0:
      Decode(rest, outSize, &plain);
      break;
    case 1:
      Decode(Base64(rest), outSize, &plain);
      break;
    default:
      RoundTrip(rest);
      break;
  }
  return 0;
}
