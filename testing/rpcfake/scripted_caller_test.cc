/*
 * Checks the scripted caller through its public Call, with the queue filled first and the logs
 * read back afterwards. The cases cover the order of answers, calls that do not match, delivery of
 * bulk data, arguments refused early, and several threads sharing one queue. Bindings are made-up
 * pointers that are only compared. Each test builds its own caller, and the table-driven ones
 * build a fresh one per row, so no script or log carries over.
 */
#include "testing/rpcfake/scripted_caller.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fs/common/errors.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcheader.pb.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace rpcfake {
namespace {

using fs::RpcHeader;
using fs::testing::TestMessage;

// Bindings are only identities to the scripted caller; it never touches
// them.
fs::RpcBinding* const kServerA = reinterpret_cast<fs::RpcBinding*>(0x1000);
fs::RpcBinding* const kServerB = reinterpret_cast<fs::RpcBinding*>(0x2000);

// Gives the bytes that DoCall records for the same message, so requests can be compared as
// strings. Being partial, it also encodes a header that lacks required fields.
std::string Wire(const RpcHeader& m) {
  std::string s;
  m.SerializePartialToString(&s);
  return s;
}

TEST(ScriptedRpcCaller, AnswersInOrderAndRecordsWhatWasSent) {
  ScriptedRpcCaller fake;
  fake.ExpectReply(28, 11, TestMessage(0, "first"));
  // Same program and procedure as the entry before it: only the place in the queue decides which
  // outcome a call gets.
  fake.ExpectFailure(28, 11, fs::ErrRpcTimedOut);
  fake.ExpectReply(2345, 4, TestMessage(0, "third"), "bulk-out");
  EXPECT_EQ(fake.Pending(), 3u);

  RpcHeader resp;
  std::string a = "abc", b = "defg";
  // Two vectors of 3 and 4 bytes, to show that the log joins them into one 7-byte string.
  struct iovec in[2] = {{&a[0], a.size()}, {&b[0], b.size()}};
  fs::RpcBulk withIn;
  withIn.inCount = 2;
  withIn.in = in;
  ASSERT_EQ(fake.Call(kServerA, 28, 11, TestMessage(0, "req1"), &resp, withIn), 0);
  EXPECT_EQ(resp.aux_text(), "first");

  // A failed call leaves the response as it was.
  EXPECT_EQ(fake.Call(kServerB, 28, 11, TestMessage(0, "req2"), &resp), fs::ErrRpcTimedOut);
  EXPECT_EQ(resp.aux_text(), "first");

  char room[16];
  struct iovec out = {room, sizeof(room)};
  fs::RpcBulk withOut;
  withOut.outCount = 1;
  withOut.out = &out;
  ASSERT_EQ(fake.Call(kServerA, 2345, 4, TestMessage(0, "req3"), &resp, withOut), 0);
  EXPECT_EQ(resp.aux_text(), "third");
  // The call cut iov_len from 16 to the 8 bytes that came, so it serves as the length of the
  // result.
  EXPECT_EQ(std::string(room, out.iov_len), "bulk-out");
  EXPECT_EQ(fake.Pending(), 0u);
  EXPECT_TRUE(fake.Mismatches().empty());

  std::vector<SentCall> sent = fake.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].binding, kServerA);
  EXPECT_EQ(sent[0].request, Wire(TestMessage(0, "req1")));
  EXPECT_EQ(sent[0].bulk, "abcdefg");
  EXPECT_EQ(sent[1].binding, kServerB);
  EXPECT_EQ(sent[1].request, Wire(TestMessage(0, "req2")));
  EXPECT_EQ(sent[2].prog, 2345);
  EXPECT_EQ(sent[2].proc, 4);
  EXPECT_EQ(sent[2].bulk, "");
}

TEST(ScriptedRpcCaller, CallsThatDoNotMatchTheScriptFailAndAreReported) {
  struct Case {
    const char* name;
    bool queue;  // whether 28.21 is queued
    uint16_t prog, proc;
  } cases[] = {
      {"nothing queued", false, 28, 21},
      {"another program", true, 35, 21},
      {"another procedure", true, 28, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRpcCaller fake;
    // Without this entry the queue is empty, which takes the "none expected" branch; with it, the
    // head differs in program or in procedure.
    if (c.queue) fake.ExpectReply(28, 21, TestMessage(0, "x"));
    RpcHeader resp;
    EXPECT_EQ(fake.Call(kServerA, c.prog, c.proc, TestMessage(0, "q"), &resp),
              ScriptedRpcCaller::kUnexpectedCall);
    EXPECT_EQ(fake.Mismatches().size(), 1u);
    EXPECT_EQ(fake.Sent().size(), 1u);
    // The expected call is still there for the right one.
    EXPECT_EQ(fake.Pending(), c.queue ? 1u : 0u);
    if (c.queue) {
      // The right call succeeds after the refused one, since a mismatch does not use up the entry.
      EXPECT_EQ(fake.Call(kServerA, 28, 21, TestMessage(0, "q"), &resp), 0);
    }
  }
}

// State of one receive callback. The buffer and the vector live here because DoCall copies through
// them after the callback has returned.
struct Getdata {
  int calls = 0;
  int asked = 0;
  std::vector<char> buf;
  struct iovec iov = {};
};

// Redirects the copy by changing the count and pointer that DoCall passes in; the caller's own
// RpcBulk keeps its values.
void ReplaceVectors(void* arg, int remaining, int* count, struct iovec** iov) {
  Getdata* g = static_cast<Getdata*>(arg);
  g->calls++;
  g->asked = remaining;
  // Ten bytes more than asked for, so that the cut is visible: for 10 bytes of data the vector
  // starts at 20 and must end at 10.
  g->buf.assign(remaining + 10, 'z');
  g->iov = {g->buf.data(), g->buf.size()};
  *count = 1;
  *iov = &g->iov;
}

TEST(ScriptedRpcCaller, RepliesTakeTheTransportsRoad) {
  RpcHeader incomplete;  // lacks every required field
  incomplete.set_aux_text("partial");
  // Each row is one reply and the way it must arrive. Rows with a callback but wantCalls 0 show
  // that an empty bulk or an unparsable message ends the call before the callback.
  struct Case {
    const char* name;
    std::string message;
    std::string bulk;
    size_t room;    // bytes of the caller's own vectors (two halves)
    bool callback;  // a receive callback that replaces the vectors
    int want;
    int wantCalls;       // receive-callback calls
    std::string wantIn;  // bytes the caller finds (own vectors or callback's)
  } cases[] = {
      {"no bulk data: no callback", Wire(TestMessage(0, "m")), "", 8, true, 0, 0, ""},
      {"bulk data over two vectors", Wire(TestMessage(0, "m")), "0123456789", 12, false, 0, 0,
       "0123456789"},
      {"the callback's vectors take the data", Wire(TestMessage(0, "m")), "0123456789", 0, true, 0,
       1, "0123456789"},
      {"more bulk data than room", Wire(TestMessage(0, "m")), "0123456789", 8, false,
       fs::ErrReplyTooBig, 0, ""},
      {"garbage does not parse", "\xff\xff\xff", "0123", 8, true, fs::ErrBadReply, 0, ""},
      {"missing required fields", Wire(incomplete), "0123", 8, true, fs::ErrBadReply, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRpcCaller fake;
    ScriptedReply r;
    r.prog = 35;
    r.proc = 2;
    r.message = c.message;
    r.bulk = c.bulk;
    fake.Expect(r);
    std::vector<char> own(c.room, '.');
    // Room is split in halves, the second taking the odd byte if there is one. A room of 12 gives
    // 6 and 6, so 10 bytes must cross from one vector into the other.
    struct iovec out[2] = {{own.data(), c.room / 2},
                           {own.data() + c.room / 2, c.room - c.room / 2}};
    Getdata g;
    fs::RpcBulk bulk;
    // With no room the caller offers no vectors at all, and the data can land only where the
    // callback points.
    bulk.outCount = c.room > 0 ? 2 : 0;
    bulk.out = c.room > 0 ? out : nullptr;
    if (c.callback) {
      bulk.getdata = &ReplaceVectors;
      bulk.getdataArg = &g;
    }
    RpcHeader resp;
    ASSERT_EQ(fake.Call(kServerA, 35, 2, TestMessage(0, "q"), &resp, bulk), c.want);
    // Checked ahead of the early continue, so failing rows also prove how often the callback ran.
    EXPECT_EQ(g.calls, c.wantCalls);
    if (c.want != 0) continue;
    EXPECT_EQ(resp.aux_text(), "m");
    std::string got;
    if (g.calls > 0) {
      EXPECT_EQ(g.asked, static_cast<int>(c.bulk.size()));
      EXPECT_EQ(g.iov.iov_len, c.bulk.size());  // cut to what came
      got.assign(g.buf.data(), g.iov.iov_len);
    } else if (!c.bulk.empty()) {
      // The lengths are read from the vectors as the call left them, 6 and 4 for the 10-byte row;
      // an uncut second vector would add filler dots.
      got.assign(static_cast<char*>(out[0].iov_base), out[0].iov_len);
      got.append(static_cast<char*>(out[1].iov_base), out[1].iov_len);
    }
    EXPECT_EQ(got, c.wantIn);
  }
}

// DoCall logs a call before it looks at the script, so an empty Sent() shows that these calls were
// turned away before reaching it.
TEST(ScriptedRpcCaller, BadArgumentsFailBeforeTheScript) {
  ScriptedRpcCaller fake;
  fake.ExpectReply(28, 1, TestMessage(0, "x"));
  RpcHeader resp;
  fs::RpcBulk negative;
  negative.inCount = -1;
  fs::RpcBulk missing;
  // Announces one output vector while out is left unset.
  missing.outCount = 1;
  EXPECT_EQ(fake.Call(nullptr, 28, 1, TestMessage(0, "q"), &resp), fs::ErrInvalid);
  EXPECT_EQ(fake.Call(kServerA, 28, 1, TestMessage(0, "q"), nullptr), fs::ErrInvalid);
  EXPECT_EQ(fake.Call(kServerA, 28, 1, TestMessage(0, "q"), &resp, negative), fs::ErrInvalid);
  EXPECT_EQ(fake.Call(kServerA, 28, 1, TestMessage(0, "q"), &resp, missing), fs::ErrInvalid);
  EXPECT_TRUE(fake.Sent().empty());
  EXPECT_EQ(fake.Pending(), 1u);
}

TEST(ScriptedRpcCaller, ThreadsTakeTheQueueInTurn) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  ScriptedRpcCaller fake;
  for (int i = 0; i < kThreads * kCalls; i++) {
    // Each reply carries its own number, 0 to 199, so that one handed out twice or lost can be
    // named later.
    fake.ExpectReply(28, 23, TestMessage(0, std::to_string(i)));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed here.
  std::vector<std::vector<std::string>> seen(kThreads);
  for (int t = 0; t < kThreads; t++) {
    // The index t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        RpcHeader resp;
        // A failed call adds nothing, which leaves a gap that the final check over taken reports.
        if (fake.Call(kServerA, 28, 23, TestMessage(0, "w"), &resp) == 0) {
          seen[t].push_back(resp.aux_text());
        }
      }
    });
  }
  // Joining first makes it safe to read seen without a lock.
  for (auto& t : threads) t.join();
  // Every canned reply went to exactly one call.
  std::vector<bool> taken(kThreads * kCalls, false);
  for (const auto& s : seen) {
    for (const std::string& text : s) {
      int i = std::stoi(text);
      // Catches a reply given to two calls; the loop over taken below catches one that reached
      // none.
      EXPECT_FALSE(taken[i]) << i;
      taken[i] = true;
    }
  }
  for (bool b : taken) EXPECT_TRUE(b);
  EXPECT_EQ(fake.Pending(), 0u);
  EXPECT_EQ(fake.Sent().size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace rpcfake
}  // namespace vorn
