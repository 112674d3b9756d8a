// The bytes a file server that keeps no file data reads back (a throughput
// mode, FileServerState::set_keep_data): byte o of any file is
// pool[o % kPatternPoolSize] of one fixed pool, so that a benchmark writes
// the same bytes it later checks and the server moves data without holding
// them. LZ4 compresses the pool to about two thirds of its size (half of
// its 16-byte words come from a small table), so that compressed files
// show the codecs' work. Thread-safe; the pool is built on first use.
#ifndef VORN_TESTING_MINICLUSTER_DATA_PATTERN_H_
#define VORN_TESTING_MINICLUSTER_DATA_PATTERN_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace minicluster {

// Odd-sized, so that the pattern lines up with no chunk, page or call size.
constexpr size_t kPatternPoolSize = (1u << 20) + 4099;

// Copies the pattern's bytes [offset, offset + len) into out.
void FillPattern(uint64_t offset, size_t len, void* out);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_DATA_PATTERN_H_
