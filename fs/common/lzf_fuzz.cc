// Feeds fuzz input to the LZF decoder, and round-trips it through the
// encoder.
//
// Input: a mode byte, the output capacity (16 bits), the length of the
// first piece (16 bits), then the bytes. Mode bit 0 clear: decode the bytes
// as a stream in one or two pieces (bit 1) into an output of exactly the
// capacity, then through the LZF compressor's Uncompress. Bit 0 set:
// compress up to a chunk of the bytes into one or two pieces and decode
// them back, which must give the bytes again.
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/compressor.h"
#include "fs/common/lzf.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::CompressChunkSize;

constexpr size_t kHeader = 5;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string Header(uint8_t mode, uint16_t capacity, uint16_t first) {
  std::string h(1, static_cast<char>(mode));
  for (uint16_t v : {capacity, first}) {
    h.push_back(static_cast<char>(v & 0xff));
    h.push_back(static_cast<char>(v >> 8));
  }
  return h;
}

// Splits bytes into one or two pieces, each its own allocation.
int Split(const uint8_t* p, size_t n, bool two, size_t first, std::vector<uint8_t> bufs[2],
          struct iovec v[2]) {
  if (!two) first = n;
  if (first > n) first = n;
  bufs[0].assign(p, p + first);
  bufs[1].assign(p + first, p + n);
  for (int i = 0; i < 2; i++) v[i] = {bufs[i].data(), bufs[i].size()};
  return two ? 2 : 1;
}

void Decode(const uint8_t* p, size_t n, bool two, size_t first, uint32_t capacity) {
  std::vector<uint8_t> bufs[2];
  struct iovec v[2];
  int nvec = Split(p, n, two, first, bufs, v);
  std::vector<uint8_t> out(capacity);
  uint32_t got = vorn::fs::LzfDecompress(v, nvec, out.data(), capacity);
  if (got > capacity) std::abort();

  // The compressor's entry point decodes into a chunk-sized output.
  std::vector<uint8_t> chunk(CompressChunkSize);
  uint32_t wanted = capacity % (CompressChunkSize + 1);
  int rc = vorn::fs::g_LzfCompressor.Uncompress(v, nvec, chunk.data(), wanted,
                                                vorn::fs::GetCompressionScratch());
  if (rc >= 0 && static_cast<uint32_t>(rc) != wanted) std::abort();
}

void RoundTrip(const uint8_t* p, size_t n, bool two, size_t first) {
  if (n > CompressChunkSize) n = CompressChunkSize;
  std::vector<uint8_t> pages[2];
  if (!two) first = CompressChunkSize;
  if (first > CompressChunkSize) first = CompressChunkSize;
  pages[0].resize(first);
  pages[1].resize(CompressChunkSize - first);
  struct iovec outv[2] = {{pages[0].data(), pages[0].size()}, {pages[1].data(), pages[1].size()}};
  std::vector<uint16_t> table(vorn::fs::kLzfHashEntries);
  uint32_t check = 0;
  uint32_t len =
      vorn::fs::LzfCompress(p, static_cast<uint32_t>(n), outv, two ? 2 : 1, &check, table.data());
  if (len == 0) return;
  if (len > first + pages[1].size()) std::abort();
  struct iovec inv[2] = {{pages[0].data(), len < first ? len : first},
                         {pages[1].data(), len < first ? 0 : len - first}};
  std::vector<uint8_t> out(n);
  uint32_t got = vorn::fs::LzfDecompress(inv, inv[1].iov_len != 0 ? 2 : 1, out.data(),
                                         static_cast<uint32_t>(n));
  if (got != n || std::memcmp(out.data(), p, n) != 0) std::abort();
  // The check value covers the output as one run across both pieces.
  uint32_t want = vorn::fs::FoldCheckValue(0, inv[0].iov_base, inv[0].iov_len, 0);
  want = vorn::fs::FoldCheckValue(want, inv[1].iov_base, inv[1].iov_len, inv[0].iov_len);
  if (want != check) std::abort();
}

}  // namespace

VORN_FUZZ_SEEDS() {
  std::string text;
  while (text.size() < CompressChunkSize) text += "row key family cell value tablet ";
  text.resize(CompressChunkSize);
  std::vector<uint8_t> page(CompressChunkSize);
  struct iovec v = {page.data(), page.size()};
  uint16_t len = 0;
  uint32_t check = 0;
  vorn::fuzz::SeedList seeds;
  if (vorn::fs::Compress(1, text.data(), CompressChunkSize, &v, 1, &len, &check) == 0) {
    std::string chunk(reinterpret_cast<const char*>(page.data()), len);
    seeds.push_back(Header(0, CompressChunkSize, 0) + chunk);
    seeds.push_back(Header(2, CompressChunkSize, len / 2) + chunk);
    seeds.push_back(Header(0, 100, 0) + chunk);
  }
  seeds.push_back(Header(1, 0, 0) + text);
  seeds.push_back(Header(3, 0, 700) + text.substr(0, 3000));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  bool two = (data[0] & 2) != 0;
  uint32_t capacity = Get16(data + 1);
  size_t first = Get16(data + 3);
  if (data[0] & 1) {
    RoundTrip(data + kHeader, size - kHeader, two, first);
  } else {
    Decode(data + kHeader, size - kHeader, two, first, capacity);
  }
  return 0;
}
