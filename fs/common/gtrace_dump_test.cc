// Dumps into strings, saved record areas and format-string files.
#include "fs/common/gtrace_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fs/common/gtrace_testutil.h"

namespace vorn {
namespace fs {
namespace {

using testing_util::Take;
using testing_util::TraceFixture;

// Runs the dump tools on real trace buffers: records are dumped to a string, or saved as raw
// bytes, loaded into a second buffer and printed through a format file. The fixture supplies a
// temporary directory, three standard records and the writers for both files. Tracing and the
// format files must use these same constants, because a format is looked up by its address and not
// by its text. Further tests cover the look-up table alone, randomly damaged areas and the error
// returns.
constexpr const char* kFmtA = "alpha %d";
constexpr const char* kFmtB = "beta %s";
constexpr const char* kFmtC = "gamma %s %llu";

class GTraceDumpTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    dir_ = testutil::MakeTempDir("gtrace_dump_");
    ASSERT_FALSE(dir_.empty());
    // The records below are traced at Info, so the module's level has to let them through.
    ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  }
  // Undoes the set-up in reverse order, with the base fixture last.
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    TraceFixture::TearDown();
  }
  // Three records A, B, C, oldest first, held in buffered mode.
  void TraceABC(GTraceBuffer* b) {
    b->Trace(FileId::Client, 10, TraceModule::Client, TraceLevel::Info, 1, kFmtA, 1);
    // The stamp's last four digits count units of 100 microseconds, so steps of 200 give the
    // records 0000, 0002 and 0004.
    AdvanceMicros(200);
    b->Trace(FileId::Client, 11, TraceModule::Client, TraceLevel::Info, 1, kFmtB, "two");
    AdvanceMicros(200);
    b->Trace(FileId::Client, 12, TraceModule::Client, TraceLevel::Info, 1, kFmtC, "three", 3ull);
  }
  // Writes the whole area and not just the used part, since LoadTraceFile refuses a file shorter
  // than the size it is given. The offsets are not in the file; a test has to pass them on itself.
  std::string SaveArea(const GTraceBuffer& b) {
    std::string path = dir_ + "/area";
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fwrite(b.area(), 1, b.areaSize(), f);
    fclose(f);
    return path;
  }
  // The file name is fixed, so a second call replaces the earlier file. An empty string in the
  // list becomes a blank line, which the reader counts too.
  std::string WriteFormats(const std::vector<std::string>& lines) {
    std::string path = dir_ + "/formats";
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    for (const std::string& l : lines) fprintf(f, "%s\n", l.c_str());
    fclose(f);
    return path;
  }
  // Uses the same "%p text" form that DumpWithFormatFile parses and DumpFormatStrings prints, so
  // the result also serves as expected output.
  static std::string FormatLine(const char* fmt) {
    char buf[600];
    snprintf(buf, sizeof buf, "%p %s", static_cast<const void*>(fmt), fmt);
    return buf;
  }

  std::string dir_;
};

TEST_F(GTraceDumpTest, DumpListsHeaderThenRecordsNewestFirst) {
  GTraceBuffer b;
  Bind(&b);
  b.SetProgramInfo("h", 0x7f000001, 9, 8, "prog", nullptr);
  TraceABC(&b);
  char out[2048];
  size_t n = b.DumpToString(out, sizeof out);
  std::string want =
      "2024-03-05 06:07:08,0000 Program: prog on Host: h IP: 127.0.0.1, Port: 9, PID: 8\n"
      "2024-03-05 06:07:08,0004 INFO Client fs/client/fileclient/cc/client:12 Thread: 1 gamma "
      "three 3\n"
      "2024-03-05 06:07:08,0002 INFO Client fs/client/fileclient/cc/client:11 Thread: 1 beta two\n"
      "2024-03-05 06:07:08,0000 INFO Client fs/client/fileclient/cc/client:10 Thread: 1 alpha 1\n";
  EXPECT_EQ(std::string(out), want);
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(Take(out_), "");  // a dump prints nothing and keeps the records
  EXPECT_GT(b.writeOffset(), 0u);

  // The old area of a resize follows the current one.
  ASSERT_EQ(b.Resize(2048), 0);
  // Discards whatever the output has received so far, so that only the string dump is looked at
  // below.
  Take(out_);
  b.Trace(FileId::Client, 13, TraceModule::Client, TraceLevel::Info, 1, "delta");
  n = b.DumpToString(out, sizeof out);
  std::string s(out);
  size_t delta = s.find("delta"), gamma = s.find("gamma"), alpha = s.find("alpha");
  EXPECT_TRUE(delta != std::string::npos && delta < gamma && gamma < alpha) << s;
}

TEST_F(GTraceDumpTest, DumpIntoTooSmallOutputIsCutAndReturnsItsSize) {
  GTraceBuffer b;
  Bind(&b);
  b.SetProgramInfo(nullptr, 0, 0, 0, "fileclient", nullptr);
  TraceABC(&b);
  // Forty bytes hold 39 characters and the terminator, which cuts the text inside the header. The
  // result is still 40, the sign of a cut.
  char out[40];
  EXPECT_EQ(b.DumpToString(out, sizeof out), sizeof out);
  EXPECT_EQ(
      std::string(out),
      std::string("2024-03-05 06:07:08,0000 Program: fileclient on Host: NULL").substr(0, 39));
  // Room for the header and part of the first record.
  char mid[150];
  EXPECT_EQ(b.DumpToString(mid, sizeof mid), sizeof mid);
  // The output is filled up to its last byte, and that byte holds the terminator.
  EXPECT_EQ(strlen(mid), sizeof mid - 1);
  // Without a program record there is no header.
  GTraceBuffer bare;
  Bind(&bare);
  char empty[8];
  EXPECT_EQ(bare.DumpToString(empty, sizeof empty), 0u);
  EXPECT_STREQ(empty, "");
}

// The saving buffer's own flush is the reference: loading the area and printing it with the format
// file must give exactly the same text.
TEST_F(GTraceDumpTest, SavedAreaPrintsWithItsFormatFile) {
  GTraceBuffer b;
  Bind(&b, 4096, 0);
  TraceABC(&b);
  std::string area = SaveArea(b);
  // Read before the flush, because the offsets must describe the area as it was saved.
  uint32_t wo = b.writeOffset(), lo = b.lastOffset();
  // What the saving buffer prints itself.
  b.Flush(true);
  std::string direct = Take(out_);
  // The order differs from that of the records, and one format is unused, to show that only the
  // address counts. The blank line is one of the five lines asked for below.
  std::string formats = WriteFormats(
      {FormatLine("unused %d"), FormatLine(kFmtC), "", FormatLine(kFmtA), FormatLine(kFmtB)});

  GTraceBuffer loaded;
  ASSERT_EQ(loaded.LoadTraceFile(area.c_str(), b.areaSize(), wo, lo, 0), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(loaded.DumpWithFormatFile(formats.c_str(), 5), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), direct);
  EXPECT_EQ(loaded.output(), stdout);

  // Without its format file a loaded area still dumps, naming the addresses.
  char out[1024];
  // The print above leaves the records in place, so the same buffer can be dumped again. This path
  // does not use the format file, hence the address in place of the message.
  loaded.DumpToString(out, sizeof out);
  char fmtC[64];
  snprintf(fmtC, sizeof fmtC, "(format %p)", static_cast<const void*>(kFmtC));
  EXPECT_NE(std::string(out).find(fmtC), std::string::npos) << out;
}

// The look-ups depend on their order, because each success moves the shared start index. The hits
// go to 3, 0 and 2; the two failures leave 2 in place, and the final look-up in a table of one
// entry falls back to 0.
TEST(GTraceFormatTable, LookUpStartsAtTheLastHitAndSkipsInvalidEntries) {
  GTraceFormatString table[4] = {};
  int a, b2, c;
  table[0] = {&a, "first", true};
  table[1] = {nullptr, "", false};  // an empty line
  table[2] = {&b2, "", true};       // a line without a space
  table[3] = {&c, "last", true};
  EXPECT_STREQ(FindFormatString(table, 4, &c), "last");
  EXPECT_STREQ(FindFormatString(table, 4, &a), "first");  // wraps round
  EXPECT_STREQ(FindFormatString(table, 4, &b2), "");
  // Entry 1 has a null address too, but it is not valid, so it must not match.
  EXPECT_EQ(FindFormatString(table, 4, nullptr), nullptr);
  EXPECT_EQ(FindFormatString(table, 2, &c), nullptr);  // last hit beyond a shorter table
  EXPECT_STREQ(FindFormatString(table, 1, &a), "first");
}

TEST_F(GTraceDumpTest, DamagedSavedAreasNeverCrashTheTools) {
  // The fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  std::mt19937 rng(7);
  std::string formats = WriteFormats({FormatLine(kFmtA)});
  GTraceBuffer good;
  Bind(&good, 1024);
  for (int i = 0; i < 6; i++)
    good.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 1, kFmtC, "s", 1ull);
  std::vector<char> base(good.area(), good.area() + 1024);
  for (int iter = 0; iter < 300; iter++) {
    std::vector<char> bytes = base;
    // Between 1 and 20 bytes are overwritten; in each tenth round the whole area becomes random
    // instead.
    int flips = 1 + static_cast<int>(rng() % 20);
    for (int k = 0; k < flips; k++) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    if (iter % 10 == 0)
      for (char& ch : bytes) ch = static_cast<char>(rng());
    std::string path = dir_ + "/damaged";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    GTraceBuffer loaded;
    // The different divisors mix the kinds of damage: round 1 has only changed bytes, while round
    // 60 has random contents and three random offsets. The last offset may reach 2047, beyond the
    // 1024-byte area.
    uint32_t wo = iter % 3 == 0 ? static_cast<uint32_t>(rng()) : good.writeOffset();
    uint32_t lo = iter % 4 == 0 ? static_cast<uint32_t>(rng() % 2048) : good.lastOffset();
    uint32_t eh = iter % 5 == 0 ? static_cast<uint32_t>(rng() % 1024) : 0;
    // Loading checks the size and not the contents or offsets, so it has to succeed in each round.
    ASSERT_EQ(loaded.LoadTraceFile(path.c_str(), 1024, wo, lo, eh), 0);
    char out[4096];
    EXPECT_LE(loaded.DumpToString(out, sizeof out), sizeof out);
    testing::internal::CaptureStdout();
    // The file lacks the format used by the records, so even an intact record ends the print at
    // the failed look-up, with 0 as the result.
    EXPECT_EQ(loaded.DumpWithFormatFile(formats.c_str(), 1), 0);
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(GTraceDumpTest, LoadAndFormatFileErrors) {
  GTraceBuffer b;
  Bind(&b);
  TraceABC(&b);
  std::string area = SaveArea(b);
  GTraceBuffer loaded;
  testing::internal::CaptureStdout();
  // The value 22 is what fs::ErrInvalid comes to here. A null path and a zero size are refused
  // before the file is opened and print nothing, so four failures leave just two messages.
  EXPECT_EQ(loaded.LoadTraceFile(nullptr, 4096, 0, 0, 0), 22);
  EXPECT_EQ(loaded.LoadTraceFile(area.c_str(), 0, 0, 0, 0), 22);
  EXPECT_EQ(loaded.LoadTraceFile((dir_ + "/none").c_str(), 4096, 0, 0, 0), 22);
  EXPECT_EQ(loaded.LoadTraceFile(area.c_str(), 8192, b.writeOffset(), b.lastOffset(), 0), 22);
  EXPECT_EQ(loaded.area(), nullptr);
  std::string msgs = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      msgs,
      "ERROR in reading trace data. Invalid file : " + dir_ + "/none\n" +
          "ERROR in reading trace data. Failed to read 8192 bytes. instead read 4096 bytes\n");

  // The same object loads properly after the failed attempts.
  ASSERT_EQ(loaded.LoadTraceFile(area.c_str(), 4096, b.writeOffset(), b.lastOffset(), 0), 0);
  // The third record's format is left out on purpose; the last part of the test relies on that.
  std::string two = WriteFormats({FormatLine(kFmtA), FormatLine(kFmtB)});
  testing::internal::CaptureStdout();
  // Three lines are announced but two exist, so the call fails before it prints a record.
  EXPECT_EQ(loaded.DumpWithFormatFile(two.c_str(), 3), 22);
  EXPECT_EQ(loaded.DumpWithFormatFile((dir_ + "/nofile").c_str(), 1), 22);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR in dumping trace data. Failed to read 3 lines instead read 2 lines : " + two +
                "\n" + "ERROR in dumping trace data. Invalid format string file : " + dir_ +
                "/nofile\n");

  // A format missing from the file stops the printing, and still returns 0.
  testing::internal::CaptureStdout();
  EXPECT_EQ(loaded.DumpWithFormatFile(two.c_str(), 2), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  char missing[64];
  snprintf(missing, sizeof missing, "No fmt string found for %p\n",
           static_cast<const void*>(kFmtC));
  // The two known records come out oldest first, then the unknown address, then the whole table in
  // file order.
  EXPECT_EQ(
      printed,
      "2024-03-05 06:07:08,0000 INFO Client fs/client/fileclient/cc/client:10 Thread: 1 alpha 1\n"
      "2024-03-05 06:07:08,0002 INFO Client fs/client/fileclient/cc/client:11 Thread: 1 beta "
      "two\n" +
          std::string(missing) + "-------- Format String Dump --------\n" + FormatLine(kFmtA) +
          "\n" + FormatLine(kFmtB) + "\n");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
