// The natives that close a file or a client with an allocation below them
// failing: either nothing is closed and another close finishes the work,
// or the close finishes; no bytes or handles are lost either way. A binary
// of its own: the allocation seam replaces operator new for every test
// linked with it.
#include <jni.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/fid.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/testutil/failing_new.h"
#include "testing/testutil/fresh_process.h"

// The natives as Java calls them; neither needs a JNIEnv but for an
// exception to throw, which a null one leaves unthrown.
extern "C" {
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_closeFile(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_CloseClient(JNIEnv*, jobject, jlong);
}

namespace vorn {
namespace fs {
namespace jni {
namespace {

// Far more than either close makes: the loops end when the armed
// allocation is no longer reached.
constexpr long kMaxAllocations = 2000;
constexpr size_t kFileBytes = 300;

jint CloseFile(jlong client, jlong file) {
  return Java_com_vorn_fs_jni_VornClient_closeFile(nullptr, nullptr, client, file);
}
void CloseClient(jlong client) {
  Java_com_vorn_fs_jni_VornClient_CloseClient(nullptr, nullptr, client);
}

class CloseBoundaryTest : public jnitest::ClusterSuite {
 protected:
  // A new file with kFileBytes buffered, open through a new handle of the
  // client's handle h.
  static jlong OpenWritten(VrnClient* c, jlong h, const std::string& name, Inode** inode,
                           FidMsg* fid) {
    const std::string unique = name + std::to_string(getpid()) + "_" + std::to_string(++files_);
    ClientCall call(h);
    Inode* f = CreateInRoot(c, unique);
    if (f == nullptr) return 0;
    std::string d(kFileBytes, 'x');
    struct iovec v = {&d[0], d.size()};
    EXPECT_EQ(c->Write(f, 0, static_cast<int32_t>(d.size()), 1, &v), static_cast<int>(kFileBytes));
    *fid = f->primaryFid();
    if (inode != nullptr) *inode = f;
    const jlong fh = RegisterOpenFile(call, f);
    EXPECT_NE(fh, 0);
    return fh;
  }

  // The size the file server has of a file, asked by another client.
  static uint64_t ServerSize(VrnClient* probe, const FidMsg& fid) {
    GetattrRequest req;
    *req.mutable_fid() = fid;
    GetattrResponse resp;
    if (probe->CallFileServer(kFileServerProg, GetattrProc, fid, false, req, &resp) != 0) {
      return ~uint64_t{0};
    }
    return resp.attr().filesize();
  }

  inline static int files_ = 0;
};

// A failed allocation anywhere in closeFile either leaves the handle open
// (the inode still referenced by it) for a close that writes the file, or
// the close ends: the file written, or the write failing with ENOMEM (an
// allocation of its flush), which the close returns. Never a handle gone
// with its reference kept and its bytes not tried.
TEST_F(CloseBoundaryTest, AFileCloseThatCannotAllocateLeavesTheFileForAnotherClose) {
  VrnClient* c = NewClient();
  VrnClient* probe = NewClient();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(probe, nullptr);
  const jlong h = RegisterClient(c);
  bool reached = true;
  for (long n = 1; reached && n < kMaxAllocations && !HasFailure(); ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Inode* f = nullptr;
    FidMsg fid;
    const jlong fh = OpenWritten(c, h, "closefile", &f, &fid);
    ASSERT_NE(fh, 0);
    const uint32_t refs = f->refs();
    jint rc = 0;
    reached = testutil::WithAllocationFailing(n, [&] { rc = CloseFile(h, fh); });
    bool writeFailed = false;
    if (rc != 0) {
      EXPECT_EQ(rc, -ErrNoMemory);
      writeFailed = f->writeError() != 0;
      if (!writeFailed) {
        EXPECT_EQ(f->refs(), refs) << "the open is still the handle's";
        rc = CloseFile(h, fh);
        EXPECT_EQ(rc, 0);
      }
    }
    EXPECT_EQ(f->refs(), refs - 1) << "the open was given back";
    EXPECT_EQ(CloseFile(h, fh), -ErrInvalid) << "closed once";
    if (!writeFailed) {
      EXPECT_EQ(ServerSize(probe, fid), kFileBytes);
    }
  }
  EXPECT_FALSE(reached) << "the close makes more allocations than the loop tries";
  CloseClient(h);
  DestroyVrnClient(probe);
}

// A failed allocation anywhere in CloseClient, the client's destruction at
// its end included: either the client is whole (its handle and its files'
// handles open) for another close, or every file is written and closed.
// Each time a client with two files open. In a process of its own, as the
// first close of a process makes allocations later ones do not, and a
// destructor that throws ends the process.
TEST_F(CloseBoundaryTest, AClientCloseThatCannotAllocateClosesNothingOrEverything) {
  testutil::InFreshProcess([&] {
    VrnClient* probe = NewClient();
    ASSERT_NE(probe, nullptr);
    bool reached = true;
    for (long n = 1; reached && n < kMaxAllocations && !HasFailure(); ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      VrnClient* c = NewClient();
      ASSERT_NE(c, nullptr);
      const jlong h = RegisterClient(c);
      const size_t before = OpenFileHandles();
      std::vector<FidMsg> fids(2);
      for (FidMsg& fid : fids) ASSERT_NE(OpenWritten(c, h, "closeclient", nullptr, &fid), 0);
      reached = testutil::WithAllocationFailing(n, [&] { CloseClient(h); });
      if (ClientCall(h).get() != nullptr) {
        EXPECT_EQ(OpenFileHandles(), before + fids.size()) << "nothing was closed";
        CloseClient(h);
      }
      EXPECT_EQ(ClientCall(h).get(), nullptr);
      EXPECT_EQ(OpenFileHandles(), before);
      for (const FidMsg& fid : fids) EXPECT_EQ(ServerSize(probe, fid), kFileBytes);
    }
    EXPECT_FALSE(reached) << "the close makes more allocations than the loop tries";
    DestroyVrnClient(probe);
    // The child's own cluster: its suite's tear-down does not run here.
    EXPECT_EQ(mc_->Stop(), 0);
  });
}

// A client destroyed with bytes still buffered writes them out as it goes,
// and a failed allocation there loses those bytes (traced) but never ends
// the process: no destructor throws. In a process of its own, as a throw
// from a destructor ends the process.
TEST_F(CloseBoundaryTest, AClientDestroyedWithBufferedBytesNeverThrows) {
  testutil::InFreshProcess([&] {
    bool reached = true;
    for (long n = 1; reached && n < kMaxAllocations && !HasFailure(); ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      VrnClient* c = NewClient();
      ASSERT_NE(c, nullptr);
      const jlong h = RegisterClient(c);
      FidMsg fid;
      Inode* f = nullptr;
      ASSERT_NE(OpenWritten(c, h, "destroyed", &f, &fid), 0);
      // The client is the test's again, and so is the open: let go of
      // without its flush, its bytes stay buffered for the destructor.
      ASSERT_EQ(TakeClient(h), c);
      c->inodeTable()->Release(f);
      reached = testutil::WithAllocationFailing(n, [&] { DestroyVrnClient(c); });
    }
    EXPECT_FALSE(reached) << "the destruction makes more allocations than the loop tries";
    EXPECT_EQ(mc_->Stop(), 0);
  });
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
