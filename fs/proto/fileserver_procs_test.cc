#include "fs/proto/fileserver_procs.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

TEST(FileServerProcs, SameHostMark) {
  static_assert(SplitProcedureArg(22 | 0x8000).proc == 22, "");
  EXPECT_TRUE(SplitProcedureArg(22 | 0x8000).sameHost);
  EXPECT_EQ(SplitProcedureArg(22).proc, 22);
  EXPECT_FALSE(SplitProcedureArg(22).sameHost);
  EXPECT_EQ(MarkSameHost(123), 0x8000 + 123);
  EXPECT_EQ(SplitProcedureArg(MarkSameHost(123)).proc, 123);
  EXPECT_EQ(SplitProcedureArg(0xFFFF).proc, 0x7FFF);
}

TEST(FileServerProcs, PlainForms) {
  struct {
    uint16_t proc, plain;
    bool newer;
  } cases[] = {{122, 22, true}, {123, 23, true},   {124, 12, true},   {125, 2, true},
               {22, 22, false}, {121, 121, false}, {126, 126, false}, {2, 2, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PlainProcedure(c.proc), c.plain) << c.proc;
    EXPECT_EQ(IsNewerProcedure(c.proc), c.newer) << c.proc;
  }
}

TEST(NewerProcPreference, StartsWithTheNewerProcedures) {
  NewerProcPreference p;
  EXPECT_EQ(p.ReadProc(), 122);
  EXPECT_EQ(p.WriteProc(0), 123);
  EXPECT_EQ(p.WriteProc(1), 123);
  EXPECT_EQ(p.MkdirProc(), 124);
  EXPECT_EQ(p.SetattrProc(), 125);
  p.CountDataCall();  // counting while on changes nothing
  EXPECT_TRUE(p.DataEnabled());
}

TEST(NewerProcPreference, RejectSwitchesOnlyItsPairOff) {
  NewerProcPreference p;
  EXPECT_FALSE(p.OnRejected(22));
  EXPECT_FALSE(p.OnRejected(126));
  EXPECT_TRUE(p.DataEnabled());
  EXPECT_TRUE(p.NamespaceEnabled());

  EXPECT_TRUE(p.OnRejected(MarkSameHost(123)));  // a local write was rejected
  EXPECT_FALSE(p.DataEnabled());
  EXPECT_TRUE(p.NamespaceEnabled());
  EXPECT_EQ(p.ReadProc(), 22);
  EXPECT_EQ(p.WriteProc(0), 23);
  EXPECT_EQ(p.WriteProc(1), 23);
  // Types a plain server cannot decode still need the newer procedure.
  EXPECT_EQ(p.WriteProc(2), 123);
  EXPECT_EQ(p.WriteProc(3), 123);
  EXPECT_EQ(p.MkdirProc(), 124);

  EXPECT_TRUE(p.OnRejected(125));
  EXPECT_FALSE(p.NamespaceEnabled());
  EXPECT_EQ(p.MkdirProc(), 12);
  EXPECT_EQ(p.SetattrProc(), 2);
}

TEST(NewerProcPreference, DataPairReturnsAfterTheCount) {
  // The count is part of the protocol with servers, so it is written out
  // here rather than taken from the code under test.
  constexpr uint32_t kCallsWhileOff = 8192;
  EXPECT_EQ(NewerProcPreference::kDataRetryCalls, kCallsWhileOff);
  NewerProcPreference p;
  p.OnRejected(122);
  p.OnRejected(124);
  for (uint32_t i = 0; i < kCallsWhileOff; ++i) {
    p.CountDataCall();
    ASSERT_FALSE(p.DataEnabled()) << "call " << i + 1;
  }
  p.CountDataCall();  // the 8193rd call tries the newer procedure again
  EXPECT_TRUE(p.DataEnabled());
  EXPECT_EQ(p.ReadProc(), 122);
  EXPECT_FALSE(p.NamespaceEnabled());  // the namespace pair never comes back

  // A second reject starts the count over.
  p.OnRejected(123);
  for (uint32_t i = 0; i < kCallsWhileOff; ++i) p.CountDataCall();
  EXPECT_FALSE(p.DataEnabled());
  p.CountDataCall();
  EXPECT_TRUE(p.DataEnabled());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
