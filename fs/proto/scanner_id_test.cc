#include "fs/proto/scanner_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vorn {
namespace fs {
namespace {

TEST(ScannerId, BaseHoldsAddressAndProcess) {
  EXPECT_EQ(ScannerIdBase(0x0A000001, 0x1234), 0x0A00000112340000ull);
  // A process id above 16 bits keeps its low bits and leaves the address alone.
  EXPECT_EQ(ScannerIdBase(0x0A000001, 0x12345678), 0x0A00000156780000ull);
}

TEST(ScannerId, ConsecutiveScannersDifferByOneModulo65536) {
  const uint64_t base = ScannerIdBase(0xC0A80001, 4321);
  ScannerIdSource s(base, 0xFFFE);
  EXPECT_EQ(s.Next(), base | 0xFFFE);
  EXPECT_EQ(s.Next(), base | 0xFFFF);
  EXPECT_EQ(s.Next(), base | 0x0000);  // wraps in the low 16 bits only

  ScannerIdSource seeded(base);
  uint64_t a = seeded.Next(), b = seeded.Next();
  EXPECT_EQ(a & ~uint64_t{0xFFFF}, base);
  EXPECT_EQ((b - a) & 0xFFFF, 1u);
}

TEST(ScannerId, SeedComesFromTheBase) {
  const uint64_t b1 = ScannerIdBase(0xC0A80001, 100), b2 = ScannerIdBase(0xC0A80001, 101);
  ScannerIdSource x(b1), y(b1), z(b2);
  EXPECT_EQ(x.Next(), y.Next());
  EXPECT_NE(x.Next() & 0xFFFF0000, z.Next() & 0xFFFF0000);
}

TEST(ScannerId, ThreadsGetDistinctIds) {
  ScannerIdSource s(ScannerIdBase(1, 2), 0);
  const int kThreads = 4, kEach = 1000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(s.Next());
    });
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
