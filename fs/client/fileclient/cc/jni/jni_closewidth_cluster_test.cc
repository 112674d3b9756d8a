// A client's close against the mini cluster sends every open file's bytes
// at once, also those its writes already handed to the flusher threads
// (which may all be busy with other files' writes).
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

class ClientCloseWidthTest : public jnitest::ClusterSuite {};

// Each of 16 files gets 100,000 bytes that do not compress: its first
// 64 KiB go to the flushers with the write, the rest stays in its open
// buffer. The server holds every write of those first bytes; the close's
// own threads send what the 8 flushers did not take, so all 16 wait at
// the server together.
TEST_F(ClientCloseWidthTest, ACloseSendsTheBytesWaitingForTheFlushersAtOnce) {
  constexpr int kFiles = 16;
  VrnClient* c = NewClient();
  ASSERT_NE(c, nullptr);
  const jlong h = RegisterClient(c);
  std::string data(100000, '\0');
  uint32_t x = 7;
  for (char& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>((x >> 16) & 0xff);
  }
  for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
    minicluster::FaultSpec hold;
    hold.set_program(FileServer);
    hold.set_procedure(proc);
    hold.set_action(static_cast<uint32_t>(minicluster::FaultAction::kHold));
    hold.set_times(0);
    hold.set_offset(0);
    ASSERT_EQ(mc_->AddFault(1, hold), 0);
  }
  {
    ClientCall call(h);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "width" + std::to_string(getpid()) + "_" + std::to_string(i);
      Inode* f = CreateInRoot(c, name);
      ASSERT_NE(f, nullptr);
      struct iovec v = {&data[0], data.size()};
      ASSERT_EQ(c->Write(f, 0, static_cast<int32_t>(data.size()), 1, &v), 100000);
      ASSERT_NE(RegisterOpenFile(call, f), 0);
    }
  }
  size_t notWritten = 99;
  {
    testutil::JoiningThread closer([&] { CloseClientHandle(h, &notWritten); },
                                   [&] { mc_->HeldCalls(1, true); });
    int held = 0;
    EXPECT_TRUE(testutil::Eventually([&] { return (held = mc_->HeldCalls(1)) == kFiles; })) << held;
    EXPECT_GE(mc_->HeldCalls(1, true), 0);
  }
  EXPECT_EQ(mc_->ClearFaults(1), 0);
  EXPECT_EQ(notWritten, 0u);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
