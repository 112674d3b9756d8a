// The attempt loop's own decisions against scripted servers: what a hook's
// fresh start, a shared count, a read judged at the master and the
// any-server fallback do to the tries. The discipline's table is vrnclient_test.cc's; the callers' hooks
// are tested with their operations.
#include "fs/client/fileclient/cc/core/attempt.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"

namespace vorn {
namespace fs {
namespace {

using cctest::Info;
using cctest::LookupReply;
using cctest::TimeSeams;

constexpr uint32_t kCid = 5000;
constexpr uint16_t kListed = 6001;
constexpr uint16_t kMaster = 6002;

// The master's answer to one try: a reply's status, or the call's failure.
struct Answer {
  bool fails;
  int code;
};
Answer Status(int s) { return {false, s}; }
Answer Fails(int rc) { return {true, rc}; }

FidMsg FileOfTheContainer() {
  FidMsg fid;
  fid.set_cid(kCid);
  fid.set_cinum(16);
  fid.set_uniq(2);
  return fid;
}

struct Row {
  const char* name;
  bool judgeAsRead;
  int countBefore;  // the shared count when the attempts start
  int freshStarts;  // successes a hook sends back for another try, counting from 0
  std::vector<Answer> answers;
  int result;
  int countAfter;
  std::vector<uint64_t> sleeps;
  int serversAfter;
};

TEST(AttemptTest, CountAndJudgementOfTheTries) {
  const Row rows[] = {
      {"a fresh start gives the full count again",
       false,
       0,
       1,
       {Status(119), Status(119), Status(0), Status(119), Status(119), Status(0)},
       0,
       2,
       {1000, 1000, 1000, 1000},
       2},
      {"a shared count leaves one try",
       false,
       2,
       0,
       {Status(119)},
       ErrTimedOut,
       3,
       {},
       2},
      {"judged as a read at the master: the lost server is dropped, not reported",
       true,
       2,
       0,
       {Fails(ErrRpcTimedOut)},
       ErrRpcTimedOut,
       3,
       {},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TimeSeams seams;
    rpcfake::ScriptedRpcCaller caller;
    VrnClient client("c1", &caller);
    ASSERT_EQ(cctest::ConnectThroughScript(&caller, &client), 0);
    caller.ExpectReply(kCldbProg, 4, LookupReply(Info(kCid, {kListed, kMaster}, 1)));
    for (const Answer& a : row.answers) {
      if (a.fails) {
        caller.ExpectFailure(kFileServerProg, GetattrProc, a.code);
      } else {
        GetattrResponse r;
        r.set_status(a.code);
        caller.ExpectReply(kFileServerProg, GetattrProc, r);
      }
    }
    TimeSeams::Clear();

    const FidMsg fid = FileOfTheContainer();
    GetattrRequest req;
    GetattrResponse resp;
    int count = row.countBefore;
    int fresh = row.freshStarts;
    auto afterJudge = [&fresh](AttemptTry* t) {
      if (t->result != 0 || fresh == 0) return AttemptStep::kJudge;
      --fresh;
      *t->tries = 0;
      return AttemptStep::kRetry;
    };
    AttemptPlan plan = MakeAttemptPlan(kFileServerProg, GetattrProc, fid, true, req, &resp);
    plan.judgeAsRead = row.judgeAsRead;
    plan.tries = &count;
    AttemptHooks hooks;
    hooks.afterJudge = afterJudge;
    EXPECT_EQ(RunAttempts(&client, plan, hooks), row.result);
    EXPECT_EQ(count, row.countAfter);

    EXPECT_EQ(caller.Pending(), 0u);
    EXPECT_TRUE(caller.Mismatches().empty());
    size_t toMaster = 0;
    for (const rpcfake::SentCall& s : caller.Sent()) {
      if (s.prog != kFileServerProg) continue;
      EXPECT_EQ(s.binding->GetIpPort() & 0xffff, kMaster);
      ++toMaster;
    }
    EXPECT_EQ(toMaster, row.answers.size());
    EXPECT_EQ(TimeSeams::Sleeps(), row.sleeps);
    EXPECT_EQ(client.cidCache()->NumServers(kCid), row.serversAfter);
  }
}

// A container whose entry carries the any-server mark and names no master:
// the tries go to its first listed server at once, while one is left; with
// none left nothing is sent and nothing succeeds.
TEST(AttemptTest, AnyServerFallbackNeedsATryLeft) {
  for (bool triesLeft : {true, false}) {
    SCOPED_TRACE(triesLeft ? "a try left" : "no try left");
    TimeSeams seams;
    rpcfake::ScriptedRpcCaller caller;
    VrnClient client("c1", &caller);
    ASSERT_EQ(cctest::ConnectThroughScript(&caller, &client), 0);
    cldb::ContainerInfo info = Info(kCid, {kListed}, -1);
    info.set_int32_3(1);
    caller.ExpectReply(kCldbProg, 4, LookupReply(info));
    // A read's look-up fills the entry; a master's would refuse it.
    int32_t index = 0;
    ASSERT_NE(client.cidCache()->GetBinding(kCid, false, &index), nullptr);
    if (triesLeft) {
      GetattrResponse r;
      r.set_status(0);
      caller.ExpectReply(kFileServerProg, GetattrProc, r);
    }
    TimeSeams::Clear();

    const FidMsg fid = FileOfTheContainer();
    GetattrRequest req;
    GetattrResponse resp;
    int count = triesLeft ? 0 : client.TryLimit();
    AttemptPlan plan = MakeAttemptPlan(kFileServerProg, GetattrProc, fid, true, req, &resp);
    plan.anyServer = true;
    plan.tries = &count;
    EXPECT_EQ(RunAttempts(&client, plan), triesLeft ? 0 : ErrNoServer);

    EXPECT_EQ(caller.Pending(), 0u);
    EXPECT_TRUE(caller.Mismatches().empty());
    std::vector<uint16_t> ports;
    for (const rpcfake::SentCall& s : caller.Sent())
      if (s.prog == kFileServerProg) ports.push_back(s.binding->GetIpPort() & 0xffff);
    EXPECT_EQ(ports, triesLeft ? std::vector<uint16_t>{kListed} : std::vector<uint16_t>{});
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
