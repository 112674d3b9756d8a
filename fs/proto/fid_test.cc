/*
 * Checks the text form of fids against literal strings in both directions, and the helpers for
 * well-known fids. Fid builds a message and Text prints one, so whole ids can be compared as
 * strings. Most rejected inputs are tried on a message with known contents, to show that a failed
 * parse leaves it alone.
 */
#include "fs/proto/fid.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

std::string Text(const FidMsg& f) {
  char buf[kMaxFidTextLen + 1];
  // The string constructor runs after its arguments are evaluated, so FormatFid has filled buf
  // before it is read, whatever order the arguments are taken in.
  return std::string(buf, FormatFid(f.cid(), f.cinum(), f.uniq(), buf));
}

TEST(FidText, PrintsUnsignedDecimalsInOrder) {
  struct Case {
    FidMsg fid;
    const char* text;
  } cases[] = {
      {FidMsg(), "0.0.0"},
      {Fid(2049, 16, 2), "2049.16.2"},
      {Fid(4294967295u, 16, 2), "4294967295.16.2"},
      {Fid(4294967295u, 4294967295u, 4294967295u), "4294967295.4294967295.4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.fid), c.text);
  }
  // The longest text fits the documented buffer exactly.
  char buf[kMaxFidTextLen + 1];
  EXPECT_EQ(FormatFid(4294967295u, 4294967295u, 4294967295u, buf), kMaxFidTextLen);
  // snprintf reports the full length even when it cuts the text, so strlen is what shows that all
  // 32 characters were stored.
  EXPECT_EQ(strlen(buf), kMaxFidTextLen);
}

TEST(FidText, ParsesOnlyThreeInRangeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t cid, cinum, uniq;
  } cases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"0.0.0", true, 0, 0, 0},
      {"4294967295.4294967295.4294967295", true, 4294967295u, 4294967295u, 4294967295u},
      {"007.08.9", true, 7, 8, 9},
      {"4294967296.1.1", false, 0, 0, 0},
      {"1.99999999999999999999.1", false, 0, 0, 0},
      {"-1.2.3", false, 0, 0, 0},
      {"+1.2.3", false, 0, 0, 0},
      {"1.2", false, 0, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},
      {"1.2.3 ", false, 0, 0, 0},
      {" 1.2.3", false, 0, 0, 0},
      {"1..3", false, 0, 0, 0},
      {"1.2.", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"a.b.c", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from 9.9.9 so that a row such as "1.2.", whose first two numbers parse, would reveal
    // an early write.
    FidMsg f = Fid(9, 9, 9);
    EXPECT_EQ(ParseFid(std::string(c.text), &f), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.cid(), c.cid);
      EXPECT_EQ(f.cinum(), c.cinum);
      EXPECT_EQ(f.uniq(), c.uniq);
    } else {
      EXPECT_EQ(Text(f), "9.9.9") << "changed on failure";
    }
  }
  // An embedded zero byte ends nothing early: the length decides.
  FidMsg f;
  EXPECT_FALSE(ParseFid(std::string("1.2.3\0", 6), &f));
}

TEST(FidText, RoundTripsThroughTheFidPath) {
  FidMsg f;
  EXPECT_TRUE(ParseFidPath("/.vorn::fid::4294967295.16.2", &f));
  EXPECT_EQ(Text(f), "4294967295.16.2");
  EXPECT_EQ(std::string(kFidPathPrefix) + Text(f), "/.vorn::fid::4294967295.16.2");

  EXPECT_FALSE(ParseFidPath("/.vorn::fid::junk", &f));
  EXPECT_FALSE(ParseFidPath("/.vorn::fid::1.2.3/x", &f));
  EXPECT_FALSE(ParseFidPath("/.vorn::fid:1.2.3", &f));
  EXPECT_FALSE(ParseFidPath("/a/.vorn::fid::1.2.3", &f));
  // The first parse must survive four rejected paths, including the one where three valid numbers
  // are read before "/x" is refused.
  EXPECT_EQ(Text(f), "4294967295.16.2") << "changed on failure";
}

TEST(FidText, WellKnownFids) {
  FidMsg root;
  SetVolumeRootFid(2049, &root);
  EXPECT_EQ(Text(root), "2049.16.2");

  FidMsg own = Fid(kOwnContainerCid, 5, 6);
  // The marker cid gives way to 77 while 5 and 6 are carried over; the ordinary cid 3 below
  // ignores the 77.
  EXPECT_EQ(Text(ResolveRelativeFid(own, 77)), "77.5.6");
  EXPECT_EQ(Text(ResolveRelativeFid(Fid(3, 5, 6), 77)), "3.5.6");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
