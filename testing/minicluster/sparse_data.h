// The bytes of one file, kept as a sparse map of 8 KiB pages.
//
// Writes may arrive in any order and leave holes; a hole reads as zero
// bytes. The logical size is kept by the owner of the data (the file's
// inode), not here. Not thread-safe: the owner locks.
#ifndef VORN_TESTING_MINICLUSTER_SPARSE_DATA_H_
#define VORN_TESTING_MINICLUSTER_SPARSE_DATA_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace vorn {
namespace minicluster {

class SparseData {
 public:
  static constexpr size_t kPageSize = 8192;

  SparseData() = default;
  SparseData(const SparseData&) = delete;
  SparseData& operator=(const SparseData&) = delete;

  // Stores len bytes at offset off, allocating pages as needed.
  void Write(uint64_t off, const void* data, size_t len);
  // Copies len bytes from offset off into out; holes read as zeros.
  void Read(uint64_t off, size_t len, void* out) const;
  // Forgets every byte at or beyond size (a later read there gives zeros).
  void Truncate(uint64_t size);
  // Number of pages that hold data in [lo, hi).
  uint64_t PagesInRange(uint64_t lo, uint64_t hi) const;
  uint64_t PageCount() const { return pages_.size(); }

 private:
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;  // page index -> page
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_SPARSE_DATA_H_
