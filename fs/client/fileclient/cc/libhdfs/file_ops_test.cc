// The parts of the open-file operations that need no cluster: telling live
// records from others.
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vorn {
namespace fs {
namespace {

TEST(FileOpsTest, OnlyLiveRecordsOfTheirOwnHandleAreTaken) {
  hdfsFS mine = reinterpret_cast<hdfsFS>(0x1000);
  hdfsFS other = reinterpret_cast<hdfsFS>(0x2000);
  auto* state = new HdfsFileState;
  hdfsFile file = NewFileRecord(mine, state, kInputStream);
  ASSERT_NE(file, nullptr);
  {
    FileRef ref(mine, file);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref.state(), state);
    EXPECT_EQ(ref.type(), kInputStream);
  }
  EXPECT_TRUE(FileRef(nullptr, file));
  EXPECT_FALSE(FileRef(other, file));
  EXPECT_FALSE(FileRef(mine, nullptr));
  EXPECT_FALSE(FileRef(mine, reinterpret_cast<hdfsFile>(state)));
  EXPECT_EQ(TakeFileRecord(other, file), nullptr);
  EXPECT_EQ(TakeFileRecord(mine, file), state);
  // Closed: neither live nor taken again.
  EXPECT_FALSE(FileRef(mine, file));
  EXPECT_EQ(TakeFileRecord(mine, file), nullptr);
  delete state;
}

// Later opens get memory a closed one had; its handle must still name
// nothing, never the new open.
TEST(FileOpsTest, AClosedHandleNeverNamesALaterOpen) {
  hdfsFS fs = reinterpret_cast<hdfsFS>(0x1000);
  std::vector<hdfsFile> closed;
  for (int i = 0; i < 64; i++) {
    auto* state = new HdfsFileState;
    hdfsFile file = NewFileRecord(fs, state, kOutputStream);
    ASSERT_NE(file, nullptr);
    for (hdfsFile old : closed) {
      ASSERT_NE(file, old);
      EXPECT_FALSE(FileRef(fs, old));
    }
    EXPECT_EQ(TakeFileRecord(fs, file), state);
    delete state;
    closed.push_back(file);
  }
}

// A close while a call holds the handle refuses new calls at once and
// hands the state back only once that call has left.
TEST(FileOpsTest, CloseWaitsForTheCallsInProgress) {
  hdfsFS fs = reinterpret_cast<hdfsFS>(0x1000);
  auto* state = new HdfsFileState;
  hdfsFile file = NewFileRecord(fs, state, kInputStream);
  ASSERT_NE(file, nullptr);
  auto call = std::make_unique<FileRef>(fs, file);
  ASSERT_TRUE(*call);
  std::atomic<HdfsFileState*> taken{nullptr};
  std::thread closer([&] { taken.store(TakeFileRecord(fs, file)); });
  // The close has begun once the handle is refused.
  for (int i = 0; i < 60000 && FileRef(fs, file); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(FileRef(fs, file));
  EXPECT_EQ(taken.load(), nullptr);
  call.reset();
  closer.join();
  EXPECT_EQ(taken.load(), state);
  delete state;
}

}  // namespace
}  // namespace fs
}  // namespace vorn
