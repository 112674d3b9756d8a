// The C API's open files against a mini cluster in processes of its own
// (hdfs_testutil.h): creating, overwriting and appending, reads and writes
// at the position and at offsets, background write failures, and every
// refused handle or argument.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs_testutil.h"
#include "fs/common/port/time.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using hdfstest::Entry;
using hdfstest::kDir;
using minicluster::FaultAction;

// Bytes that differ at every offset, so that a misplaced piece shows.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 8191 + seed) & 0xff);
  return s;
}

class HdfsFilesTest : public hdfstest::ClusterSuite {
 protected:
  // Writes data through one open with flags; the close's result.
  int Put(const std::string& path, const std::string& data, int flags = O_WRONLY) {
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), flags, 0, 0, 0);
    if (f == nullptr) return -1;
    if (!data.empty() && hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size())) !=
                             static_cast<tSize>(data.size())) {
      hdfsCloseFile(fs_, f);
      return -1;
    }
    return hdfsCloseFile(fs_, f);
  }

  // The whole file read back in pieces of `step` bytes; "<error>" when an
  // open or read fails.
  std::string Get(const std::string& path, tSize step = 100000) {
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    if (f == nullptr) return "<error>";
    std::string out;
    std::string buf(static_cast<size_t>(step), '\0');
    for (;;) {
      tSize n = hdfsRead(fs_, f, &buf[0], step);
      if (n < 0) {
        hdfsCloseFile(fs_, f);
        return "<error>";
      }
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    return out;
  }
};

TEST_F(HdfsFilesTest, WriteThenReadBackInPiecesAndAtOffsets) {
  const std::string data = Pattern(300 * 1024 + 17, 1);
  // Missing parents are made, with the umask's mode.
  hdfsFile w = hdfsOpenFile(fs_, "/io/new/deep/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/io/new/deep");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mKind, kObjectKindDirectory);
  EXPECT_EQ(info->mPermissions, 0755);
  hdfsFreeFileInfo(info, 1);
  // Odd pieces, across pages, clusters and the 128 KiB transfer limit.
  size_t at = 0;
  for (size_t n : {size_t{1}, size_t{8191}, size_t{100000}, size_t{140000}}) {
    ASSERT_EQ(hdfsWrite(fs_, w, data.data() + at, static_cast<tSize>(n)), static_cast<tSize>(n));
    at += n;
    EXPECT_EQ(hdfsTell(fs_, w), static_cast<tOffset>(at));
  }
  ASSERT_EQ(hdfsWrite(fs_, w, data.data() + at, static_cast<tSize>(data.size() - at)),
            static_cast<tSize>(data.size() - at));
  EXPECT_EQ(hdfsWrite(fs_, w, data.data(), 0), 0);
  EXPECT_EQ(hdfsFlush(fs_, w), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);

  EXPECT_EQ(Get("/io/new/deep/f"), data);
  EXPECT_EQ(Get("/io/new/deep/f", 8193), data);

  hdfsFile r = hdfsOpenFile(fs_, "/io/new/deep/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(hdfsAvailable(fs_, r), static_cast<int>(data.size()));
  const tOffset size = static_cast<tOffset>(data.size());
  struct Case {
    tOffset at;
    tSize length;
    tSize got;
  } cases[] = {
      {0, 10, 10},       {8191, 2, 2},  {65535, 70000, 70000},  {131071, 131074, 131074},
      {size - 5, 10, 5}, {size, 10, 0}, {size + 100000, 10, 0}, {1LL << 40, 10, 0},
      {100, 0, 0},
  };
  std::string buf(200000, '\0');
  ASSERT_EQ(hdfsSeek(fs_, r, 1000), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pread at " << c.at << " of " << c.length);
    ASSERT_EQ(hdfsPread(fs_, r, c.at, &buf[0], c.length), c.got);
    if (c.got > 0) {
      EXPECT_EQ(buf.compare(0, static_cast<size_t>(c.got), data, static_cast<size_t>(c.at),
                            static_cast<size_t>(c.got)),
                0);
    }
    EXPECT_EQ(hdfsTell(fs_, r), 1000);
  }
  // The position reads on from the seek; a seek past the end reads 0.
  ASSERT_EQ(hdfsRead(fs_, r, &buf[0], 10), 10);
  EXPECT_EQ(buf.compare(0, 10, data, 1000, 10), 0);
  EXPECT_EQ(hdfsTell(fs_, r), 1010);
  EXPECT_EQ(hdfsAvailable(fs_, r), static_cast<int>(data.size()));
  ASSERT_EQ(hdfsSeek(fs_, r, size + 5), 0);
  EXPECT_EQ(hdfsRead(fs_, r, &buf[0], 10), 0);
  EXPECT_EQ(hdfsTell(fs_, r), size + 5);

  // Every byte came from a server on another host (none on this one).
  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(r, &stats), 0);
  uint64_t total = 10 + 2 + 70000 + 131074 + 5 + 10;
  EXPECT_EQ(stats->totalBytesRead, total);
  EXPECT_EQ(stats->totalLocalBytesRead, 0u);
  EXPECT_EQ(hdfsReadStatisticsGetRemoteBytesRead(stats), static_cast<int64_t>(total));
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
}

// One file open twice, one handle written on one thread while the other is
// read on this one: both share the file's inode, whose size the writes
// extend while each read looks at it (a sharing the thread checker sees).
TEST_F(HdfsFilesTest, ReadsWhileAnotherThreadWritesTheSameFile) {
  const std::string data = Pattern(64 * 8192, 5);
  hdfsFile w = hdfsOpenFile(fs_, "/io/shared", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, w, data.data(), 8192), 8192);
  ASSERT_EQ(hdfsFlush(fs_, w), 0);
  hdfsFile r = hdfsOpenFile(fs_, "/io/shared", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (size_t at = 8192; at < data.size(); at += 8192) {
      EXPECT_EQ(hdfsWrite(fs_, w, data.data() + at, 8192), 8192);
    }
    EXPECT_EQ(hdfsFlush(fs_, w), 0);
    done.store(true);
  });
  std::string buf(data.size(), '\0');
  // What a read meets while writes go on is not fixed; that it ends is.
  for (int i = 0; i < 1000 && !done.load(); i++) {
    EXPECT_GE(hdfsPread(fs_, r, 0, &buf[0], static_cast<tSize>(buf.size())), 0);
  }
  writer.join();
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  EXPECT_EQ(Get("/io/shared"), data);
}

// A record of the shared-handle test: its writer and number in the first
// bytes, and bytes made from them after, so that a torn or shifted record
// shows.
constexpr size_t kRecord = 4096;
std::string Record(uint32_t writer, uint32_t n) {
  std::string r(kRecord, '\0');
  const uint32_t id = writer << 24 | n;
  std::memcpy(&r[0], &id, sizeof id);
  for (size_t i = sizeof id; i < kRecord; i++) r[i] = static_cast<char>((id * 7 + i * 13) & 0xff);
  return r;
}

// Two threads writing whole records through one handle, then two reading
// the file back through one: every record lands once and whole, and every
// record is read once.
TEST_F(HdfsFilesTest, ThreadsSharingAHandleLoseNoBytes) {
  constexpr uint32_t kPerThread = 1000;
  constexpr uint32_t kTotal = 2 * kPerThread;
  hdfsFile w = hdfsOpenFile(fs_, "/io/shared-handle", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  std::atomic<int> ready{0};
  auto writer = [&](uint32_t who) {
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    for (uint32_t n = 0; n < kPerThread; n++) {
      const std::string r = Record(who, n);
      ASSERT_EQ(hdfsWrite(fs_, w, r.data(), kRecord), static_cast<tSize>(kRecord));
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  EXPECT_EQ(hdfsTell(fs_, w), static_cast<tOffset>(kTotal * kRecord));
  ASSERT_EQ(hdfsCloseFile(fs_, w), 0);

  hdfsFile r = hdfsOpenFile(fs_, "/io/shared-handle", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(hdfsAvailable(fs_, r), static_cast<int>(kTotal * kRecord));
  std::vector<std::string> got[2];
  ready = 0;
  auto reader = [&](int who) {
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    std::string buf(kRecord, '\0');
    for (uint32_t i = 0; i <= kTotal; i++) {
      const tSize n = hdfsRead(fs_, r, &buf[0], kRecord);
      ASSERT_GE(n, 0);
      if (n == 0) return;
      // A read of one record never stops short inside the file.
      ASSERT_EQ(n, static_cast<tSize>(kRecord));
      got[who].push_back(buf);
    }
  };
  std::thread c(reader, 0), d(reader, 1);
  c.join();
  d.join();
  EXPECT_EQ(hdfsTell(fs_, r), static_cast<tOffset>(kTotal * kRecord));
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  EXPECT_EQ(got[0].size() + got[1].size(), kTotal);

  // Every record, as written and as read, once and whole.
  const std::string file = Get("/io/shared-handle");
  ASSERT_EQ(file.size(), kTotal * kRecord);
  std::vector<int> written(2 * kPerThread + 1, 0), read(2 * kPerThread + 1, 0);
  auto count = [&](const std::string& rec, std::vector<int>* seen) {
    uint32_t id = 0;
    std::memcpy(&id, rec.data(), sizeof id);
    const uint32_t who = id >> 24, n = id & 0xffffff;
    ASSERT_TRUE((who == 1 || who == 2) && n < kPerThread) << "record id " << id;
    ASSERT_EQ(rec, Record(who, n)) << "record " << who << "/" << n << " is torn";
    (*seen)[(who - 1) * kPerThread + n]++;
  };
  for (size_t at = 0; at < file.size(); at += kRecord) count(file.substr(at, kRecord), &written);
  for (const auto& list : got) {
    for (const std::string& rec : list) count(rec, &read);
  }
  for (uint32_t i = 0; i < kTotal; i++) {
    EXPECT_EQ(written[i], 1) << "record " << i << " in the file";
    EXPECT_EQ(read[i], 1) << "record " << i << " read";
  }
}

TEST_F(HdfsFilesTest, OverwriteTruncatesAppendKeepsAndPwriteLeavesThePosition) {
  const std::string first = Pattern(100000, 2);
  const std::string second = Pattern(300, 3);
  ASSERT_EQ(Put("/ow/f", first), 0);
  // Overwriting: the old tail does not survive a shorter new content.
  ASSERT_EQ(Put("/ow/f", second), 0);
  EXPECT_EQ(Get("/ow/f"), second);

  // O_WRONLY|O_APPEND never truncates: the position starts at the end.
  hdfsFile a = hdfsOpenFile(fs_, "/ow/f", O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hdfsTell(fs_, a), static_cast<tOffset>(second.size()));
  ASSERT_EQ(hdfsWrite(fs_, a, first.data(), 5000), 5000);
  EXPECT_EQ(hdfsCloseFile(fs_, a), 0);
  EXPECT_EQ(Get("/ow/f"), second + first.substr(0, 5000));

  // Appending to a missing file makes it, from 0.
  hdfsFile n = hdfsOpenFile(fs_, "/ow/fresh", O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(hdfsTell(fs_, n), 0);
  ASSERT_EQ(hdfsWrite(fs_, n, "abc", 3), 3);
  // pwrite writes at its offset and leaves the position where it was.
  ASSERT_EQ(hdfsPwrite(fs_, n, 10, "xyz", 3), 3);
  EXPECT_EQ(hdfsTell(fs_, n), 3);
  ASSERT_EQ(hdfsWrite(fs_, n, "def", 3), 3);
  EXPECT_EQ(hdfsCloseFile(fs_, n), 0);
  EXPECT_EQ(Get("/ow/fresh"), std::string("abcdef\0\0\0\0xyz", 13));

  // A block size the caller gives becomes the file's chunk size.
  hdfsFile b = hdfsOpenFile(fs_, "/ow/chunked", O_WRONLY, 0, 0, 262144);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, b), 0);
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/ow/chunked");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mBlockSize, 262144);
  hdfsFreeFileInfo(info, 1);

  // Block hosts of a file with data: a piece per chunk (128 KiB here).
  ASSERT_EQ(Put("/ow/big", Pattern(300000, 4)), 0);
  char*** hosts = hdfsGetHosts(fs_, "/ow/big", 0, 300000);
  ASSERT_NE(hosts, nullptr);
  int pieces = 0;
  while (hosts[pieces] != nullptr) {
    EXPECT_NE(hosts[pieces][0], nullptr) << pieces;
    pieces++;
  }
  EXPECT_EQ(pieces, 3);
  hdfsFreeHosts(hosts);
  EXPECT_EQ(hdfsGetHosts(fs_, "/ow/big", 300000, 10), nullptr);
}

// Beside a writer whose bytes are still buffered: an append starts after
// them, and a chmod or utime of the path leaves them counted, in the path's
// information and in what a reader of the process reads.
TEST_F(HdfsFilesTest, BytesBufferedByAWriterCountForAppendsStatsAndReads) {
  const std::string data = Pattern(300, 5);
  enum Then { kAppend, kChmod, kUtime };
  for (Then then : {kAppend, kChmod, kUtime}) {
    SCOPED_TRACE(then == kAppend ? "append" : then == kChmod ? "chmod" : "utime");
    const std::string path = "/own/f" + std::to_string(then);
    hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(hdfsWrite(fs_, w, data.data(), 300), 300);
    std::string want = data;
    if (then == kAppend) {
      hdfsFile a = hdfsOpenFile(fs_, path.c_str(), O_WRONLY | O_APPEND, 0, 0, 0);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(hdfsTell(fs_, a), 300);
      ASSERT_EQ(hdfsWrite(fs_, a, "tail", 4), 4);
      EXPECT_EQ(hdfsCloseFile(fs_, a), 0);
      want += "tail";
    } else {
      if (then == kChmod) {
        ASSERT_EQ(hdfsChmod(fs_, path.c_str(), 0600), 0);
      } else {
        ASSERT_EQ(hdfsUtime(fs_, path.c_str(), 1700000000, 1700000000), 0);
      }
      hdfsFileInfo* info = hdfsGetPathInfo(fs_, path.c_str());
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->mSize, 300);
      hdfsFreeFileInfo(info, 1);
      EXPECT_EQ(Get(path), data);
    }
    EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
    EXPECT_EQ(Get(path), want);
  }
}

int64_t StandingWallClock() { return 1700000000LL * 1000000; }

// An append opened in the very tick of the clock in which another open of
// this process made the file: the append's create, finding that file, is
// no earlier try of its own, so the append starts after the writer's
// buffered bytes. The time of day stands still for the two opens, so both
// creates carry the same time.
TEST_F(HdfsFilesTest, AnAppendInTheTickOfAnotherOpensCreateStartsAfterItsBytes) {
  const std::string data = Pattern(300, 6);
  port::SetClockForTest(&StandingWallClock);
  hdfsFile w = hdfsOpenFile(fs_, "/tick/f", O_WRONLY, 0, 0, 0);
  const tSize wrote = w != nullptr ? hdfsWrite(fs_, w, data.data(), 300) : -1;
  hdfsFile a = hdfsOpenFile(fs_, "/tick/f", O_WRONLY | O_APPEND, 0, 0, 0);
  port::SetClockForTest(nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(wrote, 300);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hdfsTell(fs_, a), 300);
  ASSERT_EQ(hdfsWrite(fs_, a, "tail", 4), 4);
  EXPECT_EQ(hdfsCloseFile(fs_, a), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  EXPECT_EQ(Get("/tick/f"), data + "tail");
}

// A file past 4 GiB with one byte written at its end: offsets and sizes
// keep their 64 bits, and the 32-bit size reads as the largest it holds.
// A listing fills the path cache; a symbolic link in it must still lead a
// later open to its target.
TEST_F(HdfsFilesTest, ALinkListedBeforeItIsOpenedLeadsToItsTarget) {
  Make({hdfstest::Entry(hdfstest::kDir, "lk"),
        hdfstest::Entry(hdfstest::kSymlink, "lk/l", "/lk/f")});
  ASSERT_EQ(Put("/lk/f", "through the link"), 0);
  int n = -1;
  hdfsFileInfo* infos = hdfsListDirectory(fs_, "/lk", &n);
  ASSERT_NE(infos, nullptr);
  EXPECT_EQ(n, 2);
  hdfsFreeFileInfo(infos, n);
  EXPECT_EQ(Get("/lk/l"), "through the link");
}

TEST_F(HdfsFilesTest, OffsetsPastFourGiB) {
  const tOffset far = (5LL << 30) + 3;
  hdfsFile w = hdfsOpenFile(fs_, "/far/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(hdfsPwrite(fs_, w, far, "x", 1), 1);
  ASSERT_EQ(hdfsCloseFile(fs_, w), 0);
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/far/f");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mSize, far + 1);
  hdfsFreeFileInfo(info, 1);

  hdfsFile r = hdfsOpenFile(fs_, "/far/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(hdfsAvailable(fs_, r), INT_MAX);
  char buf[4] = {1, 1, 1, 1};
  ASSERT_EQ(hdfsPread(fs_, r, far - 2, buf, 4), 3);
  EXPECT_EQ(std::string(buf, 3), std::string("\0\0x", 3));
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);

  // Block hosts from a start above 4 GiB: the last chunk alone.
  char*** hosts = hdfsGetHosts(fs_, "/far/f", far - 2, 100);
  ASSERT_NE(hosts, nullptr);
  EXPECT_NE(hosts[0], nullptr);
  EXPECT_EQ(hosts[1], nullptr);
  hdfsFreeHosts(hosts);
}

TEST_F(HdfsFilesTest, OpeningWhatIsNoFileFails) {
  Make({Entry(kDir, "op"), Entry(kDir, "op/dir")});
  struct Case {
    const char* path;
    int flags;
    int err;
  } cases[] = {
      {"/op/none", O_RDONLY, ENOENT},
      {"/op/dir", O_RDONLY, EISDIR},
      {"/op/dir", O_WRONLY, EISDIR},
      {"/op/dir", O_WRONLY | O_APPEND, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " flags " << c.flags);
    errno = 0;
    EXPECT_EQ(hdfsOpenFile(fs_, c.path, c.flags, 0, 0, 0), nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

// Creating only what does not exist cannot be promised: O_CREAT with
// O_EXCL is refused before anything is touched, the file that exists kept
// whole and the one that does not left uncreated.
TEST_F(HdfsFilesTest, CreateExclusiveIsRefusedAndTouchesNothing) {
  ASSERT_EQ(Put("/excl/f", "0123456789"), 0);
  struct Case {
    const char* path;
    int flags;
  } cases[] = {
      {"/excl/f", O_WRONLY | O_CREAT | O_EXCL},
      {"/excl/f", O_WRONLY | O_CREAT | O_EXCL | O_APPEND},
      {"/excl/f", O_RDONLY | O_CREAT | O_EXCL},
      {"/excl/new/g", O_WRONLY | O_CREAT | O_EXCL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " flags " << c.flags);
    errno = 0;
    EXPECT_EQ(hdfsOpenFile(fs_, c.path, c.flags, 0, 0, 0), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  EXPECT_EQ(Get("/excl/f"), "0123456789");
  EXPECT_FALSE(Exists("/excl/new"));
  // O_CREAT alone is what a write open does anyway.
  EXPECT_EQ(Put("/excl/f", "new", O_WRONLY | O_CREAT), 0);
  EXPECT_EQ(Get("/excl/f"), "new");
}

// A write that a failure cut short returns the bytes it took and says in
// errno that it stopped: here the chunk past the file's first 64 KiB gets
// no fid, while the first 64 KiB went in.
TEST_F(HdfsFilesTest, AShortWriteSetsErrno) {
  hdfsFile f = hdfsOpenFile(fs_, "/short/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  for (uint32_t proc : {GetFidMapProc, AllocateFidProc}) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kStatus, ENOSPC, 0), 0);
  }
  const std::string data = Pattern(70000, 9);
  errno = 0;
  EXPECT_EQ(hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size())), 65536);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(hdfsTell(fs_, f), 65536);
  // Nothing moves now: the failure itself.
  errno = 0;
  EXPECT_EQ(hdfsWrite(fs_, f, data.data() + 65536, 4464), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  EXPECT_EQ(hdfsWrite(fs_, f, data.data() + 65536, 4464), 4464);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  EXPECT_EQ(Get("/short/f"), data);
}

// A failed background write reaches the flush and the close; a write that
// stops short says so; a failed truncation fails the open and leaves the
// old bytes alone.
TEST_F(HdfsFilesTest, LostWritesAndFailedTruncationsAreReported) {
  hdfsFile f = hdfsOpenFile(fs_, "/lost/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  // The refusals are held at the server until the write has returned: it
  // counts every byte, and the flush and the close report the refusal.
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kHold, ENOSPC, 0), 0);
  }
  const std::string data = Pattern(70000, 5);
  EXPECT_EQ(hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size())),
            static_cast<tSize>(data.size()));
  ASSERT_GE(mc_->HeldCalls(1, true), 0);
  errno = 0;
  EXPECT_EQ(hdfsFlush(fs_, f), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(hdfsCloseFile(fs_, f), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(mc_->ClearFaults(1), 0);

  // No chunk for the bytes past the first 64 KiB: those before are written,
  // and the write returns them with errno 5.
  f = hdfsOpenFile(fs_, "/lost/short", O_WRONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(mc_->AddFault(1, FileServer, AllocateFidProc, FaultAction::kStatus, ENOSPC, 1), 0);
  errno = 0;
  EXPECT_EQ(hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size())), 65536);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  EXPECT_EQ(Get("/lost/short"), data.substr(0, 65536));

  ASSERT_EQ(Put("/lost/kept", "old bytes"), 0);
  for (uint32_t proc : {SetattrProc, SetattrSUProc}) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kStatus, EACCES, 0), 0);
  }
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs_, "/lost/kept", O_WRONLY, 0, 0, 0), nullptr);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  EXPECT_EQ(Get("/lost/kept"), "old bytes");
}

// A program that exits with a file open for writing loses none of the
// bytes it wrote: its exit flushes them.
TEST_F(HdfsFilesTest, AnExitFlushesWhatAFileLeftOpenHolds) {
  const char* prog = VORN_HDFS_EXIT_UNCLOSED;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(prog, prog, "/exit/f", "bytes left in the buffer", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Get("/exit/f"), "bytes left in the buffer");
}

// Files left open at exit are flushed all at once: the file server keeps
// every write waiting (it can hold 16 at once), and the writes of all 16
// files wait there together before any is let go (one after another, only
// one would ever wait).
TEST_F(HdfsFilesTest, AnExitFlushesEveryFileLeftOpenAtOnce) {
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kHold, 0, 0), 0);
  }
  const char* prog = VORN_HDFS_EXIT_UNCLOSED;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(prog, prog, "/exit16/f", "left open", "16", static_cast<char*>(nullptr));
    _exit(127);
  }
  int held = 0;
  for (int i = 0; i < 2000 && (held = mc_->HeldCalls(1)) < 16; ++i) usleep(5000);
  EXPECT_EQ(held, 16);
  EXPECT_GE(mc_->HeldCalls(1, true), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(Get("/exit16/f." + std::to_string(i)), "left open") << i;
  }
}

// Runs the program that leaves its files open with args; its exit status
// (-1: it did not exit), and what it printed on standard error.
int RunExitUnclosed(const std::vector<std::string>& args, std::string* err,
                    const char* late = nullptr) {
  const char* prog = VORN_HDFS_EXIT_UNCLOSED;
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> argv{const_cast<char*>(prog)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (late != nullptr) setenv("EXIT_UNCLOSED_LATE", late, 1);
    execv(prog, argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    err->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Bytes that wait for the flusher threads at exit are sent by the exit's
// own threads too: each of 16 files has its first 64 KiB handed to the
// flushers by its write (the rest stays in its open buffer), and with the
// server holding every write of those first bytes, all 16 wait there
// together, not only the 8 the flushers took.
TEST_F(HdfsFilesTest, AnExitSendsEveryFileAtOnceWhenItsBytesWaitForTheFlushers) {
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    minicluster::FaultSpec hold;
    hold.set_program(FileServer);
    hold.set_procedure(proc);
    hold.set_action(static_cast<uint32_t>(FaultAction::kHold));
    hold.set_times(0);
    hold.set_offset(0);
    ASSERT_EQ(mc_->AddFault(1, hold), 0);
  }
  std::string err;
  std::atomic<int> status{-2};
  {
    testutil::JoiningThread exiting(
        [&] {
          status = RunExitUnclosed({"/exitq/f", "queued", "16", "100000"}, &err);
        },
        [&] { mc_->HeldCalls(1, true); });
    int held = 0;
    EXPECT_TRUE(testutil::Eventually([&] { return (held = mc_->HeldCalls(1)) == 16; })) << held;
    EXPECT_GE(mc_->HeldCalls(1, true), 0);
  }
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  ASSERT_EQ(status.load(), 0) << err;
  EXPECT_EQ(err.find("not flushed at exit"), std::string::npos) << err;
  // As the program makes them: the text, then bytes that do not compress.
  std::string want(100000, '\0');
  uint32_t x = 1;
  for (size_t at = 0; at < want.size(); ++at) {
    x = x * 1103515245u + 12345u;
    want[at] = at < 6 ? "queued"[at] : static_cast<char>((x >> 16) & 0xff);
  }
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(Get("/exitq/f." + std::to_string(i)) == want) << i;
}

// The exit's bound leaves room for one try's time-out and its retry: a
// write whose first try gets no answer is tried again and arrives (RPC
// time-out 30 s: 9 s a try, an exit of at most 14 s).
TEST_F(HdfsFilesTest, AnExitRetriesAWriteWhoseFirstTryGotNoAnswer) {
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kNoReply, 0, 1), 0);
  }
  std::string err;
  EXPECT_EQ(RunExitUnclosed({"/exitr/f", "tried again", "1", "0", "30"}, &err), 0) << err;
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  EXPECT_EQ(err.find("not flushed at exit"), std::string::npos) << err;
  EXPECT_EQ(Get("/exitr/f.0"), "tried again");
}

// The exit's line says what it knows: a file whose write the server did
// but whose reply never came by the bound was sent, not confirmed; it is
// not counted among files whose bytes never went out.
TEST_F(HdfsFilesTest, AnExitCountsFilesSentButNotConfirmedApart) {
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kHoldReply, 0, 0), 0);
  }
  std::string err;
  EXPECT_EQ(RunExitUnclosed({"/exitc/f", "done, reply late", "1", "0", "30"}, &err), 0) << err;
  EXPECT_GE(mc_->HeldCalls(1, true), 0);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  EXPECT_NE(err.find("1 open file(s) not flushed at exit: 0 failed, 0 with bytes not sent, 1 sent "
                     "but not confirmed"),
            std::string::npos)
      << err;
  EXPECT_EQ(Get("/exitc/f.0"), "done, reply late");
}

// A call in progress through a handle ends before the exit flushes the
// handle: while it holds the handle past the bound nothing of its file is
// sent (half a record in the file would be torn), and the file is counted
// as not sent.
TEST_F(HdfsFilesTest, AnExitFlushWaitsForTheCallInProgressOnAHandle) {
  hdfsFile w = hdfsOpenFile(fs_, "/exitlock/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  const std::string record = Pattern(4096, 9);
  ASSERT_EQ(hdfsWrite(fs_, w, record.data(), 2048), 2048);
  minicluster::GetLogReply before;
  ASSERT_EQ(mc_->Control(1).GetLog(0, 0, 0, &before), 0);
  FlushAllResult r;
  {
    // A writer halfway through its record holds the handle's call lock.
    std::mutex mu;
    std::condition_variable cv;
    bool locked = false, done = false;
    auto finish = [&] {
      std::lock_guard<std::mutex> l(mu);
      done = true;
      cv.notify_all();
    };
    testutil::JoiningThread writer(
        [&] {
          FileRef ref(nullptr, w);
          if (!ref || ref.state()->callMutex.Lock() != 0) return finish();
          std::unique_lock<std::mutex> l(mu);
          locked = true;
          cv.notify_all();
          cv.wait(l, [&] { return done; });
          ref.state()->callMutex.Unlock();
        },
        finish);
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return locked || done; });
    }
    ASSERT_TRUE(locked);
    r = FlushOpenFilesBy(port::NowMs() + 1000, false);
    finish();
    writer.join();
  }
  EXPECT_EQ(r.notSent, 1u);
  EXPECT_EQ(r.left(), 1u);
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    minicluster::GetLogReply writes;
    ASSERT_EQ(mc_->Control(1).GetLog(before.last_seq(), FileServer, proc, &writes), 0);
    EXPECT_EQ(writes.calls_size(), 0) << proc;
  }
  ASSERT_EQ(hdfsWrite(fs_, w, record.data() + 2048, 2048), 2048);
  EXPECT_EQ(FlushOpenFilesBy(port::NowMs() + 60000, false).left(), 0u);
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  EXPECT_EQ(Get("/exitlock/f"), record);
}

// After the exit's flush a handle it flushed refuses writes and flushes of
// other threads (they must not send part of their bytes while the process
// ends), while the thread that ran the flush goes on using it: in a real
// exit, an atexit handler that runs after the flush writes and closes.
TEST_F(HdfsFilesTest, AfterTheExitFlushOnlyTheExitingThreadWritesThroughAHandle) {
  std::string err;
  EXPECT_EQ(RunExitUnclosed({"/exitlate/f", "early"}, &err, " and late"), 0) << err;
  EXPECT_EQ(Get("/exitlate/f"), "early and late");

  hdfsFile w = hdfsOpenFile(fs_, "/exitlate/g", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, w, "flushed", 7), 7);
  EXPECT_EQ(FlushOpenFilesBy(port::NowMs() + 60000, true).left(), 0u);
  int written = 0, flushed = 0, writeErr = 0, flushErr = 0;
  {
    testutil::JoiningThread other([&] {
      written = hdfsWrite(fs_, w, " other", 6);
      writeErr = errno;
      flushed = hdfsFlush(fs_, w);
      flushErr = errno;
    });
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(writeErr, EIO);
  EXPECT_EQ(flushed, -1);
  EXPECT_EQ(flushErr, EIO);
  EXPECT_EQ(hdfsWrite(fs_, w, " own", 4), 4);
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  EXPECT_EQ(Get("/exitlate/g"), "flushed own");
}

// A refused or expired ticket that a file server answers with is reported
// as the platform's EACCES or EPERM by every call, never as the system's
// own number.
TEST_F(HdfsFilesTest, TicketCodesFromAFileServerLeaveAsPlatformErrnos) {
  ASSERT_EQ(Put("/ticket/f", Pattern(1000, 3)), 0);
  hdfsFile r = hdfsOpenFile(fs_, "/ticket/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  char buf[100];
  struct Case {
    int status;
    int errnum;
  } cases[] = {{ErrInvalidTicket, EACCES}, {ErrNoTicket, EACCES}, {ErrTicketExpired, EPERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    for (uint32_t proc : {ReadFileProc, ReadFileV2Proc, GetattrProc}) {
      ASSERT_EQ(mc_->AddFault(1, FileServer, proc, FaultAction::kStatus, c.status, 0), 0);
    }
    errno = 0;
    EXPECT_EQ(hdfsPread(fs_, r, 0, buf, sizeof buf), -1);
    EXPECT_EQ(errno, c.errnum);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
  EXPECT_EQ(hdfsPread(fs_, r, 0, buf, sizeof buf), static_cast<tSize>(sizeof buf));
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
}

// A container no server is known for, as every call shows it: errno 2,
// and 1 for the data paths (a read or write call, a block's hosts). The
// CLDB lists no server for the files' container while the test runs, and
// the client forgets what it knew of it.
TEST_F(HdfsFilesTest, NoServerForTheContainerKeepsItsErrno) {
  ASSERT_EQ(Put("/nosrv/f", Pattern(1000, 7)), 0);
  Make({Entry(hdfstest::kFile, "nosrv/e")});
  hdfsFile r = hdfsOpenFile(fs_, "/nosrv/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  hdfsFile w = hdfsOpenFile(fs_, "/nosrv/w", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  uint32_t cid = 0;
  {
    FileRef ref(fs_, r);
    ASSERT_TRUE(ref);
    cid = ref.state()->inode->primaryFid().cid();
  }
  struct Unserved {
    Unserved(minicluster::MiniCluster* mc, VrnClient* c, uint32_t id) : mc(mc), c(c), cid(id) {
      ok = mc->SetContainerServers(cid, {}, false) == 0;
      c->cidCache()->RefreshEntry(cid);
    }
    ~Unserved() {
      EXPECT_EQ(mc->SetContainerServers(cid, {1}), 0);
      c->cidCache()->RefreshEntry(cid);
    }
    minicluster::MiniCluster* mc;
    VrnClient* c;
    uint32_t cid;
    bool ok = false;
  };
  char buf[100];
  struct Case {
    const char* what;
    std::function<int()> call;  // the call's result, as the interface gives it
    int errnum;
  };
  // In this order: the namespace calls drop the client's cached entries of
  // what they fail on, after which the data paths' calls would walk again.
  const Case cases[] = {
      {"hdfsPread", [&] { return hdfsPread(fs_, r, 0, buf, sizeof buf); }, EPERM},
      {"hdfsGetHosts", [&] { return hdfsGetHosts(fs_, "/nosrv/f", 0, 100) == nullptr ? -1 : 0; },
       EPERM},
      // The bytes written below are only buffered: the flush that sends
      // them fails, and the close reports it again.
      {"hdfsFlush", [&] { return hdfsFlush(fs_, w); }, EPERM},
      {"hdfsCloseFile", [&] { return hdfsCloseFile(fs_, w); }, EPERM},
      // An entry that exists: only the missing server can fail its walk.
      {"hdfsGetPathInfo", [&] { return hdfsGetPathInfo(fs_, "/nosrv/e") == nullptr ? -1 : 0; },
       ENOENT},
      {"hdfsCreateDirectory", [&] { return hdfsCreateDirectory(fs_, "/nosrv/d"); }, ENOENT},
      {"hdfsChmod", [&] { return hdfsChmod(fs_, "/nosrv/f", 0600); }, ENOENT},
      {"hdfsOpenFile",
       [&] { return hdfsOpenFile(fs_, "/nosrv/g", O_WRONLY, 0, 0, 0) == nullptr ? -1 : 0; },
       ENOENT},
  };
  {
    Unserved unserved(mc_, ClientOf(fs_), cid);
    ASSERT_TRUE(unserved.ok);
    ASSERT_EQ(hdfsWrite(fs_, w, "0123456789", 10), 10);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      errno = 0;
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(errno, c.errnum);
    }
  }
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  EXPECT_EQ(Get("/nosrv/f"), Pattern(1000, 7));
}

// Every refused handle or argument: the function's failure value and
// errno 22, with the file left as it was.
TEST_F(HdfsFilesTest, BadHandlesAndArgumentsAreRefused) {
  ASSERT_EQ(Put("/badio/f", "0123456789"), 0);
  hdfsFile r = hdfsOpenFile(fs_, "/badio/f", O_RDONLY, 0, 0, 0);
  hdfsFile w = hdfsOpenFile(fs_, "/badio/w", O_WRONLY, 0, 0, 0);
  hdfsFile closed = hdfsOpenFile(fs_, "/badio/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(hdfsCloseFile(fs_, closed), 0);
  // Not a record of the library: it must be refused without being read.
  int junk[4] = {1, 2, 3, 4};
  hdfsFile madeUp = reinterpret_cast<hdfsFile>(junk);
  char buf[16];
  hdfsReadStatistics* stats = nullptr;
  struct Case {
    const char* what;
    std::function<long long()> call;
    long long result;
  } cases[] = {
      {"open: no fs", [&] { return !!hdfsOpenFile(nullptr, "/badio/f", O_RDONLY, 0, 0, 0); }, 0},
      {"open: null path", [&] { return !!hdfsOpenFile(fs_, nullptr, O_RDONLY, 0, 0, 0); }, 0},
      {"open: empty path", [&] { return !!hdfsOpenFile(fs_, "", O_WRONLY, 0, 0, 0); }, 0},
      {"open: other scheme", [&] { return !!hdfsOpenFile(fs_, "hdfs://h/x", O_WRONLY, 0, 0, 0); },
       0},
      {"open: read and write", [&] { return !!hdfsOpenFile(fs_, "/badio/f", O_RDWR, 0, 0, 0); }, 0},
      {"open: no access mode", [&] { return !!hdfsOpenFile(fs_, "/badio/f", O_ACCMODE, 0, 0, 0); },
       0},
      {"open: negative block size",
       [&] { return !!hdfsOpenFile(fs_, "/badio/n", O_WRONLY, 0, 0, -65536); }, 0},
      {"open: block size off 64 KiB",
       [&] { return !!hdfsOpenFile(fs_, "/badio/n", O_WRONLY, 0, 0, 65537); }, 0},
      {"close: no fs", [&] { return hdfsCloseFile(nullptr, r); }, -1},
      {"close: null file", [&] { return hdfsCloseFile(fs_, nullptr); }, -1},
      {"close: closed file", [&] { return hdfsCloseFile(fs_, closed); }, -1},
      {"close: made-up file", [&] { return hdfsCloseFile(fs_, madeUp); }, -1},
      {"read: no fs", [&] { return hdfsRead(nullptr, r, buf, 4); }, -1},
      {"read: closed file", [&] { return hdfsRead(fs_, closed, buf, 4); }, -1},
      {"read: made-up file", [&] { return hdfsRead(fs_, madeUp, buf, 4); }, -1},
      {"read: write handle", [&] { return hdfsRead(fs_, w, buf, 4); }, -1},
      {"read: null buffer", [&] { return hdfsRead(fs_, r, nullptr, 4); }, -1},
      {"read: negative length", [&] { return hdfsRead(fs_, r, buf, -1); }, -1},
      {"pread: negative position", [&] { return hdfsPread(fs_, r, -1, buf, 4); }, -1},
      {"pread: write handle", [&] { return hdfsPread(fs_, w, 0, buf, 4); }, -1},
      {"write: read handle", [&] { return hdfsWrite(fs_, r, buf, 4); }, -1},
      {"write: null buffer", [&] { return hdfsWrite(fs_, w, nullptr, 4); }, -1},
      {"write: negative length", [&] { return hdfsWrite(fs_, w, buf, -4); }, -1},
      {"write: closed file", [&] { return hdfsWrite(fs_, closed, buf, 4); }, -1},
      {"pwrite: negative position", [&] { return hdfsPwrite(fs_, w, -8, buf, 4); }, -1},
      {"pwrite: read handle", [&] { return hdfsPwrite(fs_, r, 0, buf, 4); }, -1},
      {"flush: read handle", [&] { return hdfsFlush(fs_, r); }, -1},
      {"flush: made-up file", [&] { return hdfsFlush(fs_, madeUp); }, -1},
      {"seek: negative", [&] { return hdfsSeek(fs_, r, -1); }, -1},
      {"seek: closed file", [&] { return hdfsSeek(fs_, closed, 0); }, -1},
      {"tell: no fs", [&] { return hdfsTell(nullptr, r); }, -1},
      {"tell: made-up file", [&] { return hdfsTell(fs_, madeUp); }, -1},
      {"available: null file", [&] { return hdfsAvailable(fs_, nullptr); }, -1},
      {"statistics: null file", [&] { return hdfsFileGetReadStatistics(nullptr, &stats); }, -1},
      {"statistics: closed file", [&] { return hdfsFileGetReadStatistics(closed, &stats); }, -1},
      {"statistics: null out", [&] { return hdfsFileGetReadStatistics(r, nullptr); }, -1},
      {"remote bytes: null", [&] { return hdfsReadStatisticsGetRemoteBytesRead(nullptr); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(errno, EINVAL);
  }
  // The handles the cases used stay as they were.
  EXPECT_EQ(hdfsTell(fs_, r), 0);
  EXPECT_EQ(hdfsTell(fs_, w), 0);
  EXPECT_EQ(hdfsRead(fs_, r, buf, 4), 4);
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  EXPECT_FALSE(Exists("/badio/n"));
  EXPECT_EQ(Get("/badio/f"), "0123456789");
  hdfsFileFreeReadStatistics(nullptr);
}

// A block size and umask from core-site.xml, written before the C API's
// start reads it: the start is once per process, so the test has a process
// and a cluster of its own.
TEST(HdfsConfiguredTest, NewFilesAndDirectoriesTakeTheConfiguredBlockSizeAndUmask) {
  testutil::InFreshProcess([] {
    minicluster::MiniCluster mc;
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    ASSERT_EQ(mc.Start(o), 0) << mc.error();
    const std::string dir = mc.home() + "/hadoop/hadoop-0.20.2/conf";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/core-site.xml")
        << "<configuration>"
           "<property><name>fs.vorn.block.size</name><value>262144</value></property>"
           "<property><name>dfs.umaskmode</name><value>027</value></property>"
           "</configuration>\n";
    setenv("VORN_HOME", mc.home().c_str(), 1);
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    hdfsFile f = hdfsOpenFile(fs, "/cfg/made/f", O_WRONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hdfsCloseFile(fs, f), 0);
    ASSERT_EQ(hdfsCreateDirectory(fs, "/cfg/dir/sub"), 0);
    struct Case {
      const char* path;
      tObjectKind kind;
    } cases[] = {
        {"/cfg/made", kObjectKindDirectory},
        {"/cfg/made/f", kObjectKindFile},
        {"/cfg/dir/sub", kObjectKindDirectory},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      hdfsFileInfo* info = hdfsGetPathInfo(fs, c.path);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->mKind, c.kind);
      EXPECT_EQ(info->mPermissions, 0750);
      EXPECT_EQ(info->mBlockSize, 262144);
      hdfsFreeFileInfo(info, 1);
    }
    // The default block size the interface reports stays the fixed one.
    EXPECT_EQ(hdfsGetDefaultBlockSize(fs), 268435456);
    EXPECT_EQ(mc.Stop(), 0);
  });
}

// A file server that closes its connections, is stopped or is gone: each
// call ends, once its tries are used, with what its last try met (the
// connection error hdfs.h documents, or no answer within the time-out),
// never with the retry loop's own marker. The C API starts once per
// process, so the test has a process and a cluster of its own; back-offs
// do not wait and a try waits 1 s.
TEST(HdfsLostServerTest, CallsReportWhatTheirLastTryMet) {
  testutil::InFreshProcess([] {
    minicluster::MiniCluster mc;
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    ASSERT_EQ(mc.Start(o), 0) << mc.error();
    setenv("VORN_HOME", mc.home().c_str(), 1);
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(hdfsSetRpcTimeout(30), 0);
    port::SetSleepForTest([](uint64_t) {});
    g_RpcTryTimeout.store(1);
    struct Case {
      const char* what;
      std::function<int()> fault;
      std::function<int()> mend;
      int errnum;
    } cases[] = {
        {"closed",
         [&mc] { return mc.AddFault(1, FileServer, 0, FaultAction::kClose, 0, 0); },
         [&mc] { return mc.ClearFaults(1); }, ECONNREFUSED},
        {"stopped", [&mc] { return mc.Pause(1); }, [&mc] { return mc.Resume(1); }, ETIMEDOUT},
        {"killed", [&mc] { return mc.Kill(1); }, [] { return 0; }, ECONNREFUSED},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string dir = std::string("/") + c.what;
      // Bytes left in the buffer, for the flush.
      hdfsFile w = hdfsOpenFile(fs, (dir + "/w").c_str(), O_WRONLY, 0, 0, 0);
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(hdfsWrite(fs, w, "unsent", 6), 6);
      ASSERT_EQ(c.fault(), 0);
      errno = 0;
      EXPECT_EQ(hdfsGetPathInfo(fs, (dir + "/never").c_str()), nullptr);
      EXPECT_EQ(errno, c.errnum) << "path info";
      errno = 0;
      EXPECT_EQ(hdfsOpenFile(fs, (dir + "/new").c_str(), O_WRONLY, 0, 0, 0), nullptr);
      EXPECT_EQ(errno, c.errnum) << "create";
      errno = 0;
      EXPECT_EQ(hdfsFlush(fs, w), -1);
      EXPECT_EQ(errno, c.errnum) << "flush";
      ASSERT_EQ(c.mend(), 0);
      hdfsCloseFile(fs, w);
    }
    port::SetSleepForTest(nullptr);
    EXPECT_EQ(mc.Stop(), 0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
