#include "fs/rpc/lookgate.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace fs {
namespace {

// Turns as text: 'h' found work within the look, 'm' did not. Returns
// whether the gate was open before each turn, as text of '1' and '0'.
std::string Turns(LookGate* g, const std::string& turns) {
  std::string open;
  for (char t : turns) {
    open += g->Open() ? '1' : '0';
    g->Count(t == 'h');
  }
  return open;
}

TEST(LookGate, FollowsTheShareOfTurnsThatFoundWork) {
  const std::string backToBack(64, 'h');
  std::string pauses;  // a reply found, then nothing until the next request
  for (int i = 0; i < 32; i++) pauses += "hm";
  struct {
    const char* what;
    int floor;
    std::string turns;
    std::string openTail;  // whether open before each of the last turns
  } cases[] = {
      {"back-to-back calls keep looking", 75, backToBack, std::string(8, '1')},
      {"calls with pauses stop looking", 75, pauses, std::string(8, '0')},
      {"a lower floor keeps looking for them", 40, pauses, std::string(8, '1')},
      {"floor 0 always looks", 0, std::string(64, 'm'), std::string(8, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LookGate g;
    g.SetFloorPercent(c.floor);
    std::string open = Turns(&g, c.turns);
    EXPECT_EQ(open.substr(open.size() - c.openTail.size()), c.openTail);
  }
}

TEST(LookGate, ClosesAfterAFewEmptyLooksAndReopensOnceWorkFollowsClosely) {
  LookGate g;  // the default floor
  EXPECT_TRUE(g.Open());
  // A burst ends: a few empty looks, then the loop sleeps at once.
  EXPECT_EQ(Turns(&g, "mmmmm"), "11100");
  EXPECT_FALSE(g.Open());
  // Messages follow closely again (seen while sleeping): looks come back
  // within a few turns, and stay.
  EXPECT_EQ(Turns(&g, std::string(12, 'h')).back(), '1');
  EXPECT_TRUE(g.Open());
}

// Turns that all find work bring the share to the whole, turns that find
// none bring it to nothing: every floor, 98 % and 100 % included, closes
// once work stops coming and opens again once it follows closely.
TEST(LookGate, TheShareReachesEitherEnd) {
  for (int floor : {1, 50, 75, 98, 99, 100}) {
    SCOPED_TRACE(floor);
    LookGate g;
    g.SetFloorPercent(floor);
    Turns(&g, std::string(64, 'm'));
    EXPECT_FALSE(g.Open());
    Turns(&g, std::string(64, 'h'));
    EXPECT_TRUE(g.Open());
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
