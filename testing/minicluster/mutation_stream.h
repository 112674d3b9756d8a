// The cells of one column family of one row as they travel between the
// table client and the table service, read and written by the mini
// cluster's own code (never the client's codec, which it is there to check).
//
// Byte format, little-endian:
//   column item: u16 length n, then n bytes of qualifier
//   element:     tag (bit 7: last, bits 0-6: type), then an i64 timestamp
//                (not for type 4), then the type's payload:
//                  1  delete cell (at the start of a family: the family)
//                  4  column marker, no timestamp
//                  8  three u32
//                  16 u8 length + bytes, 17 u16 length + bytes,
//                  18 u32 length + bytes
//                  20 delete column
// A stream starts with an element; after an element with the last flag
// comes a column item or the end; after one without, another element;
// after a column item, an element. So a stream ends right after an element
// with the last flag, and an empty stream is malformed.
//
// Pure functions over plain data; any thread.
#ifndef VORN_TESTING_MINICLUSTER_MUTATION_STREAM_H_
#define VORN_TESTING_MINICLUSTER_MUTATION_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace minicluster {

enum MutationType : uint8_t {
  kMutDeleteCell = 1,
  kMutColumnMarker = 4,
  kMutNumbers = 8,
  kMutValue8 = 16,
  kMutValue16 = 17,
  kMutValue32 = 18,
  kMutDeleteColumn = 20,
};
constexpr uint8_t kMutLastFlag = 0x80;
constexpr size_t kMaxQualifierLen = 65535;

// One element after a column item. Values keep the bytes without their
// length prefix (type is one of 16/17/18 as it came); numbers keep the
// three u32 in order.
struct MutElement {
  uint8_t type = 0;
  bool last = false;
  int64_t ts = 0;
  std::string value;
  uint32_t numbers[3] = {0, 0, 0};
};

struct MutColumn {
  std::string qualifier;
  std::vector<MutElement> elements;
};

// One family's stream: a family delete (an element of type 1 before any
// column), and the columns in stream order.
struct MutFamily {
  bool delete_family = false;
  int64_t delete_ts = 0;
  std::vector<MutColumn> columns;
};

// Decodes one family's stream. Elements before the first column item may
// only be a family delete or the column marker (nothing else means
// anything there). Returns false for a malformed stream; *out is then
// unspecified.
bool DecodeFamilyStream(const uint8_t* p, size_t n, MutFamily* out);

// Appends the stream of the columns to *out: the column marker, then each
// column and its elements; the last element of each column carries the
// last flag whatever the element says. A value takes the smallest length
// class that holds it. Columns without elements are left out; returns
// false (nothing appended) when no column has one, or a qualifier is too
// long.
bool EncodeFamilyStream(const std::vector<MutColumn>& columns, std::string* out);

// Appends the 9-byte family delete at ts.
void EncodeFamilyDelete(int64_t ts, std::string* out);

// XOR of the bytes as consecutive little-endian 32-bit words counted from
// offset `at` (the last word padded with zeros): pieces given with their
// offsets XOR to the checksum of the whole.
uint32_t XorChecksum(const uint8_t* p, size_t n, size_t at = 0);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_MUTATION_STREAM_H_
