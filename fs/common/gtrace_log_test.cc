// Log files, rotation, several buffers with their flush thread, resizing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "fs/common/gtrace.h"
#include "fs/common/gtrace_testutil.h"
#include "fs/common/qid.h"

namespace vorn {
namespace fs {
namespace {

using testing_util::ReadFile;
using testing_util::Take;
using testing_util::TraceFixture;

// Adds a temporary directory, new for each test, to the trace fixture. The base SetUp runs first
// and the base TearDown last, so the directory exists just while the trace state is set up.
class GTraceLogTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    dir_ = testutil::MakeTempDir("gtrace_log_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    TraceFixture::TearDown();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A failed assertion ends this helper, not the calling test, which goes on after a failed open.
  static void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  std::string dir_;
};

// The expected figures: 1024 over 5 files is 204.8 and is cut to 204, 3 over 5 is raised to 1, and
// 20480 gives 10 files of 2048, while 10241 still gives 5.
TEST_F(GTraceLogTest, TotalLimitSetsFilesKeptAndPerFileLimit) {
  struct Case {
    int total;
    uint32_t kept;
    int perFile;
  } cases[] = {{1024, 5, 204},   {20480, 10, 2048}, {3, 5, 1},
               {10240, 5, 2048}, {10241, 5, 2048},  {0, 5, 1}};
  for (const Case& c : cases) {
    GTraceBuffer b;
    ASSERT_EQ(b.Init(Path("L").c_str(), c.total), 0);
    EXPECT_TRUE(b.hasLogFile());
    EXPECT_EQ(b.filesKept(), c.kept) << c.total;
    EXPECT_EQ(b.perFileLimitMiB(), c.perFile) << c.total;
  }
}

TEST_F(GTraceLogTest, FullLogRotatesAndTheNewFileStartsWithTheHeader) {
  std::string n = Path("trace.log");
  // A live log already at its limit (1 MiB of a 3 MiB total) and three
  // rotated ones.
  WriteFile(n, std::string(1 << 20, 'x'));
  // With five files kept, ShiftLogFiles renames .3, .2 and .1 in that order, each one number up,
  // and the live log then becomes .1. Starting from the highest keeps a rename from replacing a
  // file not yet moved.
  WriteFile(n + ".1", "one");
  WriteFile(n + ".2", "two");
  WriteFile(n + ".3", "three");
  WriteFile(n + ".4", "four");
  GTraceBuffer b;
  ASSERT_EQ(b.Init(4096, 0, true, n.c_str(), 3), 0);
  b.SetProgramInfo(nullptr, 0, 0, 0, "fileclient", nullptr);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  AdvanceMicros(300);
  b.Trace(FileId::Client, 9, TraceModule::Client, TraceLevel::Error, 5, "rotated %d", 1);

  EXPECT_EQ(ReadFile(n + ".4"), "three");  // the oldest is replaced
  EXPECT_EQ(ReadFile(n + ".3"), "two");
  EXPECT_EQ(ReadFile(n + ".2"), "one");
  // Still exactly 1 MiB: the rotation ran before the record was written, so nothing was added to
  // the old log.
  EXPECT_EQ(ReadFile(n + ".1").size(), size_t{1} << 20);
  // The header carries the stamp of the record whose printing rotated.
  EXPECT_EQ(
      ReadFile(n),
      "2024-03-05 06:07:08,0003 Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n"
      "2024-03-05 06:07:08,0003 ERROR Client fs/client/fileclient/cc/client:9 Thread: 5 rotated "
      "1\n");

  // The size is looked at again only after 10,000 more new stamps.
  for (int i = 0; i < 10000; i++) {
    AdvanceMicros(100);
    b.Trace(FileId::Client, 9, TraceModule::Client, TraceLevel::Info, 5, "%s",
            "padding padding padding padding padding");
  }
  // Each line is 120 bytes, so 10,000 of them make 1,200,000 and pass 1 MiB. The file stays
  // unrotated because LogFileTooBig answers false while it counts.
  b.Flush(true);
  EXPECT_EQ(ReadFile(n + ".2"), "one");
  EXPECT_GT(ReadFile(n).size(), size_t{1} << 20);
  AdvanceMicros(100);
  b.Trace(FileId::Client, 9, TraceModule::Client, TraceLevel::Error, 5, "second rotation");
  // The full log from the first rotation has moved from .1 to .2, which shows that a second shift
  // took place.
  EXPECT_EQ(ReadFile(n + ".2").size(), size_t{1} << 20);
  std::string fresh = ReadFile(n);
  EXPECT_EQ(fresh.find(" Program: fileclient"), 24u) << fresh.substr(0, 200);
  EXPECT_NE(fresh.find("second rotation\n"), std::string::npos);
}

TEST_F(GTraceLogTest, FailedRotationKeepsAppendingWithoutHeader) {
  std::string n = Path("busy.log");
  WriteFile(n, std::string(1 << 20, 'x'));
  // Rotated names held by non-empty directories: every rename fails.
  for (int i = 1; i <= 4; i++) {
    std::string d = n + "." + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The content matters: a directory may be renamed over an empty one, so empty directories
    // would shift up, free .1 and let the live log rotate.
    WriteFile(d + "/keep", "k");
  }
  GTraceBuffer b;
  ASSERT_EQ(b.Init(4096, 0, true, n.c_str(), 3), 0);
  b.SetProgramInfo(nullptr, 0, 0, 0, "fileclient", nullptr);
  testing::internal::CaptureStderr();
  b.Trace(FileId::Client, 9, TraceModule::Client, TraceLevel::Error, 5, "still here");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR (Is a directory) Failed to rotate logfile " + n + " to new logfile " + n +
                     ".1\n");
  std::string log = ReadFile(n);
  // RotateLogFile reopened the old log in append mode and wrote no header, so the size grows by
  // one line. This is asserted first because substr throws when the log is shorter than 1 MiB.
  ASSERT_EQ(log.size(),
            (size_t{1} << 20) + strlen("2024-03-05 06:07:08,0000 ERROR Client "
                                       "fs/client/fileclient/cc/client:9 Thread: 5 still here\n"));
  EXPECT_EQ(log.substr(1 << 20),
            "2024-03-05 06:07:08,0000 ERROR Client fs/client/fileclient/cc/client:9 Thread: 5 "
            "still here\n");
  EXPECT_TRUE(b.hasLogFile());
}

TEST_F(GTraceLogTest, LogThatCannotBeCreatedFailsWith22) {
  std::string bad = Path("missing/dir/log");
  GTraceBuffer b;
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.Init(bad.c_str(), 1024), 22);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "ERROR(No such file or directory) Failed to create log file " + bad + " for trace buffer\n");
  // An unbound buffer drops records quietly.
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Fatal, 0, "dropped");
  EXPECT_EQ(b.area(), nullptr);

  static GTrace* t = new GTrace;  // never destroyed, as the process-wide logger
  testing::internal::CaptureStderr();
  EXPECT_EQ(t->InitBuffers(4096, 0, false, bad.c_str(), 1024, 1), 22);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(t->InitBuffers(4096, 0, false, nullptr, 1024, 2), 22);  // several need a name
  EXPECT_EQ(t->InitBuffers(4096, 0, false, nullptr, 1024, 0), 22);
}

// The flush thread sleeps through the sleep seam; the test lets it run one
// turn at a time.
struct SleepGate {
  std::mutex mu;
  std::condition_variable cv;
  // The counts are guarded by mu. entered numbers the calls, allowed is the highest number that
  // may return, and returned counts those that did.
  int entered = 0;
  int allowed = 0;
  int returned = 0;
  uint64_t lastMs = 0;
};
SleepGate g_Gate;

// Each call takes the next number and blocks until allowed reaches it, so raising allowed to 1
// frees the first sleep and leaves the second waiting.
void GatedSleep(uint64_t ms) {
  std::unique_lock<std::mutex> l(g_Gate.mu);
  g_Gate.lastMs = ms;
  int me = ++g_Gate.entered;
  g_Gate.cv.notify_all();
  g_Gate.cv.wait(l, [me] { return g_Gate.allowed >= me; });
  g_Gate.returned++;
  g_Gate.cv.notify_all();
}

// The predicate runs with the gate's mutex held. The time limit turns a stuck flush thread into a
// failure instead of a hang.
template <typename Pred>
void WaitFor(Pred pred) {
  std::unique_lock<std::mutex> l(g_Gate.mu);
  ASSERT_TRUE(g_Gate.cv.wait_for(l, std::chrono::seconds(30), pred));
}

TEST_F(GTraceLogTest, ThreeBuffersWriteTheirOwnLogsAndAFlushThreadFlushesThem) {
  // Installed before InitBuffers starts the flush thread, so that the first sleep is already
  // gated.
  port::SetSleepForTest(&GatedSleep);
  std::string l = Path("L");
  static GTrace* t = new GTrace;  // outlives its detached flush thread
  ASSERT_EQ(t->InitBuffers(4096, 0, true, l.c_str(), 1024, 3), 0);
  ASSERT_EQ(t->count(), 3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(std::filesystem::exists(l + "-" + std::to_string(i)));
  WaitFor([] { return g_Gate.entered >= 1; });  // first flush done, now asleep
  EXPECT_EQ(g_Gate.lastMs, 60000u);

  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  for (int q : {0, 1, 2, 7}) {  // queue 7 has no buffer: buffer 0 takes it
    SetCurrentQid(q);
    t->Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 0, "from queue %d", q);
  }
  SetCurrentQid(0);
  EXPECT_EQ(ReadFile(l + "-1"), "");  // buffered until a flush

  {
    std::lock_guard<std::mutex> g(g_Gate.mu);
    g_Gate.allowed = 1;
    g_Gate.cv.notify_all();
  }
  // A second entry means that the flush between the two sleeps is complete, so the files can be
  // read without racing it.
  WaitFor([] { return g_Gate.entered >= 2; });  // flushed again, asleep again
  std::string b0 = ReadFile(l + "-0");
  EXPECT_NE(b0.find("from queue 0\n"), std::string::npos);
  EXPECT_NE(b0.find("from queue 7\n"), std::string::npos);
  EXPECT_NE(ReadFile(l + "-1").find("from queue 1\n"), std::string::npos);
  EXPECT_NE(ReadFile(l + "-2").find("from queue 2\n"), std::string::npos);
  EXPECT_EQ(ReadFile(l + "-2").find("from queue 1"), std::string::npos);

  // Stop comes before the second sleep is released, so the request is in place when the thread
  // wakes.
  t->Stop();
  {
    std::lock_guard<std::mutex> g(g_Gate.mu);
    g_Gate.allowed = 2;
    g_Gate.cv.notify_all();
  }
  // The thread has to be out of the gate's wait before the seam is put back.
  WaitFor([] { return g_Gate.returned >= 2; });
  port::SetSleepForTest(nullptr);
}

TEST_F(GTraceLogTest, ResizeKeepsHeldRecordsForTheNextFlush) {
  GTraceBuffer b;
  Bind(&b, 1024);
  EXPECT_EQ(b.areaSize(), 1024u);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Info;
  b.Trace(FileId::Client, 1, TraceModule::Client, TraceLevel::Info, 0, "before");
  // Asking for the current size succeeds and 512 is refused; neither call prints a message.
  EXPECT_EQ(b.Resize(1024), 0);
  EXPECT_EQ(b.Resize(512), 22);
  EXPECT_EQ(Take(out_), "");
  EXPECT_EQ(b.Resize(8192), 0);
  EXPECT_EQ(Take(out_), "****** Resizing trace buffer new size is 8192 bytes.\n");
  EXPECT_EQ(b.areaSize(), 8192u);
  // The new area starts empty although "before" has not been printed: that record is held apart
  // until the next flush.
  EXPECT_EQ(b.writeOffset(), 0u);
  b.Trace(FileId::Client, 2, TraceModule::Client, TraceLevel::Error, 0, "after");
  EXPECT_EQ(
      Take(out_),
      "2024-03-05 06:07:08,0000 INFO Client fs/client/fileclient/cc/client:1 Thread: 0 before\n"
      "2024-03-05 06:07:08,0000 ERROR Client fs/client/fileclient/cc/client:2 Thread: 0 after\n");

  // Binding raises a size that is too small to 1024, whereas Resize refused 512 above.
  GTraceBuffer tiny;
  Bind(&tiny, 100);
  EXPECT_EQ(tiny.areaSize(), 1024u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
