// The whole road of a file through the client core: created by path,
// written through the write buffers and the flusher threads, closed, then
// opened by path again and read back through the read path, on a plain and
// on a secure cluster, for every compression type and with holes.

#include <crypto++/sha.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fid.h"
#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::MiniCluster;

constexpr uint64_t kFileSize = 10 << 20;
constexpr uint64_t kChunk = 1 << 20;

std::string Sha256(const std::string& s) {
  CryptoPP::SHA256 h;
  std::string d(CryptoPP::SHA256::DIGESTSIZE, '\0');
  h.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&d[0]),
                    reinterpret_cast<const CryptoPP::byte*>(s.data()), s.size());
  return d;
}

// Random bytes with every third page repetitive text, so that compressed
// files carry both compressed and incompressible blocks.
std::string FileBytes(uint32_t seed) {
  std::mt19937_64 g(seed);
  std::string s(kFileSize, '\0');
  for (size_t i = 0; i < s.size(); i += 8) {
    const uint64_t r = g();
    std::copy_n(reinterpret_cast<const char*>(&r), 8, &s[i]);
  }
  for (size_t p = 0; p < s.size(); p += 3 * 8192)
    for (size_t i = p; i < p + 8192; ++i) s[i] = static_cast<char>('a' + (i / 64) % 23);
  return s;
}

// Byte ranges left unwritten: a whole chunk (no chunk fid at all), the
// tail of one chunk and the head of the next, and odd spans inside pages.
struct Hole {
  uint64_t at;
  uint64_t len;
};
const Hole kHoles[] = {
    {3 * kChunk, kChunk},
    {6 * kChunk - 100000, 170000},
    {8 * kChunk + 4000, 10000},
    {9 * kChunk + 65536 - 7, 9},
};

template <bool kSecure>
class RoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    minicluster::MiniClusterOptions o;
    if (kSecure) {
      // This process's own default ticket file is never the one used here.
      setenv("VORN_TICKETFILE_LOCATION", "/nonexistent/vornticket", 1);
      o.secure = true;
      o.cluster_name = "secure-round-trip";
      o.fileservers = 1;
    }
    cctest::StartSuiteCluster(&mc_, o);
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    SetSoftMount(true);
    ASSERT_EQ(mc_->SetOption(1, "compress_reads", 1), 0);
    c_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(c_->IsSecure(), kSecure);
  }
  void TearDown() override { DestroyVrnClient(c_); }

  // Writes the model's bytes outside the holes in calls of odd sizes.
  void WriteFile(Inode* f, const std::string& model) {
    std::mt19937 g(7);
    uint64_t off = 0;
    for (const Hole& h : kHoles) {
      WriteRange(f, model, off, h.at, &g);
      off = h.at + h.len;
    }
    WriteRange(f, model, off, model.size(), &g);
  }
  void WriteRange(Inode* f, const std::string& model, uint64_t from, uint64_t to, std::mt19937* g) {
    while (from < to) {
      const uint64_t n = std::min<uint64_t>(to - from, 1 + (*g)() % (700 * 1024));
      struct iovec v = {const_cast<char*>(model.data() + from), n};
      ASSERT_EQ(c_->Write(f, from, static_cast<int32_t>(n), 1, &v), static_cast<int>(n));
      from += n;
    }
  }

  // Reads the file back in pieces that start and end inside pages.
  std::string ReadFile(Inode* f) {
    std::string out;
    const uint64_t piece = 768 * 1024 + 1000;
    for (uint64_t at = 0; at < kFileSize;) {
      const uint64_t n = std::min(piece, kFileSize - at);
      std::string buf(n, '\x5a');
      std::vector<struct iovec> iov;
      for (uint64_t used = 0; used < n;) {
        const uint64_t len = std::min<uint64_t>(kPageSize - PageOffset(at + used), n - used);
        iov.push_back({&buf[used], len});
        used += len;
      }
      bool eof = false;
      uint64_t local = 0;
      const int rc =
          c_->ReadRPC(f, at, static_cast<int32_t>(n), at + n, static_cast<int>(iov.size()),
                      iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0, nullptr);
      EXPECT_EQ(rc, static_cast<int>(n)) << "at " << at;
      if (rc <= 0) break;
      out.append(buf, 0, static_cast<size_t>(rc));
      at += static_cast<uint64_t>(rc);
    }
    return out;
  }

  void RoundTrip(const char* name, bool compress, uint32_t type) {
    SCOPED_TRACE(name);
    std::string model = FileBytes(type * 2 + compress);
    for (const Hole& h : kHoles) std::fill_n(&model[h.at], h.len, '\0');
    const std::string path = std::string("/") + name;
    FidMsg root;
    SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
    FileAttr a;
    a.mode = 0644;
    a.set_mask = kSetChunkSize;
    a.chunksize = kChunk;
    int err = -1;
    Inode* f = c_->Create(root, name, a, path.c_str(), &err, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(err, 0);
    FileAttr codec;
    codec.set_mask = kSetCompress | kSetCompressionType | kSetWireEncrypt;
    codec.compress = compress;
    codec.compression_type = static_cast<uint8_t>(type);
    codec.wire_encrypt = kSecure;
    ASSERT_EQ(c_->Setattr(f->primaryFid(), codec), 0);
    const std::vector<uint64_t> since = LastSeqs();
    WriteFile(f, model);
    if (HasFatalFailure()) {
      c_->Close(f);
      return;
    }
    ASSERT_EQ(c_->Close(f), 0);
    // The case took the road it names: compressed blocks and encrypted
    // payloads went over the wire.
    int compressed = 0, encrypted = 0, writes = 0;
    for (int s = 1; s <= mc_->fileservers(); ++s) {
      minicluster::GetLogReply log;
      ASSERT_EQ(mc_->Control(s).GetLog(since[s], kFileServerProg, WriteFileV2Proc, &log), 0);
      for (const auto& call : log.calls()) {
        WriteFileRequest w;
        ASSERT_TRUE(w.ParseFromString(call.request()));
        ++writes;
        encrypted += w.has_encrypted_length();
        for (const auto& b : w.block_info()) compressed += b.compressed();
      }
    }
    EXPECT_GT(writes, 0);
    EXPECT_EQ(compressed > 0, compress);
    EXPECT_EQ(encrypted, kSecure ? writes : 0);

    // Another client: nothing of the file is cached on the way back.
    VrnClient* reader = cctest::NewClusterClient(*mc_);
    ASSERT_NE(reader, nullptr);
    std::swap(c_, reader);
    Inode* g = c_->Open(path.c_str(), &err, true, nullptr, 4);
    std::string back;
    if (g != nullptr) {
      EXPECT_EQ(g->fileSize(), kFileSize);
      // The whole-chunk hole has no chunk behind it.
      FidMsg hole;
      EXPECT_EQ(GetFidForOffset(c_->fidMap(), c_, g, kHoles[0].at, false, &hole, nullptr), 0);
      EXPECT_EQ(hole.cid(), 0u);
      back = ReadFile(g);
      EXPECT_EQ(c_->Close(g), 0);
    }
    std::swap(c_, reader);
    DestroyVrnClient(reader);
    ASSERT_NE(g, nullptr) << err;
    ASSERT_EQ(back.size(), model.size());
    EXPECT_TRUE(Sha256(back) == Sha256(model)) << "file bytes differ";
  }

  // Each file server's last logged call, by server index.
  static std::vector<uint64_t> LastSeqs() {
    std::vector<uint64_t> out(static_cast<size_t>(mc_->fileservers()) + 1, 0);
    for (int s = 1; s <= mc_->fileservers(); ++s) {
      minicluster::GetLogReply reply;
      mc_->Control(s).GetLog(0, 0, 0, &reply);
      out[static_cast<size_t>(s)] = reply.last_seq();
    }
    return out;
  }

  static MiniCluster* mc_;
  VrnClient* c_ = nullptr;
};

template <bool kSecure>
MiniCluster* RoundTripTest<kSecure>::mc_ = nullptr;

using PlainRoundTripTest = RoundTripTest<false>;
using SecureRoundTripTest = RoundTripTest<true>;

TEST_F(PlainRoundTripTest, TenMiBWithHolesForEveryCompression) {
  RoundTrip("plain", false, 1);
  RoundTrip("lzf", true, 1);
  RoundTrip("lz4", true, 2);
  RoundTrip("zlib", true, 3);
}

// Payloads travel encrypted both ways.
TEST_F(SecureRoundTripTest, TenMiBWithHolesEncrypted) {
  RoundTrip("encrypted", false, 1);
  RoundTrip("encrypted-lz4", true, 2);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
