/*
 * Pins the exact texts at their extremes: zeros, three fields of the largest 32-bit value, an
 * empty host with port 0 and a 200-character host, each compared whole so that a lost tail fails
 * the test.
 */
#include "fs/client/fileclient/cc/jni/jni_texts.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace jni {
namespace {

TEST(JniTextsTest, FidAndServerTextsAreNeverCut) {
  EXPECT_EQ(FidText(0, 0, 0), "0.0.0");
  EXPECT_EQ(FidText(2049, 256, 65536), "2049.256.65536");
  EXPECT_EQ(FidText(4294967295u, 4294967295u, 4294967295u), "4294967295.4294967295.4294967295");
  FidMsg fid;
  fid.set_cid(7);
  fid.set_cinum(8);
  fid.set_uniq(9);
  EXPECT_EQ(FidText(fid), "7.8.9");

  EXPECT_EQ(HostPortText("fs1", 5660), "fs1:5660");
  EXPECT_EQ(HostPortText("", 0), ":0");
  const std::string longHost(200, 'h');
  EXPECT_EQ(HostPortText(longHost, 65535), longHost + ":65535");
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
