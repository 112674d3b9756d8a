// The edges of the C API as a process meets them: an allocation that fails
// anywhere below an hdfs* call, and a call made in a forked child. Each
// runs in a fresh process with a cluster of its own (the first connect
// starts the library once per process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/fresh_process.h"

// --- The allocation seam: every operator new of this test binary counts
// the allocations of its thread while armed, and the armed one fails
// (std::bad_alloc, or null for the nothrow forms) once.
namespace {

thread_local long t_failAt = 0;  // 0: not armed
thread_local bool t_failed = false;

void* Allocate(std::size_t n, std::size_t align) {
  if (t_failAt > 0 && --t_failAt == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (posix_memalign(&p, align, n == 0 ? align : n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateOrNull(std::size_t n, std::size_t align) noexcept {
  try {
    return Allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return Allocate(n, kPlain); }
void* operator new[](std::size_t n) { return Allocate(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace vorn {
namespace fs {
namespace {

// Runs call with the n-th allocation of this thread failing; true when
// that allocation was reached. What the call allocates is not counted as a
// leak: a protobuf message copy that an allocation fails in keeps what it
// built so far (the library is not exception-safe there), and such a loss
// is the price of going on.
template <typename Call>
bool WithAllocationFailing(long n, const Call& call) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  t_failed = false;
  t_failAt = n;
  call();
  t_failAt = 0;
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return t_failed;
}

// Runs body in a fresh process with a cluster of its own as the default.
void WithOwnCluster(const std::function<void(minicluster::MiniCluster& mc)>& body) {
  auto run = [&body] {
    minicluster::MiniCluster mc;
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    ASSERT_EQ(mc.Start(o), 0) << mc.error();
    setenv("VORN_HOME", mc.home().c_str(), 1);
    body(mc);
    EXPECT_EQ(mc.Stop(), 0);
  };
  testutil::InFreshProcess(run);
}

constexpr long kMaxAllocations = 100000;
const std::string kData(70000, 'd');  // more than one 64 KiB chunk

// A whole cycle of the library with nothing failing: the library is usable.
void ExpectUsable(hdfsFS fs, const char* path) {
  hdfsFile w = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr) << errno;
  ASSERT_EQ(hdfsWrite(fs, w, kData.data(), static_cast<tSize>(kData.size())),
            static_cast<tSize>(kData.size()));
  ASSERT_EQ(hdfsCloseFile(fs, w), 0);
  hdfsFile r = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr) << errno;
  std::string got(kData.size(), '\0');
  ASSERT_EQ(hdfsPread(fs, r, 0, &got[0], static_cast<tSize>(got.size())),
            static_cast<tSize>(got.size()));
  EXPECT_EQ(got, kData);
  ASSERT_EQ(hdfsCloseFile(fs, r), 0);
}

// Each call of a file's life with its n-th allocation failing, for every n
// the call reaches: it succeeds, or fails with its failure value and
// ENOMEM; the process goes on and the library works afterwards.
TEST(HdfsBoundaryTest, AnAllocationThatFailsFailsTheCallWithEnomem) {
  WithOwnCluster([](minicluster::MiniCluster&) {
    hdfsFS fs = nullptr;
    long n = 1;
    for (bool reached = true; reached && fs == nullptr && n < kMaxAllocations; n++) {
      errno = 0;
      reached = WithAllocationFailing(n, [&fs] { fs = hdfsConnect("default", 0); });
      const int err = errno;
      // A thread that cannot be started fails the start with EAGAIN.
      if (reached && fs == nullptr && err != EAGAIN) {
        ASSERT_EQ(err, ENOMEM) << "connect, allocation " << n;
      }
    }
    if (fs == nullptr) fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    ExpectUsable(fs, "/alloc/start");

    // One step of a file's life, set up and cleaned up with nothing failing.
    struct Step {
      const char* what;
      std::function<hdfsFile()> setUp;                   // null: none
      std::function<bool(hdfsFile f)> call;              // true: it succeeded
      std::function<void(hdfsFile f, bool ok)> cleanUp;  // after the call
    };
    auto openWrite = [fs] { return hdfsOpenFile(fs, "/alloc/f", O_WRONLY, 0, 0, 0); };
    auto openRead = [fs] { return hdfsOpenFile(fs, "/alloc/start", O_RDONLY, 0, 0, 0); };
    // A close after a write or flush that failed reports the bytes it lost.
    auto close = [fs](hdfsFile f, bool ok) {
      if (f == nullptr) return;
      errno = 0;
      const int rc = hdfsCloseFile(fs, f);
      if (ok) {
        EXPECT_EQ(rc, 0);
      } else if (rc != 0) {
        EXPECT_EQ(errno, ENOMEM);
      }
    };
    // An open as the step's call; what it opened is closed unarmed.
    auto opens = [fs](std::function<hdfsFile()> open) {
      return [fs, open](hdfsFile) {
        hdfsFile f = open();
        if (f != nullptr) {
          t_failAt = 0;
          EXPECT_EQ(hdfsCloseFile(fs, f), 0);
        }
        return f != nullptr;
      };
    };
    std::string buf(kData.size(), '\0');
    const Step steps[] = {
        {"open for writing", nullptr, opens(openWrite), [](hdfsFile, bool) {}},
        {"open for reading", nullptr, opens(openRead), [](hdfsFile, bool) {}},
        {"write", openWrite,
         [&](hdfsFile f) {
           return hdfsWrite(fs, f, kData.data(), static_cast<tSize>(kData.size())) >= 0;
         },
         close},
        {"flush", openWrite,
         [&](hdfsFile f) {
           if (hdfsWrite(fs, f, kData.data(), 100) != 100) return false;
           return hdfsFlush(fs, f) == 0;
         },
         close},
        {"read", openRead,
         [&](hdfsFile f) { return hdfsRead(fs, f, &buf[0], static_cast<tSize>(buf.size())) >= 0; },
         close},
        {"pread", openRead,
         [&](hdfsFile f) {
           return hdfsPread(fs, f, 1, &buf[0], static_cast<tSize>(buf.size())) >= 0;
         },
         close},
        {"close", openWrite,
         [&](hdfsFile f) {
           if (hdfsWrite(fs, f, kData.data(), 100) != 100) return false;
           return hdfsCloseFile(fs, f) == 0;
         },
         // A close that failed leaves the handle closed all the same.
         [&](hdfsFile f, bool ok) {
           if (!ok) {
             EXPECT_EQ(hdfsCloseFile(fs, f), -1);
           }
         }},
        {"path information", nullptr,
         [&](hdfsFile) {
           hdfsFileInfo* info = hdfsGetPathInfo(fs, "/alloc/start");
           if (info != nullptr) hdfsFreeFileInfo(info, 1);
           return info != nullptr;
         },
         [](hdfsFile, bool) {}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      long failures = 0;
      bool reached = true;
      for (long i = 1; reached && i < kMaxAllocations; i++) {
        hdfsFile f = s.setUp ? s.setUp() : nullptr;
        ASSERT_TRUE(!s.setUp || f != nullptr) << errno;
        bool ok = false;
        errno = 0;
        reached = WithAllocationFailing(i, [&] { ok = s.call(f); });
        const int err = errno;
        if (reached && !ok) {
          failures++;
          ASSERT_EQ(err, ENOMEM) << "allocation " << i;
        }
        s.cleanUp(f, ok);
        if (reached) ExpectUsable(fs, "/alloc/after");
        if (HasFatalFailure()) return;
      }
      EXPECT_GT(failures, 0);
    }
  });
}

// A child forked from a connected process shares its clients but none of
// its threads: every call there fails at once with ECHILD, whatever the
// handle, and the parent goes on as before.
TEST(HdfsBoundaryTest, EveryCallInAForkedChildFailsAtOnce) {
  WithOwnCluster([](minicluster::MiniCluster& mc) {
    // A child forked before the library started has a library of its own.
    pid_t early = fork();
    ASSERT_GE(early, 0);
    if (early == 0) {
      hdfsFS fs = hdfsConnect("default", 0);
      _exit(fs != nullptr && hdfsExists(fs, "/") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(early, &status, 0), early);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    ExpectUsable(fs, "/fork/f");
    hdfsFile r = hdfsOpenFile(fs, "/fork/f", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    hdfsFile w = hdfsOpenFile(fs, "/fork/w", O_WRONLY, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(hdfsWrite(fs, w, "abc", 3), 3);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit codes name the first call that did not fail with ECHILD.
      char buf[16];
      int code = 0;
      auto check = [&code](int step, bool failed) {
        if (code == 0 && (!failed || errno != ECHILD)) code = step;
      };
      errno = 0;
      check(1, hdfsConnect("default", 0) == nullptr);
      errno = 0;
      check(2, hdfsConnectNewInstance("127.0.0.1", mc.port(0)) == nullptr);
      errno = 0;
      check(3, hdfsExists(fs, "/fork/f") == -1);
      errno = 0;
      check(4, hdfsPread(fs, r, 0, buf, sizeof(buf)) == -1);
      errno = 0;
      check(5, hdfsWrite(fs, w, "x", 1) == -1);
      errno = 0;
      check(6, hdfsFlush(fs, w) == -1);
      errno = 0;
      check(7, hdfsCloseFile(fs, w) == -1);
      errno = 0;
      check(8, hdfsOpenFile(fs, "/fork/g", O_WRONLY, 0, 0, 0) == nullptr);
      errno = 0;
      int n = 0;
      check(9, hdfsListDirectory(fs, "/fork", &n) == nullptr);
      _exit(code);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the call that did not fail with ECHILD";

    // A child that only exits leaves the parent as it was.
    pid_t quiet = fork();
    ASSERT_GE(quiet, 0);
    if (quiet == 0) _exit(0);
    ASSERT_EQ(waitpid(quiet, &status, 0), quiet);

    EXPECT_EQ(hdfsCloseFile(fs, w), 0);
    char got[4] = {};
    EXPECT_EQ(hdfsPread(fs, r, 0, got, 3), 3);
    EXPECT_EQ(hdfsCloseFile(fs, r), 0);
    ExpectUsable(fs, "/fork/again");
    hdfsFile g = hdfsOpenFile(fs, "/fork/w", O_RDONLY, 0, 0, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(hdfsRead(fs, g, got, 4), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    EXPECT_EQ(hdfsCloseFile(fs, g), 0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
