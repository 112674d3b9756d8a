/*
 * Decodes and checks a key index: an index block, the data blocks it points to, and an 8-byte
 * trailer. ReadKeyIndex reads the index block first, then each data block in turn, using
 * ReadIndexBlock for both. Any departure from the expected layout returns false, and the output
 * vector may then hold the entries read so far.
 */
#include "testing/minicluster/key_index.h"

namespace vorn {
namespace minicluster {

namespace {

// Little-endian, whatever the host's byte order or the pointer's alignment. The caller must have
// four bytes left.
uint32_t Fixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// At most 5 bytes, and no bits beyond 32.
bool Varint32(const uint8_t** p, const uint8_t* end, uint32_t* v) {
  // Held in 64 bits because a fifth byte can carry bits up to 34; they are kept and then refused.
  // Bytes ac 02 give 44 + (2 << 7) = 300.
  uint64_t x = 0;
  for (int shift = 0; shift <= 28 && *p < end; shift += 7) {
    uint8_t b = *(*p)++;
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      if (x > 0xffffffffu) return false;
      *v = static_cast<uint32_t>(x);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadIndexBlock(const uint8_t* p, size_t n, std::vector<BlockEntry>* entries) {
  entries->clear();
  if (n < 8) return false;
  const uint32_t count = Fixed32(p + n - 4);
  // Bounding count this way keeps limit from wrapping below zero: with n = 12, at most 2 restarts
  // fit.
  if (count == 0 || count > (n - 4) / 4) return false;
  const size_t limit = n - 4 - 4 * static_cast<size_t>(count);  // end of the entries
  std::vector<uint32_t> restarts;
  for (uint32_t r = 0; r < count; ++r) restarts.push_back(Fixed32(p + limit + 4 * r));
  if (restarts[0] != 0) return false;
  const uint8_t* cur = p;
  const uint8_t* end = p + limit;
  size_t next_restart = 0;
  std::string last;
  while (cur < end) {
    const size_t at = static_cast<size_t>(cur - p);
    bool restart = next_restart < restarts.size() && restarts[next_restart] == at;
    if (next_restart < restarts.size() && restarts[next_restart] < at) return false;  // mid-entry
    uint32_t shared = 0, non_shared = 0, value_len = 0;
    if (!Varint32(&cur, end, &shared) || !Varint32(&cur, end, &non_shared) ||
        !Varint32(&cur, end, &value_len)) {
      return false;
    }
    // Writers start a restart point every kRestartInterval entries, no more
    // and no fewer.
    if (restart != (entries->size() % kRestartInterval == 0)) return false;
    if (shared > last.size() || (restart && shared != 0)) return false;
    // The first test must come first: it ensures that the subtraction in the second cannot wrap.
    if (non_shared > static_cast<size_t>(end - cur) ||
        value_len > static_cast<size_t>(end - cur) - non_shared) {
      return false;
    }
    BlockEntry e;
    e.key = last.substr(0, shared);
    e.key.append(reinterpret_cast<const char*>(cur), non_shared);
    cur += non_shared;
    e.value.assign(reinterpret_cast<const char*>(cur), value_len);
    cur += value_len;
    // Keys must rise strictly, so duplicates fail too.
    if (!entries->empty() && e.key <= last) return false;
    if (restart) ++next_restart;
    last = e.key;
    entries->push_back(std::move(e));
  }
  // Every restart offset named an entry.
  return next_restart == restarts.size();
}

bool ReadKeyIndex(const uint8_t* p, size_t k, size_t i, std::vector<BlockEntry>* rows) {
  rows->clear();
  if (k < 8 || i > k - 8) return false;
  // An empty block's shape, one restart at 0. It is compared directly because ReadIndexBlock
  // rejects a block whose restart names no entry.
  if (Fixed32(p + k - 8) != 0 || Fixed32(p + k - 4) != 1) return false;
  std::vector<BlockEntry> index;
  if (!ReadIndexBlock(p, i, &index) || index.empty()) return false;
  const uint8_t* data = p + i;
  const size_t data_len = k - i - 8;
  size_t expect = 0;  // data blocks lie back to back
  const std::string* prev_sep = nullptr;
  for (const BlockEntry& ix : index) {
    if (ix.value.size() != 8) return false;
    const uint32_t off = Fixed32(reinterpret_cast<const uint8_t*>(ix.value.data()));
    const uint32_t size = Fixed32(reinterpret_cast<const uint8_t*>(ix.value.data()) + 4);
    // off equals expect, which never exceeds data_len, so the subtraction cannot wrap.
    if (size == 0 || off != expect || size > data_len - off) return false;
    expect = off + static_cast<size_t>(size);
    std::vector<BlockEntry> block;
    if (!ReadIndexBlock(data + off, size, &block) || block.empty()) return false;
    for (BlockEntry& e : block) {
      // Each index key is an upper bound for its block: after separators "f" and "m", the second
      // block may hold keys above "f" up to and including "m".
      if (e.key > ix.key || (prev_sep != nullptr && e.key <= *prev_sep)) return false;
      rows->push_back(std::move(e));
    }
    prev_sep = &ix.key;
  }
  return expect == data_len;
}

}  // namespace minicluster
}  // namespace vorn
