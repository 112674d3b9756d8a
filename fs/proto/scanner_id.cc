#include "fs/proto/scanner_id.h"

#include <random>

namespace vorn {
namespace fs {

uint64_t ScannerIdBase(uint32_t ipv4, uint32_t pid) {
  return uint64_t{ipv4} << 32 | uint64_t{pid & 0xFFFFu} << 16;
}

ScannerIdSource::ScannerIdSource(uint64_t base) : base_(base), counter_(0) {
  std::mt19937 gen(static_cast<uint32_t>(base));
  counter_.store(static_cast<uint32_t>(gen()), std::memory_order_relaxed);
}

}  // namespace fs
}  // namespace vorn
