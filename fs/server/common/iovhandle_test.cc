#include "fs/server/common/iovhandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

// Vectors of 3, 0 and 5 bytes over "abc" and "defgh": 8 bytes in all.
class IovHandleTest : public testing::Test {
 protected:
  IovHandleTest() {
    std::memcpy(a_, "abc", 3);
    std::memcpy(b_, "defgh", 5);
    iov_[0] = {a_, 3};
    iov_[1] = {empty_, 0};
    iov_[2] = {b_, 5};
  }
  char a_[3];
  char empty_[1];
  char b_[5];
  struct iovec iov_[3];
};

TEST_F(IovHandleTest, ReadAcrossAnEmptyVector) {
  IovHandle h(iov_, 3, 8);
  char out[4];
  h.Read(out, 4, 2);
  EXPECT_EQ("cdef", std::string(out, 4));  // 1 byte of the first, 3 of the third
  EXPECT_EQ(6, h.Offset());
  EXPECT_EQ(2, h.CurIdx());
  EXPECT_EQ(3, h.InnerOffset());
}

TEST_F(IovHandleTest, SequentialWritesContinueFromThePosition) {
  IovHandle h(iov_, 3, 8);
  h.Write("XYZ", 3, 0);
  // The write ended at the end of the first vector: the position stands at
  // the start of the next one.
  EXPECT_EQ(3, h.Offset());
  EXPECT_EQ(1, h.CurIdx());
  EXPECT_EQ(0, h.InnerOffset());
  h.Write("12345", 5, 3);
  EXPECT_EQ(8, h.Offset());
  EXPECT_EQ(3, h.CurIdx());  // past the last vector
  EXPECT_EQ("XYZ", std::string(a_, 3));
  EXPECT_EQ("12345", std::string(b_, 5));

  // Reading at 7 after an access that ended at 8 walks again from the start.
  char c;
  h.Read(&c, 1, 7);
  EXPECT_EQ('5', c);
  EXPECT_EQ(8, h.Offset());
  h.Read(&c, 1, 0);
  EXPECT_EQ('X', c);
  EXPECT_EQ(1, h.Offset());
  EXPECT_EQ(0, h.CurIdx());
}

TEST_F(IovHandleTest, GetIovecsReports7WhenTheOutputIsTooSmall) {
  IovHandle h(iov_, 3, 8);
  struct iovec out[2];
  int32_t n = -1;
  EXPECT_EQ(7, h.GetIovecs(0, 8, out, 1, &n));
  ASSERT_EQ(1, n);
  EXPECT_EQ(a_, out[0].iov_base);
  EXPECT_EQ(3u, out[0].iov_len);
  EXPECT_EQ(3, h.Offset());  // after the last piece described

  EXPECT_EQ(0, h.GetIovecs(0, 8, out, 2, &n));
  ASSERT_EQ(2, n);  // the empty vector gives no piece
  EXPECT_EQ(a_, out[0].iov_base);
  EXPECT_EQ(3u, out[0].iov_len);
  EXPECT_EQ(b_, out[1].iov_base);
  EXPECT_EQ(5u, out[1].iov_len);
  EXPECT_EQ(8, h.Offset());

  // A range inside one vector is one piece pointing into it.
  EXPECT_EQ(0, h.GetIovecs(4, 3, out, 1, &n));
  ASSERT_EQ(1, n);
  EXPECT_EQ(b_ + 1, out[0].iov_base);
  EXPECT_EQ(3u, out[0].iov_len);
}

TEST_F(IovHandleTest, CoversOnlyItsTotalLengthAndEmptyRequestsDoNothing) {
  IovHandle h(iov_, 3, 5);  // the first 5 of the 8 bytes
  EXPECT_EQ(5, h.TotalLen());
  char out[5];
  h.Read(out, 5, 0);
  EXPECT_EQ("abcde", std::string(out, 5));
  struct iovec v[1];
  int32_t n = -1;
  EXPECT_EQ(0, h.GetIovecs(5, 0, v, 0, &n));
  EXPECT_EQ(0, n);
  h.Read(out, 0, 5);
  h.Write(out, 0, 2);
  EXPECT_EQ(5, h.Offset());  // untouched
}

// Random layouts with empty vectors, checked against one flat buffer.
TEST(IovHandleModelTest, MatchesAFlatBuffer) {
  std::mt19937 rng(3);
  for (int layout = 0; layout < 200; layout++) {
    int niov = 1 + rng() % 8;
    std::vector<std::string> bufs(niov);
    std::vector<struct iovec> iov(niov);
    std::string flat;
    for (int i = 0; i < niov; i++) {
      bufs[i].assign(rng() % 3 == 0 ? 0 : 1 + rng() % 16, '\0');
      for (char& c : bufs[i]) c = static_cast<char>('A' + rng() % 26);
      iov[i].iov_base = &bufs[i][0];
      iov[i].iov_len = bufs[i].size();
      flat += bufs[i];
    }
    const int32_t total = static_cast<int32_t>(flat.size());
    if (total == 0) continue;
    IovHandle h(iov.data(), niov, total);
    for (int op = 0; op < 50; op++) {
      int32_t off = rng() % total;
      int32_t len = rng() % (total - off + 1);
      if (rng() % 3 == 0) off = h.Offset() < total ? h.Offset() : off;  // sequential
      if (off + len > total) len = total - off;
      SCOPED_TRACE("layout " + std::to_string(layout) + " off " + std::to_string(off) + " len " +
                   std::to_string(len));
      switch (rng() % 3) {
        case 0: {
          std::string got(len, '\0');
          h.Read(&got[0], len, off);
          ASSERT_EQ(flat.substr(off, len), got);
          if (len > 0) {
            ASSERT_EQ(off + len, h.Offset());
          }
          break;
        }
        case 1: {
          std::string src(len, '\0');
          for (char& c : src) c = static_cast<char>('a' + rng() % 26);
          h.Write(src.data(), len, off);
          flat.replace(off, len, src);
          std::string now;
          for (const std::string& b : bufs) now += b;
          ASSERT_EQ(flat, now);
          if (len > 0) {
            ASSERT_EQ(off + len, h.Offset());
          }
          break;
        }
        default: {
          struct iovec out[8];
          int32_t cap = rng() % 9, n = -1;
          int rc = h.GetIovecs(off, len, out, cap, &n);
          ASSERT_LE(n, cap);
          std::string got;
          for (int32_t i = 0; i < n; i++) {
            ASSERT_GT(out[i].iov_len, 0u);
            got.append(static_cast<char*>(out[i].iov_base), out[i].iov_len);
          }
          if (rc == 0) {
            ASSERT_EQ(flat.substr(off, len), got);
          } else {
            ASSERT_EQ(7, rc);
            ASSERT_EQ(cap, n);
            ASSERT_LT(got.size(), static_cast<size_t>(len));
            ASSERT_EQ(flat.substr(off, got.size()), got);
          }
          if (len > 0) {
            ASSERT_EQ(off + static_cast<int32_t>(got.size()), h.Offset());
          }
          break;
        }
      }
    }
  }
}

TEST_F(IovHandleTest, OutOfRangeRequestsAreProgrammingErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IovHandle h(iov_, 3, 8);
  char out[8];
  EXPECT_DEATH(h.Read(out, 2, 7), "offset \\+ byteCount <= totalLen_");
  EXPECT_DEATH(h.Seek(8), "offset < totalLen_");
  IovHandle overclaimed(iov_, 3, 9);  // claims more than the vectors hold
  EXPECT_DEATH(overclaimed.Read(out, 1, 8), "curIdx_ < niov_");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
