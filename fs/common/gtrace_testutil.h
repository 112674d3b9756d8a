// Test helpers for the trace facility: a fixed clock and time zone, module
// levels restored after each test, and output captured in a temporary file.
#ifndef VORN_FS_COMMON_GTRACE_TESTUTIL_H_
#define VORN_FS_COMMON_GTRACE_TESTUTIL_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace testing_util {

// 2024-03-05 06:07:08 UTC.
constexpr int64_t kBaseSeconds = 1709618828;

inline int64_t& FakeNowMicros() {
  static int64_t now = kBaseSeconds * 1000000;
  return now;
}
inline int64_t FakeClock() { return FakeNowMicros(); }

// Everything written to `f` since the last call; the file is emptied.
inline std::string Take(FILE* f) {
  fflush(f);
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  rewind(f);
  EXPECT_EQ(ftruncate(fileno(f), 0), 0);
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    FakeNowMicros() = kBaseSeconds * 1000000;
    port::SetClockForTest(&FakeClock);
    for (int i = 0; i < TraceModule::Count; i++) saved_[i] = ModuleInfo[i].level.load();
    ASSERT_FALSE(outDir_.path().empty());
    out_ = fopen(outDir_.File("out").c_str(), "w+");
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    for (int i = 0; i < TraceModule::Count; i++) ModuleInfo[i].level.store(saved_[i]);
    port::SetClockForTest(nullptr);
    if (out_ != nullptr) fclose(out_);
  }
  // A buffer bound to the temporary file.
  void Bind(GTraceBuffer* b, uint32_t areaSize = 4096, uint8_t mode = 0, bool useLock = true) {
    ASSERT_EQ(b->Init(areaSize, mode, useLock, nullptr, kTraceDefaultTotalLimitMiB), 0);
    b->SetOutput(out_);
  }
  static void AdvanceMicros(int64_t us) { FakeNowMicros() += us; }

  testutil::TempDir outDir_{"gtrace_out_"};
  FILE* out_ = nullptr;
  uint8_t saved_[TraceModule::Count];
};

}  // namespace testing_util
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_GTRACE_TESTUTIL_H_
