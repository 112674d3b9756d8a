/*
 * Parses a spill from memory and cross-checks its parts, stopping at the first mismatch. ReadSpill
 * goes from the header to the stored entry, then the bloom bytes, the key index, the family areas
 * and last the rows, since later steps take their bounds from earlier ones. A bucket spill brings
 * its bloom filter within the file, a segment spill in the entry sent with the call, and the
 * checks differ accordingly. SpillMurmur64 feeds BloomHas, which must find each row key in that
 * filter.
 */
#include "testing/minicluster/spill_reader.h"

#include <cstring>

#include "testing/minicluster/key_index.h"

namespace vorn {
namespace minicluster {

namespace {

constexpr uint32_t kHeader = 12;
constexpr uint32_t kEntryRoom = 2016;
constexpr uint64_t kReserved = 524288;
constexpr uint64_t kAlign = 65536;
constexpr uint32_t kOwnContainer = 0xFFFFFFFF;
constexpr uint64_t kBloomSeed = 0xDEADF00D;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

std::string Fault(const std::string& what) { return what; }

int Probes(uint32_t bitsPerKey) {
  // Integer arithmetic truncates: 7 bits per key give 483 / 100 = 4 probes, and 1 bit gives 0,
  // raised to 1.
  uint64_t p = uint64_t{bitsPerKey} * 69 / 100;
  if (p < 1) p = 1;
  if (p > 30) p = 30;
  return static_cast<int>(p);
}

bool BloomHas(const std::string& bits, int probes, const std::string& key) {
  const uint64_t n = uint64_t{bits.size()} * 8;
  // An empty filter holds no key, and the modulo below would divide by zero.
  if (n == 0) return false;
  uint64_t h = SpillMurmur64(key.data(), key.size(), kBloomSeed);
  uint8_t le[8];
  // The bytes are laid out by shifting, so the second hash is the same on hosts of either byte
  // order.
  for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(h >> (8 * i));
  const uint64_t d = SpillMurmur64(le, 8, kBloomSeed);
  for (int i = 0; i < probes; i++, h += d) {
    uint64_t b = h % n;
    if (!((static_cast<uint8_t>(bits[b / 8]) >> (b % 8)) & 1)) return false;
  }
  return true;
}

// The sent entry less what only the sent copy has.
std::string Comparable(fs::SpillMapEntry e) {
  // ReadSpill refuses a stored entry that has one of these three fields, so they must go before
  // the two serialized forms can match. The entry is taken by value, which leaves the caller's
  // message intact.
  e.clear_bloom();
  e.clear_space_usage();
  e.clear_sme_size();
  return e.SerializeAsString();
}

}  // namespace

uint64_t SpillMurmur64(const void* key, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
  const uint8_t* p = static_cast<const uint8_t*>(key);
  size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; i++, p += 8) {
    uint64_t k = 0;
    // Builds the word from its highest byte down, a little-endian load that needs no alignment of
    // the key.
    for (int b = 7; b >= 0; b--) k = (k << 8) | p[b];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  // Here p stands just past the last whole block. A tail of 1 to 7 bytes falls through to case 1,
  // which holds the one multiplication; a length divisible by 8 skips the switch.
  switch (len & 7) {
    case 7:
      h ^= uint64_t{p[6]} << 48;
      [[fallthrough]];
    case 6:
      h ^= uint64_t{p[5]} << 40;
      [[fallthrough]];
    case 5:
      h ^= uint64_t{p[4]} << 32;
      [[fallthrough]];
    case 4:
      h ^= uint64_t{p[3]} << 24;
      [[fallthrough]];
    case 3:
      h ^= uint64_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint64_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint64_t{p[0]};
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// Clears *out first, then fills it along the way, so after a fault it can hold the header values,
// the entry and some rows. Use the contents only when the returned string is empty.
std::string ReadSpill(const uint8_t* file, size_t size, const SpillImport& how,
                      SpillContents* out) {
  *out = SpillContents();
  if (size < kHeader) return Fault("file shorter than its header");
  if (std::memcmp(file, "SPIL", 4) != 0) return Fault("no SPIL magic");
  const uint32_t K = Le32(file + 4);
  const uint32_t S = static_cast<uint32_t>(file[9]) | static_cast<uint32_t>(file[10]) << 8;
  if (file[11] != 0) return Fault("header byte 11 not 0");
  if (S == 0 || S > kEntryRoom) return Fault("stored entry size out of range");
  // K can be any 32-bit value, so the sum is made in 64 bits; in 32 bits a huge K could wrap and
  // pass. The parse and the index read below depend on this bound.
  if (uint64_t{kHeader} + K + S > size) return Fault("key index or entry beyond the file");
  out->spillId = file[8];
  out->indexLength = K;
  out->entrySize = S;

  fs::SpillMapEntry& e = out->stored;
  if (!e.ParseFromArray(file + kHeader + K, static_cast<int>(S))) {
    return Fault("stored entry does not parse");
  }
  if (e.index_offset() != kHeader || e.index_length() != K) {
    return Fault("stored entry's index offset or length differ from the header");
  }
  if (e.fmtversion() != 2) return Fault("format version not 2");
  if (e.has_bloom() || e.has_space_usage() || e.has_sme_size()) {
    return Fault("stored entry carries bloom, usage or size");
  }
  if (!e.has_spillfid()) return Fault("stored entry without fid");
  if (e.ldbidxlength() == 0 || e.ldbidxlength() >= K) return Fault("index block length");

  std::string bloom;
  uint32_t bloomBytes = 0;
  if (how.bucket) {
    if (e.spillfid().cid() != kOwnContainer) return Fault("bucket fid names a container");
    if (!e.has_end_offset() || !e.has_bloom_size())
      return Fault("bucket entry without bloom place");
    // The cast through uint32_t keeps a high bit from being sign-extended when the value is
    // widened.
    if (static_cast<uint64_t>(static_cast<uint32_t>(e.end_offset())) != uint64_t{kHeader} + K + S) {
      return Fault("bloom does not follow the stored entry");
    }
    bloomBytes = e.bloom_size();
    if (uint64_t{kHeader} + K + S + bloomBytes > size) return Fault("bloom beyond the file");
    bloom.assign(reinterpret_cast<const char*>(file) + kHeader + K + S, bloomBytes);
    if (e.bloom_bits_per_key() != 7) return Fault("bucket bits per key not 7");
  } else {
    if (e.has_end_offset() || e.has_bloom_size()) return Fault("segment entry with bloom place");
    if (how.sent == nullptr) return Fault("segment import without an entry");
    // Comparable drops sme_size, so it is checked on its own against the header.
    if (how.sent->sme_size() != S) return Fault("sent sme_size differs from the header");
    if (Comparable(*how.sent) != Comparable(e))
      return Fault("sent entry differs from the stored one");
    if (how.sent->bloom().size() != 1000) return Fault("sent bloom not 1000 bytes");
    bloom = how.sent->bloom();
  }

  std::vector<BlockEntry> rows;
  if (!ReadKeyIndex(file + kHeader, K, e.ldbidxlength(), &rows))
    return Fault("key index malformed");

  // Family areas, in entry order, from the data start.
  const uint64_t used = uint64_t{kHeader} + K + kEntryRoom + bloomBytes;
  uint64_t next = used <= kReserved ? kReserved : Up(used, kAlign);
  struct Area {
    int32_t id;
    uint64_t offset;
    uint64_t length;
  };
  std::vector<Area> areas;
  for (int i = 0; i < e.families_size(); i++) {
    const fs::SpillMapEntry::FamilyEntry& f = e.families(i);
    for (int j = 0; j < i; j++) {
      if (e.families(j).family_id() == f.family_id()) return Fault("family listed twice");
    }
    if (!f.has_time_range() || f.time_range().mints() > f.time_range().maxts()) {
      return Fault("family without a time range");
    }
    if (f.has_offset() != f.has_length()) return Fault("family area half given");
    if (!f.has_offset()) {
      // A family without an area still gets a slot, so its inline values find it. Its length 0
      // makes the bounds check below refuse a value that is not inlined.
      areas.push_back({f.family_id(), 0, 0});
      continue;
    }
    bool comp = how.compressed && how.compressed(f.family_id());
    // For a compressed family, next is aligned both before and after its area. An area of 100
    // bytes at 524288 ends at 524388, and the following one must start at 589824.
    if (comp) next = Up(next, kAlign);
    // Demanding the exact offset rules out gaps other than alignment, and overlaps between areas.
    if (f.offset() != next) return Fault("family area not where it belongs");
    if (f.length() == 0) return Fault("empty family area");
    if (uint64_t{f.offset()} + f.length() > size) return Fault("family area beyond the file");
    areas.push_back({f.family_id(), f.offset(), f.length()});
    next = uint64_t{f.offset()} + f.length();
    if (comp) next = Up(next, kAlign);
  }

  // Rows and their values.
  std::vector<bool> seen(areas.size(), false);
  for (const BlockEntry& r : rows) {
    SpillRow row;
    row.key = r.key;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.value.data());
    const size_t n = r.value.size();
    if (n < 16) return Fault("key entry too short");
    const uint32_t head = Le32(p);
    // The head packs two 10-bit counts: 0x5002 means 2 records and 20 inline bytes.
    const uint32_t nFam = head & 0x3FF, inl = (head >> 10) & 0x3FF;
    if ((head >> 20) != 0 || nFam == 0 || nFam > 64 || inl > 160) return Fault("key entry head");
    // Exact equality keeps the record and inline reads below within the value. Two records and 20
    // inline bytes need 4 + 24 + 20 = 48.
    if (n != 4 + 12 * uint64_t{nFam} + inl) return Fault("key entry size");
    const uint8_t* inlineBytes = p + 4 + 12 * nFam;
    for (uint32_t i = 0; i < nFam; i++) {
      const uint32_t w = Le32(p + 4 + 12 * i);
      const uint32_t off = Le32(p + 8 + 12 * i), len = Le32(p + 12 + 12 * i);
      // Bit 31 is the inline flag and must be masked off before the id is compared.
      const int32_t id = static_cast<int32_t>(w & 0x7FFFFFFF);
      size_t a = 0;
      while (a < areas.size() && areas[a].id != id) a++;
      if (a == areas.size()) return Fault("value of a family without an entry");
      for (const SpillValue& v : row.values) {
        if (v.family == id) return Fault("two values of one family in a row");
      }
      if (len == 0) return Fault("empty value");
      SpillValue v;
      v.family = id;
      if (w & 0x80000000u) {
        // Offsets count from the first inline byte here, and from the start of the family's area
        // in the other branch. Both sums are 64-bit so that off + len cannot wrap.
        if (uint64_t{off} + len > inl) return Fault("inline value beyond the inline bytes");
        v.bytes.assign(reinterpret_cast<const char*>(inlineBytes) + off, len);
      } else {
        if (uint64_t{off} + len > areas[a].length) return Fault("value beyond its family area");
        v.bytes.assign(reinterpret_cast<const char*>(file) + areas[a].offset + off, len);
      }
      // Marks the family as used, for the check after the loop that each listed family has at
      // least one value.
      seen[a] = true;
      row.values.push_back(std::move(v));
    }
    if (!BloomHas(bloom, Probes(e.bloom_bits_per_key()), row.key)) {
      return Fault("row key missing from the bloom filter");
    }
    out->rows.push_back(std::move(row));
  }
  if (out->rows.empty()) return Fault("spill without rows");
  for (size_t a = 0; a < areas.size(); a++) {
    if (!seen[a]) return Fault("family entry without values");
  }
  if (how.bucket) {
    // Seven bits per row, in bytes, held within 1000 and 524288: 2000 rows want 1750 bytes, while
    // 1000 rows come to 875 and want 1000.
    uint64_t want = out->rows.size() * 7 / 8;
    if (want < 1000) want = 1000;
    if (want > 524288) want = 524288;
    if (bloomBytes != want) return Fault("bloom size does not fit the row count");
  } else {
    // A segment's bloom is fixed at 1000 bytes, so its 8000 bits are shared among the rows: 300
    // rows give 26 bits per key. Above 8000 rows the quotient is 0, and Probes still makes one
    // probe.
    uint64_t rowsForBits = out->rows.size() < 2 ? 1 : out->rows.size();
    if (e.bloom_bits_per_key() != 8000 / rowsForBits) return Fault("bits per key");
    if (how.sent->space_usage().num_rows() != static_cast<int64_t>(out->rows.size())) {
      return Fault("sent row count differs");
    }
  }
  return "";
}

}  // namespace minicluster
}  // namespace vorn
