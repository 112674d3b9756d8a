// Reads of many pieces through the C API against the mini cluster: the
// bytes they return, where a failed piece or the end of the file ends them,
// and that their pieces are at the server together.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs_testutil.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/control.pb.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::FaultSpec;

constexpr uint32_t kFileServer = 28;
constexpr uint32_t kReadProcs[] = {22, 122};
constexpr uint32_t kPiece = 128 * 1024;  // what one request of a C API read asks for
// Chunks larger than every file here: a piece's request names its file
// offset (past the first 64 KiB), so a fault can pick one piece.
constexpr tSize kBigChunk = 64 << 20;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 8191 + seed) & 0xff);
  return s;
}

class HdfsTransferTest : public hdfstest::ClusterSuite {
 protected:
  void TearDown() override {
    if (mc_ != nullptr) mc_->ClearFaults(1);
  }

  // A new file of data, in chunks of `chunk` bytes (0: the directory's).
  void Put(const std::string& path, const std::string& data, tSize chunk = 0) {
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, chunk);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size())),
              static_cast<tSize>(data.size()));
    ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  }

  // Every read request at `offset` meets the fault from now on.
  void FaultReadsAt(uint64_t offset, FaultAction action, int32_t status, uint32_t times) {
    for (uint32_t proc : kReadProcs) {
      FaultSpec f;
      f.set_program(kFileServer);
      f.set_procedure(proc);
      f.set_action(static_cast<uint32_t>(action));
      f.set_status(status);
      f.set_times(times);
      f.set_offset(offset);
      ASSERT_EQ(mc_->AddFault(1, f), 0);
    }
  }

  // The object offsets of the read requests logged after seq `since`.
  std::set<uint64_t> ReadOffsetsSince(uint64_t since) {
    std::set<uint64_t> out;
    for (uint32_t proc : kReadProcs) {
      minicluster::GetLogReply reply;
      EXPECT_EQ(mc_->Control(1).GetLog(since, kFileServer, proc, &reply), 0);
      for (const auto& c : reply.calls()) {
        ReadFileRequest r;
        EXPECT_TRUE(r.ParseFromString(c.request()));
        out.insert(r.offset());
      }
    }
    return out;
  }
  uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(0, 0, 0, &reply), 0);
    return reply.last_seq();
  }
};

// More pieces than are in flight at once, at odd offsets and lengths, in
// files of small chunks (a piece spans several) and of one large chunk.
TEST_F(HdfsTransferTest, ReadsOfManyPiecesReturnTheFilesBytes) {
  const std::string data = Pattern(2 * 1024 * 1024 + 4097, 3);
  const tSize size = static_cast<tSize>(data.size());
  for (tSize chunk : {tSize{0}, kBigChunk}) {
    SCOPED_TRACE(testing::Message() << "chunk " << chunk);
    const std::string path = "/xfer/many" + std::to_string(chunk);
    Put(path, data, chunk);
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    struct Case {
      tOffset at;
      tSize length;
    } cases[] = {{0, size}, {1, size - 2}, {65535, 9 * kPiece + 3}, {kPiece, 3 * kPiece}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "pread at " << c.at << " of " << c.length);
      std::string buf(static_cast<size_t>(c.length), '\0');
      ASSERT_EQ(hdfsPread(fs_, f, c.at, &buf[0], c.length), c.length);
      EXPECT_TRUE(buf == data.substr(static_cast<size_t>(c.at), static_cast<size_t>(c.length)));
    }
    // The position moves by what a read returned; the counters add up.
    std::string buf(static_cast<size_t>(size), '\0');
    ASSERT_EQ(hdfsRead(fs_, f, &buf[0], size), size);
    EXPECT_EQ(hdfsTell(fs_, f), size);
    EXPECT_TRUE(buf == data);
    hdfsReadStatistics* stats = nullptr;
    ASSERT_EQ(hdfsFileGetReadStatistics(f, &stats), 0);
    EXPECT_EQ(stats->totalBytesRead, 3ull * static_cast<uint64_t>(size) - 2 + 12 * kPiece + 3);
    EXPECT_EQ(stats->totalLocalBytesRead, 0u);
    hdfsFileFreeReadStatistics(stats);
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  }
}

// The end of the file ends a read at its last byte, whichever piece it
// falls in; a read that starts past it returns 0 and leaves the position.
TEST_F(HdfsTransferTest, TheEndOfTheFileEndsAReadOfManyPieces) {
  const std::string data = Pattern(3 * kPiece + 5, 4);
  const tOffset size = static_cast<tOffset>(data.size());
  Put("/xfer/end", data);
  hdfsFile f = hdfsOpenFile(fs_, "/xfer/end", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  struct Case {
    tOffset at;
    tSize length;
    tSize got;
  } cases[] = {
      {0, 8 * kPiece, static_cast<tSize>(size)},
      {kPiece - 1, 8 * kPiece, static_cast<tSize>(size - kPiece + 1)},
      {size - 5, 4 * kPiece, 5},
      {size, 4 * kPiece, 0},
      {size + 1, 4 * kPiece, 0},
  };
  std::string buf(8 * kPiece, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "read at " << c.at << " of " << c.length);
    ASSERT_EQ(hdfsSeek(fs_, f, c.at), 0);
    ASSERT_EQ(hdfsRead(fs_, f, &buf[0], c.length), c.got);
    EXPECT_EQ(hdfsTell(fs_, f), c.at + c.got);
    if (c.got > 0) {
      EXPECT_EQ(buf.compare(0, static_cast<size_t>(c.got), data, static_cast<size_t>(c.at),
                            static_cast<size_t>(c.got)),
                0);
    }
  }
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// A failed piece in the middle ends the read at its first byte: the bytes
// of the pieces before it count, those of the pieces after it never do,
// and a read that starts at it fails with the server's code.
TEST_F(HdfsTransferTest, AFailedMiddlePieceEndsTheReadAtItsFirstByte) {
  const std::string data = Pattern(6 * kPiece, 5);
  Put("/xfer/fail", data, kBigChunk);
  hdfsFile f = hdfsOpenFile(fs_, "/xfer/fail", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  FaultReadsAt(2 * kPiece, FaultAction::kStatus, EACCES, 0);
  std::string buf(6 * kPiece, '\0');
  ASSERT_EQ(hdfsRead(fs_, f, &buf[0], 6 * kPiece), static_cast<tSize>(2 * kPiece));
  EXPECT_EQ(buf.compare(0, 2 * kPiece, data, 0, 2 * kPiece), 0);
  EXPECT_EQ(hdfsTell(fs_, f), 2 * kPiece);
  errno = 0;
  EXPECT_EQ(hdfsRead(fs_, f, &buf[0], 4 * kPiece), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(hdfsTell(fs_, f), 2 * kPiece);
  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(f, &stats), 0);
  EXPECT_EQ(stats->totalBytesRead, 2u * kPiece);
  hdfsFileFreeReadStatistics(stats);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  ASSERT_EQ(hdfsRead(fs_, f, &buf[0], 4 * kPiece), static_cast<tSize>(4 * kPiece));
  EXPECT_EQ(buf.compare(0, 4 * kPiece, data, 2 * kPiece, 4 * kPiece), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// While the server holds the first piece of a read, the later pieces of
// the same call reach it: they were sent without waiting for its reply.
TEST_F(HdfsTransferTest, ThePiecesOfOneReadAreInFlightTogether) {
  const std::string data = Pattern(4 * kPiece, 6);
  Put("/xfer/held", data, kBigChunk);
  hdfsFile f = hdfsOpenFile(fs_, "/xfer/held", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  FaultReadsAt(0, FaultAction::kHold, 0, 1);
  const uint64_t since = LastSeq();
  std::string buf(4 * kPiece, '\0');
  tSize got = -2;
  testutil::JoiningThread reader([&] { got = hdfsRead(fs_, f, &buf[0], 4 * kPiece); },
                                 [] { EXPECT_EQ(mc_->ClearFaults(1), 0); });
  const std::set<uint64_t> later = {kPiece, 2 * kPiece, 3 * kPiece};
  std::set<uint64_t> seen;
  int held = 0;
  // Bounded: a read that sent its pieces one after another never gets
  // past the held one.
  for (int i = 0; i < 2000; i++) {
    held = mc_->HeldCalls(1);
    seen = ReadOffsetsSince(since);
    bool all = true;
    for (uint64_t o : later) all = all && seen.count(o) == 1;
    if (held == 1 && all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(held, 1);
  for (uint64_t o : later) EXPECT_EQ(seen.count(o), 1u) << "no request at " << o;
  ASSERT_GE(mc_->HeldCalls(1, true), 0);
  reader.join();
  EXPECT_EQ(got, static_cast<tSize>(4 * kPiece));
  EXPECT_TRUE(buf == data);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
