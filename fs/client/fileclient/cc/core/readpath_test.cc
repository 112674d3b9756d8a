// The read path against a scripted file server: what a read returns for
// the block layouts a reply may have.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/block_codec.h"

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t kCid = 5000;
constexpr size_t kPage = 8192;

// One block of a reply: plain bytes of the file at its page, or the whole
// page compressed.
struct Block {
  uint32_t len;  // plain bytes from the page's start; ignored when compressed
  bool compressed;
};

// The file: every byte tells its offset, pages compress well.
std::string FileBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i / 64) % 26);
  return s;
}

// A reply for a read at offset 0: block i is taken from page i of the file.
void BuildReply(const std::string& file, const std::vector<Block>& blocks, uint32_t count,
                ReadFileResponse* resp, std::string* bulk) {
  resp->set_status(0);
  resp->set_count(count);
  resp->set_is_remote(true);
  for (size_t i = 0; i < blocks.size(); i++) {
    ReadResponseBlockInfo* bi = resp->add_block_info();
    std::string bytes;
    if (blocks[i].compressed) {
      ASSERT_TRUE(minicluster::CompressBlock(1, file.data() + i * kPage, &bytes));
      bi->set_compressed(true);
      bi->set_compression_type(1);
    } else {
      bytes = file.substr(i * kPage, blocks[i].len);
    }
    bi->set_len(static_cast<uint32_t>(bytes.size()));
    bi->set_crc(minicluster::ChecksumAt(bytes.data(), bytes.size(), 0));
    *bulk += bytes;
  }
}

class ReadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cctest::ConnectThroughScript(&caller_, &client_), 0);
    caller_.ExpectReply(kCldbProg, 4, cctest::LookupReply(cctest::Info(kCid, {6001})));
  }
  void TearDown() override {
    EXPECT_EQ(caller_.Pending(), 0u);
    EXPECT_TRUE(caller_.Mismatches().empty());
  }

  // Reads `length` bytes at offset 0 of a file by fid into a buffer filled
  // with `fill`, the server answering with `resp` and `bulk`. Returns the
  // read's result; *out holds the bytes it reports.
  int Read(uint32_t length, char fill, const ReadFileResponse& resp, const std::string& bulk,
           std::string* out) {
    caller_.ExpectReply(kFileServerProg, ReadFileV2Proc, resp, bulk);
    std::string buf(length, fill);
    std::vector<struct iovec> iov;
    for (size_t at = 0; at < length; at += kPage)
      iov.push_back({&buf[at], std::min<size_t>(kPage, length - at)});
    FidMsg fid;
    fid.set_cid(kCid);
    fid.set_cinum(300);
    fid.set_uniq(7);
    bool eof = false;
    uint64_t local = 0;
    int n = client_.ReadRPC(nullptr, 0, static_cast<int32_t>(length), length, 0, iov.data(), &eof,
                            nullptr, &local, &fid, nullptr, 0, nullptr);
    out->assign(buf, 0, n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }

  cctest::TimeSeams seams_;
  rpcfake::ScriptedRpcCaller caller_;
  VrnClient client_{"c1", &caller_};
};

TEST_F(ReadPathTest, ReturnsOnlyBytesPlacedWithoutAGap) {
  const std::string file = FileBytes(4 * kPage);
  const Block P = {8192, false};  // a full plain page
  const Block Z = {0, true};      // a compressed page
  struct {
    const char* what;
    uint32_t length;
    std::vector<Block> blocks;
    uint32_t count;
    int want;
  } cases[] = {
      {"short first block, then a page", 2 * kPage, {{100, false}, P}, 8292, 100},
      {"two one-byte blocks", 2 * kPage, {{1, false}, {1, false}}, 2, 1},
      {"empty first block", 2 * kPage, {{0, false}, P}, 8192, 0},
      {"short middle block", 3 * kPage, {P, {50, false}, P}, 16434, 8242},
      {"short block after a compressed page", 3 * kPage, {Z, {10, false}, P}, 16394, 8202},
      {"full pages and a short tail", 2 * kPage, {P, {100, false}}, 8292, 8292},
      {"compressed and plain pages", 3 * kPage, {Z, P, Z}, 24576, 24576},
      {"count short of the blocks", 2 * kPage, {P, P}, 9000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadFileResponse resp;
    std::string bulk;
    BuildReply(file, c.blocks, c.count, &resp, &bulk);
    std::string first, second;
    int n1 = Read(c.length, '\x55', resp, bulk, &first);
    int n2 = Read(c.length, '\xaa', resp, bulk, &second);
    EXPECT_EQ(n1, c.want);
    EXPECT_EQ(n2, c.want);
    // What the caller's buffer held before cannot show through.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, file.substr(0, first.size()));
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
