// A table put with an allocation below it failing. A binary of its own: the
// allocation seam replaces operator new for every test linked with it,
// which would cost the others the sanitizer's checks of new and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/common/errors.h"
#include "fs/common/port/time.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/failing_new.h"

namespace vorn {
namespace fs {
namespace {

constexpr long kMaxAllocations = 100000;
constexpr int64_t kWaitBoundMs = 60000;

class TableBoundaryTest : public tablecluster::TableFixture {
 protected:
  CellRow* Row(const std::string& key, const std::string& value) const {
    CellFamily f;
    f.id = family_;
    f.cells.push_back(Cell{"q", 100, value});
    return new CellRow(key, {f});
  }

  // The table as the service holds it: key -> value of column q.
  std::map<std::string, std::string> Dump() {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table_->get()->primaryFid();
    minicluster::TableDumpReply reply;
    EXPECT_EQ(mc_->Control(tablecluster::kServer).Call(minicluster::TableDumpProc, req, &reply), 0);
    std::map<std::string, std::string> out;
    for (const auto& row : reply.rows())
      if (row.cells_size() == 1) out[row.key()] = row.cells(0).value();
    return out;
  }
};

// The first put of a new thread, where the put path's per-thread state is
// made and the range's buffer opened, with each of its allocations failing
// in turn (a new thread each): the put is done or refused, with nothing
// left locked or half-made, and the thread's next put is done. Every row a
// put took arrives.
TEST_F(TableBoundaryTest, ANewThreadsFirstPutWhoseAllocationFailsLeavesTheTableUsable) {
  std::map<std::string, std::string> want;
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    const std::string key = "k" + std::to_string(n);
    CellRow* first = Row(key + "a", "1");
    CellRow* second = Row(key + "b", "2");
    const uint64_t firstSize = first->EncodedSize();
    const uint64_t secondSize = second->EncodedSize();
    bool reached = false;
    int firstRc = -1;
    int secondRc = -1;
    std::atomic<bool> done{false};
    std::thread t([&] {
      reached = testutil::WithAllocationFailing(n, [&] {
        try {
          firstRc = PutRow(table_->get(), client_, first, firstSize, nullptr, nullptr);
        } catch (const std::bad_alloc&) {
        }
      });
      secondRc = PutRow(table_->get(), client_, second, secondSize, nullptr, nullptr);
      done = true;
    });
    const int64_t until = port::NowMs() + kWaitBoundMs;
    while (!done && port::NowMs() < until) port::SleepMicros(1000);
    if (!done) {
      std::fprintf(stderr, "allocation %ld: the puts hung\n", n);
      std::_Exit(2);  // the thread cannot be joined
    }
    t.join();
    if (firstRc == 0) want[key + "a"] = "1";
    ASSERT_EQ(secondRc, 0) << "allocation " << n;
    want[key + "b"] = "2";
    // Sent: the next thread's first put makes a buffer of its own.
    ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the put allocates nothing through the seam";
  std::printf("a new thread's first put: %ld allocations failed in turn\n", n - 1);
  EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  EXPECT_EQ(Dump(), want);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
