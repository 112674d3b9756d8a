/*
 * Checks the trace facility from record to printed line: levels, buffered and continuous modes,
 * the message formatter, concurrent writers and the small helpers. Tests typically bind a local
 * GTraceBuffer to the fixture's output stream, trace into it and compare what Take returns with
 * the expected text. The clock stands still until AdvanceMicros moves it, which makes whole lines
 * with their stamps predictable. Bind's last argument sets the mode: left out, records wait in the
 * area; with 1 or 2 they print as they come.
 */
#include "fs/common/gtrace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/gtrace_testutil.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {

// Gives the VORN_TRACE calls in this file their file id and module, which the call-site test below
// expects in its line.
VORN_TRACE_FILE(FileId::Client, TraceModule::Client);

namespace {

using testing_util::Take;
using testing_util::TraceFixture;

// The stamp of a clock that has not moved; a test that advances it by 100 microseconds or more
// needs another text.
constexpr const char* kStamp = "2024-03-05 06:07:08,0000";

class GTraceTest : public TraceFixture {};

TEST_F(GTraceTest, LineCarriesStampLevelModulePathLineContextAndMessage) {
  GTraceBuffer b;
  Bind(&b, 4096, 1);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Debug;
  // 4250 / 100 is 42.5, and the expected fraction is 0042: the rest is cut off.
  AdvanceMicros(4250);  // the fraction is in units of 100 microseconds
  b.Trace(FileId::Client, 123, TraceModule::Client, TraceLevel::Info, 77, "open %s fid %llu.%llu",
          "f1", 1ull, 2ull);
  EXPECT_EQ(Take(out_),
            "2024-03-05 06:07:08,0042 INFO Client fs/client/fileclient/cc/client:123 Thread: 77 "
            "open f1 fid 1.2\n");

  // Peer-address modules print the address only when the context is marked.
  b.Trace(FileId::DbLdbTableWriter, 5, TraceModule::Global, TraceLevel::Error, 0, "plain");
  // Bit 62 marks the context as an address, the bits from 32 up hold port 80, and the low 32 bits,
  // 0x01020304, print as 1.2.3.4.
  uint64_t peer = (uint64_t{1} << 62) | (uint64_t{80} << 32) | 0x01020304u;
  b.Trace(FileId::DbLdbTableWriter, 6, TraceModule::Global, TraceLevel::Error, peer, "peer");
  b.Trace(FileId::DbSpill, 7, TraceModule::NFSD, TraceLevel::Error, 0x0a0000010000beefull, "nfs");
  EXPECT_EQ(Take(out_),
            "2024-03-05 06:07:08,0042 ERROR Global db/ldb/tablewriter:5 plain\n"
            "2024-03-05 06:07:08,0042 ERROR Global db/ldb/tablewriter:6 1.2.3.4:80 peer\n"
            "2024-03-05 06:07:08,0042 ERROR NFSD db/spill:7 10.0.0.1[0xbeef] nfs\n");
}

// A lower number is a more severe level, and a record is written when its level is not above the
// module's. Error (1) lets Error and Fatal (0) through but not Warn (2); Default (5) lets Debug
// (4) through.
TEST_F(GTraceTest, ModuleLevelDecidesAtTheBoundary) {
  GTraceBuffer b;
  Bind(&b, 4096, 1);
  struct Case {
    uint8_t moduleLevel, recordLevel;
    bool written;
  } cases[] = {
      {TraceLevel::Error, TraceLevel::Error, true},   {TraceLevel::Error, TraceLevel::Warn, false},
      {TraceLevel::Error, TraceLevel::Fatal, true},   {TraceLevel::Info, TraceLevel::Debug, false},
      {TraceLevel::Default, TraceLevel::Debug, true}, {TraceLevel::Fatal, TraceLevel::Error, false},
  };
  for (const Case& c : cases) {
    ModuleInfo[TraceModule::Client].level = c.moduleLevel;
    b.Trace(FileId::Client, 1, TraceModule::Client, c.recordLevel, 0, "x");
    EXPECT_EQ(!Take(out_).empty(), c.written)
        << "module level " << int(c.moduleLevel) << " record level " << int(c.recordLevel);
  }
  // A module number past the table only lets FATAL through, and never crashes.
  b.Trace(FileId::Client, 1, 200, TraceLevel::Error, 0, "x");
  EXPECT_EQ(Take(out_), "");
  b.Trace(FileId::Client, 1, 200, TraceLevel::Fatal, 0, "x");
  EXPECT_EQ(Take(out_),
            std::string(kStamp) + " FATAL Unknown fs/client/fileclient/cc/client:1 x\n");
}

TEST_F(GTraceTest, CallSiteSkipsArgumentsOfDisabledLevels) {
  // VORN_TRACE writes to the process-wide logger, so this test redirects that one instead of a
  // local buffer.
  ASSERT_EQ(g_GTrace.Init(true), 0);
  g_GTrace.buffer(0)->SetOutput(out_);
  g_GTrace.SetContinuousMode(1);
  Take(out_);
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  ModuleInfo[TraceModule::Client].level = TraceLevel::Error;
  VORN_TRACE(TraceLevel::Debug, "value %d", arg());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(Take(out_), "");
  ModuleInfo[TraceModule::Client].level = TraceLevel::Debug;
  // This line and the trace call have to stay next to each other: the expected text holds the
  // number of the line below.
  int line = __LINE__ + 1;
  VORN_TRACE(TraceLevel::Debug, "value %d", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(Take(out_), std::string(kStamp) +
                            " DEBUG Client fs/client/fileclient/cc/client:" + std::to_string(line) +
                            " Thread: " + std::to_string(port::ThreadSelfId()) + " value 1\n");
  // The logger outlives the fixture's stream, so it must not be left pointing at it.
  g_GTrace.buffer(0)->SetOutput(stderr);
}

TEST_F(GTraceTest, BufferedRecordsWaitForAnErrorThenPrintOldestFirst) {
  GTraceBuffer b;
  Bind(&b);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 0, "first");
  AdvanceMicros(100);
  b.Trace(FileId::Client, 2, TraceModule::Client, TraceLevel::Info, 0, "second");
  EXPECT_EQ(Take(out_), "");
  // A record without arguments takes 40 bytes, so two of them end at 80.
  EXPECT_EQ(b.writeOffset(), 80u);
  b.Trace(FileId::Client, 3, TraceModule::Client, TraceLevel::Error, 0, "third");
  EXPECT_EQ(
      Take(out_),
      "2024-03-05 06:07:08,0000 INFO Client fs/client/fileclient/cc/client:1 Thread: 0 first\n"
      "2024-03-05 06:07:08,0001 INFO Client fs/client/fileclient/cc/client:2 Thread: 0 second\n"
      "2024-03-05 06:07:08,0001 ERROR Client fs/client/fileclient/cc/client:3 Thread: 0 third\n");
  EXPECT_EQ(b.writeOffset(), 0u);
}

TEST_F(GTraceTest, RecordEndingExactlyAtTheAreaEndFlushesFirst) {
  GTraceBuffer b;
  Bind(&b, 1024);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  // 64-byte records: sixteen of them would end exactly at byte 1024.
  for (int i = 0; i < 15; i++)
    b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 0, "%d %d %d", i, 0, 0);
  // Three number words add 24 bytes to the 40 of a bare record, and 15 times 64 is 960.
  EXPECT_EQ(b.writeOffset(), 960u);
  EXPECT_EQ(Take(out_), "");
  // 960 + 64 is 1024, which equals the area size and counts as not fitting. The 15 held records
  // are printed, and the new one is stored at offset 0 and ends at 64.
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 0, "%d %d %d", 15, 0, 0);
  std::string printed = Take(out_);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 15);
  EXPECT_NE(printed.find(" 14 0 0\n"), std::string::npos);
  EXPECT_EQ(b.lastOffset(), 0u);
  EXPECT_EQ(b.writeOffset(), 64u);
  b.Flush(true);
  EXPECT_NE(Take(out_).find(" 15 0 0\n"), std::string::npos);
}

TEST_F(GTraceTest, ArgumentSignaturesPrintInFormatOrder) {
  GTraceBuffer b;
  Bind(&b, 4096, 1);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Debug;
  // A saved string takes eight words, 64 bytes with its terminator, so the 100 letters come back
  // as the first 63.
  std::string longText(100, 'a');
  const char* nullText = nullptr;
  int x = 0x1234;
  // Each case is a closure because the calls pass different argument types. The leading 1, 1 and 3
  // are file id, line and level, which give the shared prefix below.
  struct Case {
    std::function<void()> trace;
    const char* message;
  } cases[] = {
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "no %d args %s"); }, "no %d args %s"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%d-%s", 5, "x"); }, "5-x"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%d%d%s%s", 1, 2, "a", "b"); }, "12ab"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%s%s%d%d%d", "a", "b", 1, 2, 3); }, "ab123"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%s|%s|%s|%s", "w", "x", "y", "z"); },
       "w|x|y|z"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%s|%s|%s", "w", "x", "y"); }, "w|x|y"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%s", "only"); }, "only"},
      {[&] {
         b.Trace(1, 1, TraceModule::Client, 3, 0, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
                 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
       },
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "[%s]", nullText); }, "[(nil)]"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%s", longText.c_str()); },
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {[&] { b.Trace(1, 1, TraceModule::Client, 3, 0, "%d %u %lld %llu", -5, -1, -1ll, -1ll); },
       "-5 4294967295 -1 18446744073709551615"},
      // Numbers are widened: 64-bit conversions take 32-bit values.
      {[&] {
         // 4000000000 is past the int range and would turn negative if widened as signed, while -1
         // has to be widened with its sign.
         b.Trace(1, 1, TraceModule::Client, 3, 0, "%llu %lld", uint32_t{4000000000u}, int32_t{-1});
       },
       "4000000000 -1"},
      {[&] {
         b.Trace(1, 1, TraceModule::Client, 3, 0, "%c %x %#x %5d|%%|%-4s|", 'A', 255, 255, 7, "ab");
       },
       "A ff 0xff     7|%|ab  |"},
      {[&] {
         // %hhd keeps the low byte, 300 - 256 = 44, and %hu the low two bytes, 70000 - 65536 =
         // 4464.
         b.Trace(1, 1, TraceModule::Client, 3, 0, "%p %hhd %hu", reinterpret_cast<void*>(x), 300,
                 70000);
       },
       "0x1234 44 4464"},
  };
  for (const Case& c : cases) {
    c.trace();
    std::string line = Take(out_);
    std::string prefix =
        std::string(kStamp) + " INFO Client fs/client/fileclient/cc/fidmap:1 Thread: 0 ";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.substr(prefix.size()), std::string(c.message) + "\n");
  }
}

TEST_F(GTraceTest, FormatterNeverTrustsFormatsOrWordCounts) {
  GTraceBuffer b;
  char area[8 * 32] = {};
  uint64_t seven = 7;
  memcpy(area, &seven, 8);
  char out[128];
  struct Case {
    uint8_t sig, words;
    const char* format;
    const char* text;
  } cases[] = {
      {1, 1, "%s", "0x7"},         // a number where a string was asked for
      {1, 1, "a%nb%d", "ab%d"},    // %n writes nothing but takes its argument
      {1, 1, "%d %d", "7 %d"},     // a missing argument stays literal
      {1, 1, "%*d|", "%*d|"},      // so does a conversion whose width is missing
      {1, 1, "%.3000d", nullptr},  // bounded precision, checked by length below
      {1, 1, "%k%d", "%k7"},       // an unknown conversion stays literal
      {1, 1, "%", "%"},            // a cut conversion at the end
      {5, 3, "%d", ""},            // word count that does not fit the code
      {17, 8 + 17, "%s", ""},      // too many numbers after a string
      {21, 8, "%s", ""},           // numbers-then-string without numbers
      {23, 0, "%d", ""},           // unknown code
      {0, 1, "text", ""},          // plain text must have no words
  };
  for (const Case& c : cases) {
    int n = b.FormatArgsToString(out, sizeof out, c.sig, c.words, c.format, area);
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text) << c.format;
      EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    } else {
      // The precision 3000 is lowered to 1024, so the 7 is printed with 1024 digits, of which out
      // keeps 127.
      EXPECT_EQ(n, 1024) << c.format;  // cut to the bound
      EXPECT_EQ(strlen(out), sizeof out - 1);
    }
  }
}

TEST_F(GTraceTest, ContinuousShortModePrintsTheSecondOnlyWhenItChanges) {
  GTraceBuffer b;
  Bind(&b, 4096, 2);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 9, "a %d", 1);
  // The two half-second steps take the clock to 08.5 and then to 09.0, so the second line has no
  // time and the third shows 06:07:09.
  AdvanceMicros(500000);
  b.Trace(FileId::Client, 2, TraceModule::Client, TraceLevel::Info, 9, "b");
  AdvanceMicros(500000);
  b.Trace(FileId::Client, 3, TraceModule::Client, TraceLevel::Error, 9, "c");
  EXPECT_EQ(Take(out_),
            "06:07:08 fs/client/fileclient/cc/client:1 a 1\n"
            "fs/client/fileclient/cc/client:2 b\n"
            "06:07:09 fs/client/fileclient/cc/client:3 c\n");
  // The records were printed as they came: a flush only empties the area.
  b.Flush(true);
  EXPECT_EQ(Take(out_), "");
  EXPECT_EQ(b.writeOffset(), 0u);
}

TEST_F(GTraceTest, EnteringAndLeavingContinuousModePrintsEachRecordOnce) {
  GTraceBuffer b;
  Bind(&b);
  b.SetProgramInfo(nullptr, 0, 0, 0, "fileclient", nullptr);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  AdvanceMicros(1000);
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 0, "held");
  EXPECT_EQ(Take(out_), "");
  // Entering the mode prints a notice, the program header and then what was held. The 1000
  // microseconds show as 0010 in the record, while the header is expected with 0000.
  b.SetContinuousMode(1);
  EXPECT_EQ(
      Take(out_),
      "Setting continuous mode\n"
      "2024-03-05 06:07:08,0000 Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n"
      "2024-03-05 06:07:08,0010 INFO Client fs/client/fileclient/cc/client:1 Thread: 0 held\n");
  b.Trace(FileId::Client, 2, TraceModule::Client, TraceLevel::Info, 0, "live");
  EXPECT_EQ(
      Take(out_),
      "2024-03-05 06:07:08,0010 INFO Client fs/client/fileclient/cc/client:2 Thread: 0 live\n");
  b.SetContinuousMode(1);
  EXPECT_EQ(Take(out_), "");
  b.SetContinuousMode(0);
  EXPECT_EQ(Take(out_), "Unsetting continuous mode\n");
  // Back in buffered mode, an ERROR prints what is held: only itself, not
  // the records printed in continuous mode.
  b.Trace(FileId::Client, 3, TraceModule::Client, TraceLevel::Error, 0, "after");
  EXPECT_EQ(
      Take(out_),
      "2024-03-05 06:07:08,0010 ERROR Client fs/client/fileclient/cc/client:3 Thread: 0 after\n");

  // No record follows the header this time, because the flush for the Error has emptied the area.
  b.SetContinuousMode(2);
  EXPECT_EQ(
      Take(out_),
      "Setting continuous short mode\n"
      "2024-03-05 06:07:08,0000 Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n");
}

TEST_F(GTraceTest, ProgramOverrideNameReplacesTheModuleName) {
  GTraceBuffer b;
  Bind(&b, 4096, 1);
  // 0x0a000102 prints as 10.0.1.2. The override "mytool" replaces the module name in record lines,
  // but the header keeps the program name "tool".
  b.SetProgramInfo("host1", 0x0a000102, 5660, 42, "tool", "mytool");
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Error, 3, "x");
  EXPECT_EQ(Take(out_),
            std::string(kStamp) + " ERROR mytool fs/client/fileclient/cc/client:1 Thread: 3 x\n");
  b.WriteHeader(true);
  EXPECT_EQ(Take(out_), std::string(kStamp) +
                            " Program: tool on Host: host1 IP: 10.0.1.2, Port: 5660, PID: 42\n");
}

TEST_F(GTraceTest, ConcurrentWritersNeverInterleaveLines) {
  GTraceBuffer b;
  Bind(&b, 2048);  // small: flushes happen while others write
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  // Each thread writes an Error at i = 0, 50 and so on up to 350, so eight records per thread
  // force a flush between the others.
  constexpr int kThreads = 4, kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&b, t] {
      for (int i = 0; i < kRecords; i++) {
        b.Trace(FileId::Client, 1, TraceModule::Client,
                i % 50 == 0 ? TraceLevel::Error : TraceLevel::Info, 0, "writer %s %d %d", "w", t,
                i);
      }
    });
  }
  // The last flush must come after the joins, or records still being written could be missed.
  for (auto& th : threads) th.join();
  b.Flush(true);
  std::string all = Take(out_);
  std::vector<int> next(kThreads, 0);
  size_t pos = 0, lines = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    int t = -1, i = -1;
    size_t at = line.find("writer w ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + at, "writer w %d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each writer's records in its own order
    pos = nl + 1;
    lines++;
  }
  // The order check cannot see records missing at the end of a writer's run; the total of 1600
  // does.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

// An escape takes four characters and is written whole or not at all. "A", "\x5c" and "\x00" need
// 1 + 4 + 4 = 9 plus the terminator, so size 10 holds them and size 9 stops after "\x5c". The
// backslash is escaped itself, which keeps it apart from the start of an escape.
TEST(GTraceHelpers, ToPrintableEscapesAndStopsAtTheFirstByteThatDoesNotFit) {
  struct Case {
    std::string in;
    size_t outSize;
    const char* want;
  } cases[] = {
      {"", 10, "(nil)"},
      {"", 3, "(n"},
      {std::string("A\\\0", 3), 10, "A\\x5c\\x00"},
      {std::string("A\\\0", 3), 9, "A\\x5c"},
      {"key\x01\xff", 64, "key\\x01\\xff"},
      {"abc", 3, "ab"},
      {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(ToPrintable(c.in.data(), c.in.size(), out, c.outSize), out);
    EXPECT_STREQ(out, c.want);
  }
  char out[8];
  // A null pointer gives "(nil)" even when the length says there are 5 bytes to read.
  EXPECT_STREQ(ToPrintable(nullptr, 5, out, sizeof out), "(nil)");
}

TEST(GTraceHelpers, TraceLevelFromNameIgnoresCase) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"FATAL", 0},   {"error", 1},   {"Warn", 2},   {"info", 3}, {"debug", 4},
               {"Default", 5}, {"DEFAULT", 5}, {"TRACE", -1}, {"", -1},    {nullptr, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(TraceLevelFromName(c.name), c.level) << (c.name ? c.name : "null");
}

TEST(GTraceHelpers, SetTraceChecksModuleAndLevel) {
  // A plain TEST has no fixture to restore the table, so the old level is put back at the end.
  uint8_t saved = ModuleInfo[TraceModule::Client].level;
  std::vector<int> statuses;
  // The vector travels through the arg pointer, so the lambda needs no captures and can serve as a
  // plain function.
  auto record = [](void* arg, int status) {
    static_cast<std::vector<int>*>(arg)->push_back(status);
  };
  // Modules 51 and -1 are refused, and so is level 5, although TraceLevelFromName yields it for
  // "Default". The callback gets each result, a refusal as a negative number.
  SetTrace(51, 3, record, &statuses);
  SetTrace(0, 5, record, &statuses);
  SetTrace(-1, 1, record, &statuses);
  SetTrace(TraceModule::Client, TraceLevel::Debug, record, &statuses);
  EXPECT_EQ(statuses, (std::vector<int>{-22, -22, -22, 0}));
  EXPECT_EQ(ModuleInfo[TraceModule::Client].level, TraceLevel::Debug);
  EXPECT_EQ(ModuleInfo[0].level, TraceLevel::Info);  // unchanged by the refused call
  ModuleInfo[TraceModule::Client].level = saved;
}

// The trace shares its host's streams: it must leave their buffering as the
// host set it (a host line written after a trace must reach the file at once
// on an unbuffered stderr) and still hand each record over as a whole line,
// also one longer than the sink gathers at a time.
TEST_F(GTraceTest, HostStreamsKeepTheirBufferingAndGetWholeLines) {
  // 3000 characters exceed the sink's 1024-byte line, so Append flushes what it has gathered and
  // writes this part directly.
  const std::string longWord(3000, 'w');
  const std::string longFormat = longWord + " %s";
  const std::string expected =
      std::string(kStamp) + " ERROR Client fs/client/fileclient/cc/client:9 Thread: 0 traced\n" +
      "host line\n" + kStamp + " ERROR Client fs/client/fileclient/cc/client:10 Thread: 0 " +
      longWord + " end\n" + "host line\n";
  // Host and trace writes alternate on one stream, so a record held back past its Trace call would
  // land after the host line and break the expected order.
  auto traceAndWrite = [&](GTraceBuffer* b, FILE* host) {
    b->Trace(FileId::Client, 9, TraceModule::Client, TraceLevel::Error, 0, "traced");
    fputs("host line\n", host);
    // Saved string arguments are cut short; a long format text is not.
    b->Trace(FileId::Client, 10, TraceModule::Client, TraceLevel::Error, 0, longFormat.c_str(),
             "end");
    fputs("host line\n", host);
  };

  // A stream the host handed over, unbuffered by its owner.
  {
    std::string path = outDir_.File("host");
    FILE* host = fopen(path.c_str(), "w");
    ASSERT_NE(host, nullptr);
    setvbuf(host, nullptr, _IONBF, 0);
    GTraceBuffer b;
    Bind(&b, 4096, 1);
    b.SetOutput(host);
    traceAndWrite(&b, host);
    EXPECT_EQ(testing_util::ReadFile(path), expected);  // read past the stream, unflushed
    // The buffer must let go of the stream before it is closed, as b lives until the end of the
    // block.
    b.SetOutput(out_);
    fclose(host);
  }

  // The process's own stderr, bound by naming no log file.
  std::string path = outDir_.File("stderr");
  // Descriptor 2 is replaced for a while, so this runs in a process of its own.
  testutil::InFreshProcess([&] {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, 2), 2);
    close(fd);
    std::string seen;
    {
      GTraceBuffer b;
      if (b.Init(4096, 1, true, nullptr, kTraceDefaultTotalLimitMiB) == 0) {
        traceAndWrite(&b, stderr);
        // Read while the buffer still exists, so the text cannot owe its presence to the
        // destructor.
        seen = testing_util::ReadFile(path);
      }
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Compared after stderr is restored. If Init failed, seen is still empty and the check fails.
    EXPECT_EQ(seen, expected);
  });
}

TEST(GTraceTables, ModulesAndFilesAreNumberedAsTheTraceFormatExpects) {
  EXPECT_STREQ(FileIdInfo[FileId::Total], "Total");
  EXPECT_STREQ(FileIdInfo[FileId::JniVornClient], "fs/client/fileclient/cc/jni_VornClient");
  EXPECT_STREQ(FileIdInfo[FileId::DbSpillWriter], "db/spillwriter");
  EXPECT_STREQ(ModuleInfo[TraceModule::BulkLoadClient].name, "BulkLoadClient");
  EXPECT_EQ(ModuleInfo[TraceModule::BulkLoadClient].level, TraceLevel::Info);
  EXPECT_EQ(ModuleInfo[TraceModule::Client].level, TraceLevel::Error);
  EXPECT_EQ(ModuleInfo[TraceModule::NFSD].format, &FormatNfsPeer);
  EXPECT_EQ(ModuleInfo[TraceModule::Hoststats].format, &FormatThreadId);
  // Numbers without an entry get a placeholder text, so a caller can print the result as it is.
  EXPECT_STREQ(TraceFileText(681), "unlisted");
  EXPECT_STREQ(TraceLevelName(9), "UNKNOWN");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
