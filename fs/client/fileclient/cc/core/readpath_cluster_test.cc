// The read path against the mini cluster: files written with the file
// server's own write procedure, read back through VrnClient::ReadRPC and
// compared byte for byte; faults injected in the server's replies.

#include <gtest/gtest.h>

#include <cstdlib>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/block_codec.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::FaultSpec;
using minicluster::MiniCluster;
using minicluster::ReadMangle;

constexpr uint64_t kChunk = 128 * 1024;  // what the cluster's files inherit

// Bytes that differ at every offset (and compress well in whole pages).
std::string Pattern(uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    const uint64_t o = from + i;
    s[i] = static_cast<char>((o / 8192) * 7 + (o % 251) + ((o % 8192) < 4096 ? 0 : 'A'));
  }
  return s;
}

// A read's buffers: one vector per page the range touches.
struct Buffers {
  Buffers(uint64_t start, uint32_t length) : bytes(length, '\x5a') {
    uint64_t at = start;
    size_t used = 0;
    while (used < length) {
      const uint64_t n = std::min<uint64_t>(kPageSize - PageOffset(at), length - used);
      iov.push_back({&bytes[used], static_cast<size_t>(n)});
      used += n;
      at += n;
    }
  }
  std::string bytes;
  std::vector<struct iovec> iov;
};

// kSecure: the cluster runs secure, and files are created with wire
// encryption.
template <bool kSecure>
class ReadPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitFileClient(), 0);
    minicluster::MiniClusterOptions o;
    if (kSecure) {
      // This process's own default ticket file is never the one used here.
      setenv("VORN_TICKETFILE_LOCATION", "/nonexistent/vornticket", 1);
      o.secure = true;
      o.cluster_name = "secure-read-path";
      o.fileservers = 1;
    }
    mc_ = new MiniCluster;
    ASSERT_EQ(mc_->Start(o), 0) << mc_->error();
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(mc_->SetOption(1, "compress_reads", 1), 0);
    client_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    mc_->ClearFaults(1);
    for (Inode* i : open_) client_->inodeTable()->Release(i);
    DestroyVrnClient(client_);
  }

  // A new file in the root directory, held open; compression off, or on
  // with `type`.
  Inode* Create(const std::string& name, bool compress, uint32_t type = 2) {
    FidMsg root;
    SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
    CreateRequest req;
    *req.mutable_parent_fid() = root;
    req.set_name(name + std::to_string(++files_));
    req.set_need_attr(true);
    req.mutable_sattr()->set_mode(0644);
    if (AddCredentials(req.mutable_creds(), nullptr, nullptr) != 0) return nullptr;
    CreateResponse resp;
    if (client_->CallFileServer(kFileServerProg, CreateProc, root, true, req, &resp) != 0 ||
        resp.status() != 0)
      return nullptr;
    SetattrRequest sreq;
    *sreq.mutable_fid() = resp.fid();
    sreq.mutable_sattr()->set_compress(compress);
    sreq.mutable_sattr()->set_compression_type(type);
    if (kSecure) sreq.mutable_sattr()->set_wire_encrypt(true);
    if (AddCredentials(sreq.mutable_creds(), nullptr, nullptr) != 0) return nullptr;
    SetattrResponse sresp;
    if (client_->CallFileServer(kFileServerProg, SetattrProc, resp.fid(), true, sreq, &sresp) !=
            0 ||
        sresp.status() != 0)
      return nullptr;
    Inode* i = client_->inodeTable()->upd(resp.fid(), nullptr, &resp.attr(), true, true, false,
                                          ("/" + req.name()).c_str());
    if (i) open_.push_back(i);
    codec_[i] = {compress, type};
    return i;
  }

  // Writes data at offset with the server's write procedure, one request
  // per 64 KiB, compressed pages when the file compresses; raises the
  // inode's size.
  int Write(Inode* f, uint64_t offset, const std::string& data) {
    for (const FilePiece& p : CutRange(offset, data.size(), f->chunkSize())) {
      for (uint64_t done = 0; done < p.length;) {
        const uint64_t n = std::min<uint64_t>(p.length - done, kClusterSize);
        FidMsg fid;
        int rc = GetFidForOffset(client_->fidMap(), client_, f, p.fileOffset + done, true, &fid,
                                 nullptr);
        if (rc != 0) return rc;
        WriteFileRequest req;
        std::string payload;
        minicluster::EncodeWritePayload(data.substr(p.fileOffset + done - offset, n),
                                        p.objectOffset + done, codec_[f].first, codec_[f].second,
                                        &req, &payload);
        *req.mutable_fid() = fid;
        req.set_is_remote(true);
        if (AddCredentials(req.mutable_creds(), nullptr, nullptr) != 0) return ErrInvalid;
        struct iovec in = {&payload[0], payload.size()};
        RpcBulk bulk;
        bulk.inCount = 1;
        bulk.in = &in;
        int32_t index = 0;
        RpcBinding* b = client_->cidCache()->GetBinding(fid.cid(), true, &index);
        if (b == nullptr) return ErrNoServer;
        WriteFileResponse resp;
        rc = client_->caller()->Call(b, kFileServerProg, WriteFileV2Proc, req, &resp, bulk);
        if (rc != 0) return rc;
        if (resp.status() != 0) return resp.status();
        done += n;
      }
    }
    client_->inodeTable()->ExtendFileSize(f, offset + data.size());
    return 0;
  }

  struct Result {
    int rc;
    bool eof;
    std::string bytes;  // the first rc bytes of the buffers
  };
  Result Read(Inode* f, uint64_t start, uint32_t length, sfid* hint = nullptr) {
    Buffers buf(start, length);
    bool eof = false;
    uint64_t local = 0;
    int rc = client_->ReadRPC(f, start, static_cast<int32_t>(length), start + length,
                              static_cast<int>(buf.iov.size()), buf.iov.data(), &eof, hint, &local,
                              nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(local, 0u);
    return {rc, eof, rc > 0 ? buf.bytes.substr(0, static_cast<size_t>(rc)) : std::string()};
  }

  static uint64_t LastSeq(int server) {
    minicluster::GetLogReply reply;
    mc_->Control(server).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  static std::vector<ReadFileRequest> LoggedReads(uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, ReadFileV2Proc, &reply), 0);
    std::vector<ReadFileRequest> out;
    for (const auto& c : reply.calls()) {
      ReadFileRequest r;
      EXPECT_TRUE(r.ParseFromString(c.request()));
      out.push_back(r);
    }
    return out;
  }

  static MiniCluster* mc_;
  VrnClient* client_ = nullptr;
  std::vector<Inode*> open_;
  std::map<Inode*, std::pair<bool, uint32_t>> codec_;  // compress, type
  int files_ = 0;
};

template <bool kSecure>
MiniCluster* ReadPathTest<kSecure>::mc_ = nullptr;

using ReadPathClusterTest = ReadPathTest<false>;
using SecureReadPathTest = ReadPathTest<true>;

// A file of three written ranges around a chunk without data and a gap
// inside a chunk, read in many shapes.
TEST_F(ReadPathClusterTest, ReadsRangesAcrossChunksAndHolesByteExact) {
  Inode* f = Create("ranges", false);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->chunkSize(), kChunk);
  // Chunk 2 (256 KiB to 384 KiB) is never written: a hole without fid.
  const uint64_t size = 3 * kChunk + 70000;
  std::string want(size, '\0');
  auto put = [&](uint64_t at, size_t n) {
    std::string d = Pattern(at, n);
    want.replace(at, n, d);
    ASSERT_EQ(Write(f, at, d), 0);
  };
  put(0, 150000);
  put(170000, 40000);  // 150000..170000 stays zeros inside chunk 1
  put(3 * kChunk + 1, 69999);

  struct Case {
    const char* what;
    uint64_t start;
    uint32_t length;
    int rc;
    bool eof;
  };
  const Case cases[] = {
      {"whole file", 0, static_cast<uint32_t>(size), static_cast<int>(size), false},
      {"first 100,000 bytes", 0, 100000, 100000, false},
      {"across the first chunk boundary", 2 * kChunk - 10, 20, 20, false},
      {"unaligned inside one page", 4095, 3, 3, false},
      {"gap inside a chunk", 149999, 20003, 20003, false},
      {"only the hole chunk", 2 * kChunk + 5, 9000, 9000, false},
      {"hole into data", 3 * kChunk - 100, 300, 300, false},
      {"over the end of file", size - 1000, 5000, 1000, true},
      {"starting at the end", size, 100, 0, true},
      {"starting past the end", size + 70000, 100, 0, true},
      {"nothing", 1000, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Read(f, c.start, c.length);
    ASSERT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.eof, c.eof);
    EXPECT_TRUE(r.bytes == (c.rc > 0 ? want.substr(c.start, static_cast<size_t>(c.rc)) : ""));
  }

  // Odd-sized pieces one after another, with the open file's fid hint.
  sfid hint;
  std::string got;
  for (uint64_t at = 0; at < size + 20000;) {
    Result r = Read(f, at, 12345, &hint);
    ASSERT_GE(r.rc, 0);
    got += r.bytes;
    at += 12345;
    if (r.eof) break;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(ReadPathClusterTest, CutsPiecesAtThePrimaryRegionAndChunksAndSkipsHoles) {
  Inode* f = Create("pieces", false);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(Write(f, 0, Pattern(0, 100000)), 0);
  ASSERT_EQ(Write(f, 3 * kChunk, Pattern(3 * kChunk, 10)), 0);
  const uint64_t since = LastSeq(1);
  ASSERT_EQ(Read(f, 0, 100000).rc, 100000);
  // The hole chunks 1 and 2 are read as zeros without a request.
  Result r = Read(f, kChunk, static_cast<uint32_t>(2 * kChunk + 10));
  ASSERT_EQ(r.rc, static_cast<int>(2 * kChunk + 10));
  EXPECT_TRUE(r.bytes == std::string(2 * kChunk, '\0') + Pattern(3 * kChunk, 10));
  std::vector<ReadFileRequest> reads = LoggedReads(since);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].offset(), 0u);
  EXPECT_EQ(reads[0].count(), 65536u);
  EXPECT_TRUE(reads[0].fid().cid() == f->primaryFid().cid() &&
              reads[0].fid().cinum() == f->primaryFid().cinum());
  EXPECT_EQ(reads[1].offset(), 65536u);
  EXPECT_EQ(reads[1].count(), 34464u);
  EXPECT_EQ(reads[2].offset(), 0u);
  EXPECT_EQ(reads[2].count(), 10u);
  for (const ReadFileRequest& q : reads) {
    EXPECT_TRUE(q.is_remote());
    EXPECT_EQ(q.max_compression_type(), 3u);
    EXPECT_FALSE(q.crc_retry());
  }
}

// The size the client holds may be larger than the file's (another
// client truncated it): a piece that comes back short ends the read, and
// a hole gives zeros only up to the size the client holds.
TEST_F(ReadPathClusterTest, ShortPieceOrHoleAtTheEndEndsTheRead) {
  struct Case {
    const char* what;
    uint64_t written;  // bytes of data from offset 0
    uint64_t held;     // the size the inode holds
    uint32_t length;   // read from 0
    int rc;
    size_t reads;  // read requests sent
  };
  const Case cases[] = {
      // The second piece returns 4,464 of 65,536 bytes; chunk 1 (a hole
      // here) is not read.
      {"short middle piece", 70000, 300000, 300000, 70000, 2},
      // Chunk 1 has no fid: zeros from 131,072 to the held size, not to
      // the end of the request.
      {"hole at the end", kChunk, 200000, 2 * kChunk, 200000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inode* f = Create("shrunk", false);
    ASSERT_NE(f, nullptr);
    const std::string data = Pattern(0, c.written);
    ASSERT_EQ(Write(f, 0, data), 0);
    client_->inodeTable()->ExtendFileSize(f, c.held);
    const uint64_t since = LastSeq(1);
    Result r = Read(f, 0, c.length);
    ASSERT_EQ(r.rc, c.rc);
    EXPECT_TRUE(r.eof);
    std::string want = data;
    want.resize(static_cast<size_t>(c.rc), '\0');
    EXPECT_TRUE(r.bytes == want);
    EXPECT_EQ(LoggedReads(since).size(), c.reads);
  }
}

// Every codec the reader decodes, whole pages and the parts of pages an
// unaligned range keeps.
TEST_F(ReadPathClusterTest, DecodesCompressedPagesOfEveryType) {
  struct Case {
    const char* what;
    bool compress;
    uint32_t type;
  };
  const Case cases[] = {{"off", false, 0}, {"LZF", true, 1}, {"LZ4", true, 2}, {"zlib", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inode* f = Create("codec", c.compress, c.type);
    ASSERT_NE(f, nullptr);
    const std::string data = Pattern(0, 200000);
    ASSERT_EQ(Write(f, 0, data), 0);
    const uint64_t since = LastSeq(1);
    for (auto range : {std::make_pair<uint64_t, uint32_t>(0, 200000),
                       std::make_pair<uint64_t, uint32_t>(5000, 30000),
                       std::make_pair<uint64_t, uint32_t>(kChunk - 100, 8392)}) {
      Result r = Read(f, range.first, range.second);
      ASSERT_EQ(r.rc, static_cast<int>(range.second));
      EXPECT_TRUE(r.bytes == data.substr(range.first, range.second));
    }
    for (const ReadFileRequest& q : LoggedReads(since)) EXPECT_FALSE(q.crc_retry());
  }
}

// A reply whose blocks go straight into the caller's pages takes no
// scratch page; compressed blocks take one each, as they arrive.
TEST_F(ReadPathClusterTest, TakesScratchPagesOnlyForCompressedBlocks) {
  struct Case {
    const char* what;
    bool compress;
  } cases[] = {{"plain", false}, {"LZ4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inode* f = Create("scratch", c.compress, 2);
    ASSERT_NE(f, nullptr);
    const std::string data = Pattern(0, 3 * kChunk);
    ASSERT_EQ(Write(f, 0, data), 0);
    // The heap list's buffers held aside: whatever the read takes is new
    // and back on the list after it.
    std::vector<struct iovec> held(HeapPageListLength());
    ASSERT_EQ(AllocatePageIovs(held.data(), static_cast<int>(held.size())), 0);
    ASSERT_EQ(HeapPageListLength(), 0u);
    Result r = Read(f, 100, static_cast<uint32_t>(3 * kChunk - 200));
    const size_t taken = HeapPageListLength();
    FreeIovs(held.data(), static_cast<int>(held.size()));
    ASSERT_EQ(r.rc, static_cast<int>(3 * kChunk - 200));
    EXPECT_TRUE(r.bytes == data.substr(100, 3 * kChunk - 200));
    if (c.compress) {
      // At most a piece's pages, as each piece gives its pages back.
      EXPECT_GT(taken, 0u);
      EXPECT_LE(taken, kChunk / kPageSize);
    } else {
      EXPECT_EQ(taken, 0u);
    }
  }
}

// Replies that fail their checks: once, the piece is read again with the
// retry flag and the data come back; always, the read fails with EIO.
TEST_F(ReadPathClusterTest, RetriesBadRepliesOnceThenFailsWithEio) {
  struct Case {
    const char* what;
    FaultAction action;
    uint32_t block;
    uint32_t limit;
  };
  const Case cases[] = {
      {"bad checksum", FaultAction::kCorruptCrc, 1, 0},
      {"compressed block expands short", FaultAction::kBadReadBlocks, 0,
       static_cast<uint32_t>(ReadMangle::kShortExpand)},
      {"block longer than the data", FaultAction::kBadReadBlocks, 2,
       static_cast<uint32_t>(ReadMangle::kLongerBlock)},
      {"count above the blocks", FaultAction::kBadReadBlocks, 0,
       static_cast<uint32_t>(ReadMangle::kCountAbove)},
      {"data beyond the blocks", FaultAction::kBadReadBlocks, 0,
       static_cast<uint32_t>(ReadMangle::kExtraBulk)},
  };
  Inode* f = Create("faults", true, 2);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(0, 40000);
  ASSERT_EQ(Write(f, 0, data), 0);
  for (const Case& c : cases) {
    for (uint32_t times : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.what) + (times ? ", once" : ", always"));
      ASSERT_EQ(mc_->ClearFaults(1), 0);
      FaultSpec fault;
      fault.set_program(kFileServerProg);
      fault.set_procedure(ReadFileV2Proc);
      fault.set_action(static_cast<uint32_t>(c.action));
      fault.set_times(times);
      fault.set_block(c.block);
      fault.set_limit(c.limit);
      ASSERT_EQ(mc_->AddFault(1, fault), 0);
      const uint64_t since = LastSeq(1);
      Result r = Read(f, 0, 24576);
      std::vector<ReadFileRequest> reads = LoggedReads(since);
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_FALSE(reads[0].crc_retry());
      EXPECT_TRUE(reads[1].crc_retry());
      if (times == 1) {
        ASSERT_EQ(r.rc, 24576);
        EXPECT_TRUE(r.bytes == data.substr(0, 24576));
      } else {
        EXPECT_EQ(r.rc, -ErrIo);
      }
    }
  }
}

TEST_F(ReadPathClusterTest, StaleChunkFidIsFetchedAgainOnce) {
  Inode* f = Create("stale", false);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(kChunk, 5000);
  ASSERT_EQ(Write(f, kChunk, data), 0);
  ASSERT_EQ(Read(f, kChunk, 5000).rc, 5000);  // the chunk's fid is cached now
  struct Case {
    const char* what;
    uint32_t times;
    int rc;
  };
  for (const Case& c : {Case{"once", 1, 5000}, Case{"always", 0, -ErrStale}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(
        mc_->AddFault(1, kFileServerProg, ReadFileV2Proc, FaultAction::kStatus, ErrStale, c.times),
        0);
    const uint64_t since = LastSeq(1);
    Result r = Read(f, kChunk, 5000);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc > 0) {
      EXPECT_TRUE(r.bytes == data);
    }
    // The fid map was asked again after the first stale answer.
    minicluster::GetLogReply log;
    ASSERT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, GetFidMapProc, &log), 0);
    EXPECT_GE(log.calls_size(), 1);
  }
}

// A file named only by its fid, or by its directory and name: one piece
// (chunk size 0), and the inode comes from the reply.
TEST_F(ReadPathClusterTest, ReadsByFidWithoutAnInodeAndBuildsOne) {
  Inode* f = Create("byfid", false);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(0, 30000);
  ASSERT_EQ(Write(f, 0, data), 0);
  const FidMsg fid = f->primaryFid();
  const std::string name = std::string(f->path()).substr(1);
  FidMsg root;
  SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
  struct Case {
    const char* what;
    const FidMsg* fid;
    const char* name;
  };
  for (const Case& c : {Case{"by fid", &fid, nullptr}, Case{"by name", &root, name.c_str()}}) {
    SCOPED_TRACE(c.what);
    const uint64_t since = LastSeq(1);
    Buffers buf(100, 40000);
    bool eof = false;
    uint64_t local = 0;
    Inode* made = nullptr;
    int rc = client_->ReadRPC(nullptr, 100, 40000, 40100, static_cast<int>(buf.iov.size()),
                              buf.iov.data(), &eof, nullptr, &local, c.fid, c.name, 0, &made);
    ASSERT_EQ(rc, 29900);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(buf.bytes.substr(0, 29900) == data.substr(100));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->primaryFid().cid() == fid.cid() && made->primaryFid().cinum() == fid.cinum());
    EXPECT_EQ(made->fileSize(), 30000u);
    client_->inodeTable()->Release(made);
    std::vector<ReadFileRequest> reads = LoggedReads(since);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].need_attr());
    EXPECT_EQ(reads[0].count(), 40000u);
    EXPECT_EQ(reads[0].has_primary_fid(), c.name != nullptr);
  }
}

// A server without the newer procedure: the client switches to the older
// one, which the server answers with LZF pages at most.
TEST_F(ReadPathClusterTest, FallsBackToTheOlderProcedure) {
  Inode* f = Create("older", true, 3);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(0, 70000);
  ASSERT_EQ(Write(f, 0, data), 0);
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, ReadFileV2Proc, FaultAction::kReject, 0, 0), 0);
  const uint64_t since = LastSeq(1);
  Result r = Read(f, 0, 70000);
  ASSERT_EQ(r.rc, 70000);
  EXPECT_TRUE(r.bytes == data);
  minicluster::GetLogReply log;
  ASSERT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, ReadFileProc, &log), 0);
  ASSERT_EQ(log.calls_size(), 2);
  ReadFileRequest q;
  ASSERT_TRUE(q.ParseFromString(log.calls(0).request()));
  EXPECT_FALSE(q.has_max_compression_type());
}

// The read writes only through the caller's vectors, so they must be the
// range's pages exactly; anything else is refused before a request.
TEST_F(ReadPathClusterTest, RefusesVectorsThatDoNotMatchTheRange) {
  Inode* f = Create("vectors", false);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(Write(f, 0, Pattern(0, 30000)), 0);
  struct Case {
    const char* what;
    int vector;
    size_t len;  // replaces that vector's length
  };
  const Case cases[] = {
      {"first vector runs past its page", 0, 8192},
      {"middle vector short", 1, 8000},
      {"last vector long", 2, 5000},
  };
  const uint64_t since = LastSeq(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffers buf(100, 20000);  // pages: 8092, 8192, 3716 bytes
    ASSERT_EQ(buf.iov.size(), 3u);
    std::string big(16384, '\0');
    buf.iov[static_cast<size_t>(c.vector)] = {&big[0], c.len};
    bool eof = false;
    uint64_t local = 0;
    EXPECT_EQ(client_->ReadRPC(f, 100, 20000, 20100, static_cast<int>(buf.iov.size()),
                               buf.iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0, nullptr),
              -ErrInvalid);
  }
  EXPECT_TRUE(LoggedReads(since).empty());
}

// A payload key in a reply whose message travelled in the clear is refused,
// never used: such data fail like a bad block.
TEST_F(ReadPathClusterTest, RefusesAPayloadKeyOutsideAnEncryptedReply) {
  Inode* f = Create("cleartext", false);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(Write(f, 0, Pattern(0, 3000)), 0);
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, ReadFileV2Proc, FaultAction::kEncryptReply, 0, 0), 0);
  const uint64_t since = LastSeq(1);
  EXPECT_EQ(Read(f, 0, 3000).rc, -ErrIo);
  std::vector<ReadFileRequest> reads = LoggedReads(since);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_TRUE(reads[1].crc_retry());
}

// Encrypted payloads on the secure cluster, plain and compressed, whole
// and unaligned; a corrupted block is still caught after decryption.
TEST_F(SecureReadPathTest, DecryptsPayloadsOfEncryptedFiles) {
  ASSERT_TRUE(client_->IsSecure());
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    Inode* f = Create("secret", compress, 3);
    ASSERT_NE(f, nullptr);
    GetattrRequest areq;
    *areq.mutable_fid() = f->primaryFid();
    ASSERT_EQ(AddCredentials(areq.mutable_creds(), nullptr, nullptr), 0);
    GetattrResponse aresp;
    ASSERT_EQ(
        client_->CallFileServer(kFileServerProg, GetattrProc, f->primaryFid(), false, areq, &aresp),
        0);
    ASSERT_TRUE(aresp.attr().wire_encrypt());  // so its data leave the server encrypted
    const std::string data = Pattern(0, 150000);
    ASSERT_EQ(Write(f, 0, data), 0);
    for (auto range : {std::make_pair<uint64_t, uint32_t>(0, 150000),
                       std::make_pair<uint64_t, uint32_t>(8191, 20000)}) {
      Result r = Read(f, range.first, range.second);
      ASSERT_EQ(r.rc, static_cast<int>(range.second));
      EXPECT_TRUE(r.bytes == data.substr(range.first, range.second));
    }
    ASSERT_EQ(mc_->AddFault(1, kFileServerProg, ReadFileV2Proc, FaultAction::kCorruptCrc, 0, 1), 0);
    const uint64_t since = LastSeq(1);
    Result r = Read(f, 0, 20000);
    ASSERT_EQ(r.rc, 20000);
    EXPECT_TRUE(r.bytes == data.substr(0, 20000));
    std::vector<ReadFileRequest> reads = LoggedReads(since);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[1].crc_retry());
  }
}

// A payload that fails its authentication tag fails the read like a bad
// block (never the process): retried once, then EIO.
TEST_F(SecureReadPathTest, PayloadThatDoesNotDecryptIsRetriedThenFails) {
  Inode* f = Create("tampered", false);
  ASSERT_NE(f, nullptr);
  const std::string data = Pattern(0, 20000);
  ASSERT_EQ(Write(f, 0, data), 0);
  for (uint32_t times : {1u, 0u}) {
    SCOPED_TRACE(times ? "once" : "always");
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    FaultSpec fault;
    fault.set_program(kFileServerProg);
    fault.set_procedure(ReadFileV2Proc);
    fault.set_action(static_cast<uint32_t>(FaultAction::kBadReadBlocks));
    fault.set_times(times);
    fault.set_limit(static_cast<uint32_t>(ReadMangle::kBadCipher));
    ASSERT_EQ(mc_->AddFault(1, fault), 0);
    const uint64_t since = LastSeq(1);
    Result r = Read(f, 0, 20000);
    if (times == 1) {
      ASSERT_EQ(r.rc, 20000);
      EXPECT_TRUE(r.bytes == data);
    } else {
      EXPECT_EQ(r.rc, -ErrIo);
    }
    std::vector<ReadFileRequest> reads = LoggedReads(since);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[1].crc_retry());
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
