// Loading the library builds its globals in a fixed order and starts
// nothing. On this platform the order holds because every global of the
// load-time list is constant-initialised, so all of them exist, in their
// initial state, before the first line of any code runs; the objects that
// cannot be (the ThreadLocal registry) are built on first use. The steps
// and how each is met:
//
//   1-2   g_Dispatch and its 18 queues: constexpr constructors; the
//         thread's queue id and item context are thread_local values.
//   3     g_GTrace: constexpr, one inline buffer, bound later by Init; its
//         destructor, which only sets the stop flag, is the one exit-time
//         step.
//   4     the page pool (g_PagePool): constexpr, empty until configured.
//   5     the write queue records of the client core: built the same way
//         when the write path lands.
//   6     the fid-path prefix: a constant array (fs/proto/fid.h).
//   7-21  the message schemas: protobuf 3.21 constant-initialises the
//         default instances and registers nothing at load; the library
//         start checks the runtime's version once (CheckProtobufRuntime).
//   22-24 the three compressors: constexpr constructors, trivial
//         destructors.
//   25    the ThreadLocal registry: a function-local object made on first
//         use.
//   26-29 the configured identity: constant data; before the Java
//         initialisation configures one, the process acts as its real user.
//
// Besides these, Crypto++ (linked in from its archive) probes the processor
// at load; its calls of signal() reach the library's stand-in, which
// changes no handler (jni_common.cc). It starts and opens nothing either.
//
// The checks below make a constructor that stops being constant (or a
// destructor that starts running at exit) a compile error; the native and
// Java load probes check the behaviour of the built library.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/common/compressor.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {
namespace {

// Objects of the types of the load-time globals, built as those are: a
// constructor that needs code at load fails to compile here.
__constinit GlobalDispatch g_ProbeDispatch;
__constinit GTrace g_ProbeTrace;
__constinit LZF g_ProbeLzf;
__constinit LZ4Compressor g_ProbeLz4;
__constinit ZLIBCompressor g_ProbeZlib;
__constinit PagePool g_ProbePagePool;
__constinit port::Mutex g_ProbeMutex;
__constinit port::CondVar g_ProbeCondVar;

// Nothing of the list but the trace logger runs code at exit.
static_assert(std::is_trivially_destructible<GlobalDispatch>::value, "step 1-2");
static_assert(std::is_trivially_destructible<LZF>::value, "step 22");
static_assert(std::is_trivially_destructible<LZ4Compressor>::value, "step 23");
static_assert(std::is_trivially_destructible<ZLIBCompressor>::value, "step 24");
static_assert(std::is_trivially_destructible<port::Mutex>::value, "mutexes");
static_assert(std::is_trivially_destructible<PagePool>::value, "step 4");

// What a process holds before its first library call: the test runs in a
// fresh process, since other tests of this binary start the library.
TEST(LoadOrder, NothingIsStartedBeforeTheLibraryStarts) {
  testutil::InFreshProcess([] {
    EXPECT_FALSE(RpcStarted());
    EXPECT_EQ(TheRpcServer(), nullptr);
    EXPECT_EQ(GlobalDispatch::GetMyQid(), GlobalDispatch::CpuQ_None);
    EXPECT_EQ(g_GTrace.buffer(0), nullptr) << "trace buffers are bound by the library start";
    EXPECT_FALSE(g_GTrace.stopping());
    EXPECT_FALSE(port::IsSpoofedUser());
    EXPECT_EQ(port::GetUid(), static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(port::GetGid(), static_cast<uint32_t>(getegid()));
  });
  EXPECT_EQ(strlen(kFidPathPrefix), 13u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
