// Drives the order of a call and a change: a mini cluster server keeps one
// call (before serving it, or its reply after) while the test changes what
// the call is about. Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_HELD_CALL_H_
#define VORN_TESTING_TESTUTIL_HELD_CALL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "testing/minicluster/minicluster.h"
#include "testing/testutil/eventually.h"

namespace vorn {
namespace fs {
namespace testutil {

// Runs `call` on a thread of its own while `server` keeps its first call of
// program:proc (kHold: unserved, kHoldReply: served); once it waits there,
// runs `change`, then lets it go and clears the server's faults.
inline void WithCallHeld(minicluster::MiniCluster* mc, int server, uint32_t program,
                         uint32_t proc, minicluster::FaultAction how,
                         const std::function<void()>& call, const std::function<void()>& change) {
  ASSERT_EQ(mc->AddFault(server, program, proc, how), 0);
  std::thread t(call);
  const bool held = Eventually([&] { return mc->HeldCalls(server) == 1; });
  EXPECT_TRUE(held);
  if (held) change();
  EXPECT_GE(mc->HeldCalls(server, true), 0);
  t.join();
  EXPECT_EQ(mc->ClearFaults(server), 0);
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_HELD_CALL_H_
