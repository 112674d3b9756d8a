// Scanner ids: every fetch of one scanner carries the same id, and ids of
// one process differ from those of other processes and other hosts.
//
// An id is the process's base or-ed with the low 16 bits of a process-wide
// counter. The base holds the host's first non-loopback IPv4 address in
// bits 32 to 63 and the low 16 bits of the process id in bits 16 to 31, so
// that neither part can spill into the other.
#ifndef VORN_FS_PROTO_SCANNER_ID_H_
#define VORN_FS_PROTO_SCANNER_ID_H_

#include <atomic>
#include <cstdint>

namespace vorn {
namespace fs {

// The base for an IPv4 address in host byte order (a << 24 | b << 16 | ...)
// and a process id.
uint64_t ScannerIdBase(uint32_t ipv4, uint32_t pid);

// Hands out scanner ids. Next may be called from any thread.
class ScannerIdSource {
 public:
  // The counter starts at a pseudo-random value from a generator seeded with
  // the low 32 bits of `base`, so processes with different bases start at
  // different points.
  explicit ScannerIdSource(uint64_t base);
  // The counter starts at `first` (tests).
  ScannerIdSource(uint64_t base, uint32_t first) : base_(base), counter_(first) {}

  ScannerIdSource(const ScannerIdSource&) = delete;
  ScannerIdSource& operator=(const ScannerIdSource&) = delete;

  // The id of a new scanner: the base or-ed with the counter's low 16 bits;
  // advances the counter by one.
  uint64_t Next() {
    uint32_t c = counter_.fetch_add(1, std::memory_order_relaxed);
    return base_ | (c & 0xFFFFu);
  }

  uint64_t base() const { return base_; }

 private:
  const uint64_t base_;
  std::atomic<uint32_t> counter_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_SCANNER_ID_H_
