/*
 * Pins down the numbers and texts that the call helpers must give: error texts, time-outs,
 * back-off lengths and the sorting of RPC results. Each test walks a table or a list of tries and
 * compares every result with a literal. The time-out and the recorded sleeps are shared state, so
 * the tests set, clear or restore them between steps.
 */
#include "fs/client/fileclient/cc/core/calldiscipline.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {
namespace {

TEST(ErrorStringTest, OwnTextsIgnoreTheSignAndTheRestComeFromTheErrnoTable) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {116, "Stale File handle"},
      {-116, "Stale File handle"},
      {136, "Path has symlinks to another cluster"},
      {135, "No server known for the container"},
      {-135, "No server known for the container"},
      {139, "No server known for the container"},
      {20020, "No ticket to communicate with the server"},
      {-20021, "Invalid ticket used to communicate with the server"},
      {2, "No such file or directory"},
      {11, "Try again"},
      {34, "Math result not representable"},
      {40, "Too many symbolic links encountered"},
      {108, "Cannot send after transport endpoint shutdown"},
      {119, "No XENIX semaphores available"},
      {126, "Required key not available"},
      {138, "Unknown error"},
      {140, "Unknown error"},
      {-99999, "Unknown error"},
  };
  // Compares contents through std::string, not pointers, and prints the code so that a failing row
  // can be told.
  for (const Case& c : cases) EXPECT_EQ(std::string(ErrorString(c.code)), c.text) << c.code;
}

TEST(SetRpcTimeoutTest, TotalsBecomePerTryTimeOutsWithinTheirRange) {
  const int before = g_RpcTryTimeout.load();
  struct Case {
    int secs;
    int ret;
    int err;     // errno after a refusal (0: untouched)
    int perTry;  // per-try time-out afterwards
  } cases[] = {
      {29, -1, EINVAL, 77}, {0, -1, EINVAL, 77}, {30, 0, 0, 9},
      {300, 0, 0, 99},      {904, 0, 0, 300},    {905, -1, 0, 300},
  };
  // Accepted rows fit secs / 3 - 1 in integer division: 30 gives 9, 300 gives 99, 904 gives 300.
  // Row order matters, since the refused 905 expects the 300 left by the row before it.
  for (const Case& c : cases) {
    // Seeds 77, so a refusal that still wrote a time-out would show.
    if (c.perTry == 77) {
      ASSERT_TRUE(SetRpcTryTimeout(77));
    }
    errno = 0;
    EXPECT_EQ(SetRpcTimeout(c.secs), c.ret) << c.secs;
    EXPECT_EQ(errno, c.err) << c.secs;
    EXPECT_EQ(g_RpcTryTimeout.load(), c.perTry) << c.secs;
  }
  // The time-out is global to the process, so later tests need the old value back.
  ASSERT_TRUE(SetRpcTryTimeout(before));
}

TEST(BackoffTest, SchedulesOfSoftAndHardMounts) {
  cctest::TimeSeams seams;
  for (int t = 1; t <= 12; ++t) NodeFailureBackoff(t, true);
  EXPECT_EQ(cctest::TimeSeams::Sleeps(),
            (std::vector<uint64_t>{15000, 5000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
                                   3000, 3000}));
  cctest::TimeSeams::Clear();
  // A hard mount waits 1000 per try, capped at try 90: 89 gives 89000, while 91 and 500 both give
  // 90000.
  for (int t : {1, 2, 89, 90, 91, 500}) CldbBackoff(t, true);
  EXPECT_EQ(cctest::TimeSeams::Sleeps(),
            (std::vector<uint64_t>{1000, 2000, 89000, 90000, 90000, 90000}));
  cctest::TimeSeams::Clear();
  // On a soft mount the try number has no effect.
  NodeFailureBackoff(1, false);
  NodeFailureBackoff(7, false);
  CldbBackoff(50, false);
  EXPECT_EQ(cctest::TimeSeams::Sleeps(), (std::vector<uint64_t>{1000, 1000, 1000}));
}

TEST(ConnectionLossTest, PeerCloseAndResetCountAsLostConnections) {
  EXPECT_TRUE(IsConnectionLoss(108));
  EXPECT_TRUE(IsConnectionLoss(101));
  EXPECT_TRUE(IsConnectionLoss(1));    // the receive path's orderly close
  EXPECT_TRUE(IsConnectionLoss(104));  // a reset
  EXPECT_TRUE(IsConnectionLoss(111));  // a refused connect
  EXPECT_FALSE(IsConnectionLoss(138));
  EXPECT_FALSE(IsConnectionLoss(40));
  EXPECT_FALSE(IsConnectionLoss(0));
  // Losses fold into two codes, 108 for a closed or reset peer and 101 for a refused connect; 138
  // is no loss and passes through.
  EXPECT_EQ(NormalizeRpcResult(1), 108);
  EXPECT_EQ(NormalizeRpcResult(104), 108);
  EXPECT_EQ(NormalizeRpcResult(111), 101);
  EXPECT_EQ(NormalizeRpcResult(138), 138);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
