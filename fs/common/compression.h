// Compression types: the numbers that blocks, files and table families carry
// to say how their bytes are compressed.
#ifndef VORN_FS_COMMON_COMPRESSION_H_
#define VORN_FS_COMMON_COMPRESSION_H_

#include <cstdint>

namespace vorn {
namespace fs {

// A compression type as a value that compares on its low 8 bits, with 0
// ("default") read as 1 ("lzf"): data marked default are LZF data.
class CompressionType {
 public:
  enum Value : uint8_t { Default = 0, Lzf = 1, Lz4 = 2, Zlib = 3, MaxVal = 3 };

  // Implicit, so that plain numbers (message fields, enum values) compare.
  constexpr CompressionType(uint32_t v) : value_(static_cast<uint8_t>(v)) {}
  constexpr uint8_t value() const { return value_; }
  // The low 8 bits with 0 read as 1: what the comparisons use.
  constexpr uint8_t Normalized() const { return value_ == 0 ? 1 : value_; }

 private:
  uint8_t value_;
};

constexpr bool SameCompressionType(CompressionType a, CompressionType b) {
  return a.Normalized() == b.Normalized();
}
constexpr bool operator<=(CompressionType a, CompressionType b) {
  return a.Normalized() <= b.Normalized();
}
constexpr bool operator>=(CompressionType a, CompressionType b) {
  return a.Normalized() >= b.Normalized();
}
constexpr bool operator>(CompressionType a, CompressionType b) {
  return a.Normalized() > b.Normalized();
}

// "default", "lzf", "lz4", "zlib" for 0 to 3, "unknown" for any other value.
const char* CompressionTypeName(uint32_t type);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_COMPRESSION_H_
