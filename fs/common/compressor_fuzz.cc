// Decodes fuzz input as a compressed chunk of each type, cut into pieces.
//
// Input: type (low 2 bits), piece count, wanted length (16 bits), the
// lengths of the first two pieces (16 bits each), then the compressed
// bytes. Every piece is its own allocation of exactly its length, so a read
// past one is a sanitizer report.
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/compressor.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::CompressChunkSize;

constexpr size_t kHeader = 8;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}

std::string Header(uint8_t type, uint8_t pieces, uint16_t wanted, uint16_t cut0, uint16_t cut1) {
  std::string h;
  h.push_back(static_cast<char>(type));
  h.push_back(static_cast<char>(pieces - 1));
  Put16(&h, wanted);
  Put16(&h, cut0);
  Put16(&h, cut1);
  return h;
}

}  // namespace

VORN_FUZZ_SEEDS() {
  std::string text;
  while (text.size() < CompressChunkSize) text += "row key family cell value tablet ";
  text.resize(CompressChunkSize);
  std::string mixed(CompressChunkSize, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < CompressChunkSize / 2; i++) {
    x = x * 1103515245u + 12345u;
    mixed[i] = static_cast<char>(x >> 16);
  }
  vorn::fuzz::SeedList seeds;
  for (uint8_t type = 0; type <= 3; type++) {
    for (const std::string* in : {&text, &mixed}) {
      std::vector<uint8_t> page(CompressChunkSize);
      struct iovec v = {page.data(), page.size()};
      uint16_t len = 0;
      uint32_t check = 0;
      if (vorn::fs::Compress(type, in->data(), static_cast<uint32_t>(in->size()), &v, 1, &len,
                             &check) != 0) {
        continue;
      }
      std::string chunk(reinterpret_cast<const char*>(page.data()), len);
      seeds.push_back(Header(type, 1, CompressChunkSize, 0, 0) + chunk);
      seeds.push_back(Header(type, 2, CompressChunkSize, len / 2, 0) + chunk);
      seeds.push_back(Header(type, 3, 4000, len / 3, len / 3) + chunk);
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  uint32_t type = data[0] & 3;
  int pieces = 1 + data[1] % 3;
  // The LZF decoder takes at most two pieces by contract (the caller's piece
  // lists hold no more); the others gather any number.
  if (type <= 1 && pieces > vorn::fs::MaxNVec - 1) pieces = vorn::fs::MaxNVec - 1;
  uint32_t wanted = Get16(data + 2) % (CompressChunkSize + 1);
  size_t cuts[2] = {Get16(data + 4), Get16(data + 6)};
  const uint8_t* p = data + kHeader;
  size_t left = size - kHeader;

  std::vector<std::vector<uint8_t>> bufs(pieces);
  struct iovec v[3];
  for (int i = 0; i < pieces; i++) {
    size_t n = i == pieces - 1 ? left : (cuts[i] < left ? cuts[i] : left);
    bufs[i].assign(p, p + n);
    v[i].iov_base = bufs[i].data();
    v[i].iov_len = n;
    p += n;
    left -= n;
  }
  std::vector<uint8_t> out(CompressChunkSize);
  int rc = vorn::fs::Uncompress(type, v, pieces, out.data(), wanted);
  // Success is exactly the wanted length; anything else must be an error.
  if (rc >= 0 && static_cast<uint32_t>(rc) != wanted) std::abort();
  return 0;
}
