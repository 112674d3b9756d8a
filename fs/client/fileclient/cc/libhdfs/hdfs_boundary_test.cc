// The edges of the C API as a process meets them: an allocation that fails
// anywhere below an hdfs* call, and a call made in a forked child. A binary
// of its own: the allocation seam replaces operator new for every test
// linked with it, which would cost the others the sanitizer's checks of
// new and delete. Each case runs in a fresh process (the first connect
// starts the library once per process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/common/port/time.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/failing_new.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace {

using testutil::WithAllocationFailing;

// Runs body in a fresh process with a cluster of its own as the default.
void WithOwnCluster(const std::function<void(minicluster::MiniCluster& mc)>& body) {
  auto run = [&body] {
    minicluster::MiniCluster mc;
    minicluster::MiniClusterOptions o;
    o.fileservers = 2;  // the second's volume for a volume link
    ASSERT_EQ(mc.Start(o), 0) << mc.error();
    setenv("VORN_HOME", mc.home().c_str(), 1);
    body(mc);
    EXPECT_EQ(mc.Stop(), 0);
  };
  testutil::InFreshProcess(run);
}

const std::string kData(70000, 'd');  // more than one 64 KiB chunk
// More than one read piece: the read goes through the helper threads.
constexpr size_t kLongRead = 300001;
constexpr int kListed = 3000;

// --- In a child: a check that fails ends the child with its message.
#define SWEEP_CHECK(cond, what)                                                   \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s (errno %d, line %d)\n", what, errno, __LINE__); \
      std::fflush(stderr);                                                        \
      _exit(3);                                                                   \
    }                                                                             \
  } while (0)

void WriteFile(hdfsFS fs, const std::string& path, const std::string& data) {
  hdfsFile w = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
  SWEEP_CHECK(w != nullptr, "set-up open");
  size_t done = 0;
  while (done < data.size()) {
    const tSize part = static_cast<tSize>(std::min<size_t>(data.size() - done, 1 << 20));
    SWEEP_CHECK(hdfsWrite(fs, w, data.data() + done, part) == part, "set-up write");
    done += static_cast<size_t>(part);
  }
  SWEEP_CHECK(hdfsCloseFile(fs, w) == 0, "set-up close");
}

// A whole cycle of the library with nothing failing: the library is usable.
void CheckUsable(hdfsFS fs, const std::string& path) {
  WriteFile(fs, path, kData);
  hdfsFile r = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
  SWEEP_CHECK(r != nullptr, "usable: open");
  std::string got(kData.size(), '\0');
  SWEEP_CHECK(hdfsPread(fs, r, 0, &got[0], static_cast<tSize>(got.size())) ==
                  static_cast<tSize>(got.size()),
              "usable: pread");
  SWEEP_CHECK(got == kData, "usable: data");
  SWEEP_CHECK(hdfsCloseFile(fs, r) == 0, "usable: close");
}

// The same with the test's own checks, for a test body.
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

bool Exists(hdfsFS fs, const std::string& path) { return hdfsExists(fs, path.c_str()) == 0; }

// The paths of one run of a case, made before anything is armed: the
// test's own allocations must not be the ones that fail.
struct Paths {
  // Names past the short-string size, as most are.
  explicit Paths(const std::string& d)
      : dir(d), f(d + "/the-case-file"), g(d + "/the-renamed-file"), w(d + "/w"), o(d + "/o") {}
  std::string dir, f, g, w, o;
};

// One exported call, swept: prepare makes what the call needs (nothing
// failing; in another process when `elsewhere`, so that the calling one
// has none of it cached), call makes it and says whether it succeeded
// (allocating nothing of its own), settle checks what it left (ok: the
// call's result).
struct Case {
  const char* name;
  bool elsewhere;
  std::function<void(hdfsFS fs, const Paths& p)> prepare;
  std::function<bool(hdfsFS fs, const Paths& p)> call;
  std::function<void(hdfsFS fs, const Paths& p, bool ok)> settle;
};

// What a file holds: all of it, read unarmed.
std::string ReadWhole(hdfsFS fs, const std::string& path) {
  hdfsFile r = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
  SWEEP_CHECK(r != nullptr, "open to read back");
  std::string out;
  char chunk[4096];
  for (int i = 0; i < 1000; i++) {
    const tSize n = hdfsRead(fs, r, chunk, sizeof(chunk));
    SWEEP_CHECK(n >= 0, "read back");
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  SWEEP_CHECK(hdfsCloseFile(fs, r) == 0, "close after reading back");
  return out;
}

const std::string kBuffered(300, 'p');  // within one cluster: kept in the buffer

// The file every reading case reads: kLongRead bytes.
const char kShared[] = "/sweep/shared";
const char kListing[] = "/sweep/listing";
// A file and a volume link to the second server's volume.
const char kWithVolLink[] = "/sweep/vollink";
constexpr char kSharedByte = 's';

void PrepareShared(hdfsFS fs) {
  WriteFile(fs, kShared, std::string(kLongRead, kSharedByte));
  SWEEP_CHECK(hdfsCreateDirectory(fs, kListing) == 0, "set-up listing dir");
  for (int i = 0; i < kListed; i++) {
    const std::string p = std::string(kListing) + "/e" + std::to_string(i);
    hdfsFile w = hdfsOpenFile(fs, p.c_str(), O_WRONLY, 0, 0, 0);
    SWEEP_CHECK(w != nullptr, "set-up entry");
    SWEEP_CHECK(hdfsCloseFile(fs, w) == 0, "set-up entry close");
  }
}

std::vector<Case> Cases() {
  auto nothing = [](hdfsFS, const Paths&) {};
  auto nothingLeft = [](hdfsFS, const Paths&, bool) {};
  auto makeFile = [](hdfsFS fs, const Paths& p) { WriteFile(fs, p.f, "abc"); };
  // A handle opened unarmed, used by the call and closed after it.
  static hdfsFile held = nullptr;
  auto openForWrite = [](hdfsFS fs, const Paths& p) {
    held = hdfsOpenFile(fs, p.w.c_str(), O_WRONLY, 0, 0, 0);
    SWEEP_CHECK(held != nullptr, "set-up open for writing");
  };
  auto openShared = [](hdfsFS fs, const Paths&) {
    held = hdfsOpenFile(fs, kShared, O_RDONLY, 0, 0, 0);
    SWEEP_CHECK(held != nullptr, "set-up open for reading");
  };
  // A close after a write or flush that failed may report the bytes lost.
  auto closeHeld = [](hdfsFS fs, const Paths&, bool ok) {
    errno = 0;
    const int rc = hdfsCloseFile(fs, held);
    held = nullptr;
    SWEEP_CHECK(rc == 0 || (!ok && errno == ENOMEM), "close after the call");
  };
  // An open as the call; what it opened is closed unarmed.
  auto opens = [](int flags, bool shared) {
    return [flags, shared](hdfsFS fs, const Paths& p) {
      hdfsFile f = hdfsOpenFile(fs, shared ? kShared : p.o.c_str(), flags, 0, 0, 0);
      if (f == nullptr) return false;
      testutil::FailAllocationAt(0);
      SWEEP_CHECK(hdfsCloseFile(fs, f) == 0, "close of what the call opened");
      return true;
    };
  };
  // A listing as the call: never a short one passed off as the directory.
  auto lists = [](const char* dir, int entries) {
    return [dir, entries](hdfsFS fs, const Paths&) {
      int n = -1;
      hdfsFileInfo* infos = hdfsListDirectory(fs, dir, &n);
      if (infos == nullptr) return false;
      hdfsFreeFileInfo(infos, n);
      SWEEP_CHECK(n == entries, "listing: entries");
      return true;
    };
  };
  static std::string buf;
  buf.assign(kLongRead, '\0');
  return {
      {"open for writing", false, nothing, opens(O_WRONLY, false), nothingLeft},
      {"open for reading", false, nothing, opens(O_RDONLY, true), nothingLeft},
      {"write", false, openForWrite,
       [](hdfsFS fs, const Paths&) {
         return hdfsWrite(fs, held, kData.data(), static_cast<tSize>(kData.size())) >= 0;
       },
       closeHeld},
      // Bytes earlier writes left in the file's buffer stay there, whatever
      // becomes of the next write.
      {"write after buffered bytes", false,
       [](hdfsFS fs, const Paths& p) {
         held = hdfsOpenFile(fs, p.w.c_str(), O_WRONLY, 0, 0, 0);
         SWEEP_CHECK(held != nullptr, "set-up open for writing");
         SWEEP_CHECK(hdfsWrite(fs, held, kBuffered.data(), kBuffered.size()) ==
                         static_cast<tSize>(kBuffered.size()),
                     "set-up buffered write");
       },
       [](hdfsFS fs, const Paths&) {
         return hdfsWrite(fs, held, kData.data(), static_cast<tSize>(kData.size())) ==
                static_cast<tSize>(kData.size());
       },
       [](hdfsFS fs, const Paths& p, bool ok) {
         SWEEP_CHECK(hdfsCloseFile(fs, held) == 0, "close after the buffered bytes");
         held = nullptr;
         // A failed write may have handed its first clusters on: they are
         // written all the same.
         const std::string got = ReadWhole(fs, p.w);
         SWEEP_CHECK(got.compare(0, kBuffered.size(), kBuffered) == 0, "the buffered bytes");
         const std::string rest = got.substr(std::min(got.size(), kBuffered.size()));
         SWEEP_CHECK(ok ? rest == kData : kData.compare(0, rest.size(), rest) == 0,
                     "what the write added");
       }},
      {"flush", false, openForWrite,
       [](hdfsFS fs, const Paths&) {
         if (hdfsWrite(fs, held, kData.data(), 100) != 100) return false;
         return hdfsFlush(fs, held) == 0;
       },
       closeHeld},
      {"read", false, openShared,
       [](hdfsFS fs, const Paths&) {
         return hdfsRead(fs, held, &buf[0], static_cast<tSize>(kData.size())) >= 0;
       },
       closeHeld},
      {"pread across pieces", false, openShared,
       [](hdfsFS fs, const Paths&) {
         const tSize n = hdfsPread(fs, held, 0, &buf[0], static_cast<tSize>(kLongRead));
         if (n < 0) return false;
         SWEEP_CHECK(n == static_cast<tSize>(kLongRead) &&
                         buf.find_first_not_of(kSharedByte) == std::string::npos,
                     "pread: what it read");
         return true;
       },
       closeHeld},
      {"close", false, openForWrite,
       [](hdfsFS fs, const Paths&) {
         if (hdfsWrite(fs, held, kData.data(), 100) != 100) {
           const int err = errno;
           testutil::FailAllocationAt(0);
           hdfsCloseFile(fs, held);
           held = nullptr;
           errno = err;
           return false;
         }
         const bool ok = hdfsCloseFile(fs, held) == 0;
         const int err = errno;
         testutil::FailAllocationAt(0);
         // A close that failed leaves the handle closed all the same.
         if (!ok) SWEEP_CHECK(hdfsCloseFile(fs, held) == -1, "close again");
         held = nullptr;
         errno = err;
         return ok;
       },
       nothingLeft},
      // Of a path this process has not walked yet.
      {"path information", false, nothing,
       [](hdfsFS fs, const Paths&) {
         hdfsFileInfo* info = hdfsGetPathInfo(fs, kShared);
         if (info != nullptr) hdfsFreeFileInfo(info, 1);
         return info != nullptr;
       },
       nothingLeft},
      {"rename", true, makeFile,
       [](hdfsFS fs, const Paths& p) { return hdfsRename(fs, p.f.c_str(), p.g.c_str()) == 0; },
       // The call says what the server did, and this process sees it so.
       [](hdfsFS fs, const Paths& p, bool ok) {
         SWEEP_CHECK(Exists(fs, p.g) == ok, "rename: the new name");
         SWEEP_CHECK(Exists(fs, p.f) == !ok, "rename: the old name");
       }},
      {"delete", true, makeFile,
       [](hdfsFS fs, const Paths& p) { return hdfsDelete(fs, p.f.c_str(), 0) == 0; },
       [](hdfsFS fs, const Paths& p, bool ok) {
         SWEEP_CHECK(Exists(fs, p.f) == !ok, "delete: the name");
       }},
      {"chmod", true, makeFile,
       [](hdfsFS fs, const Paths& p) { return hdfsChmod(fs, p.f.c_str(), 0600) == 0; },
       nothingLeft},
      {"utime", true, makeFile,
       [](hdfsFS fs, const Paths& p) {
         return hdfsUtime(fs, p.f.c_str(), 1000000, 1000000) == 0;
       },
       nothingLeft},
      {"listing", false, nothing, lists(kListing, kListed), nothingLeft},
      // A volume link's entry is its volume's root, looked up on the way.
      {"listing with a volume link", false, nothing, lists(kWithVolLink, 2), nothingLeft},
      {"hosts", false, nothing,
       [](hdfsFS fs, const Paths&) {
         char*** hosts = hdfsGetHosts(fs, kShared, 0, static_cast<tOffset>(kLongRead));
         if (hosts == nullptr) return false;
         hdfsFreeHosts(hosts);
         return true;
       },
       nothingLeft},
  };
}

// Connect as the case (index -1) or unarmed.
hdfsFS Connect() {
  hdfsFS fs = hdfsConnect("default", 0);
  SWEEP_CHECK(fs != nullptr, "connect");
  return fs;
}

int InChild(const std::function<void()>& body);

// The child's part: with the n-th allocation of the call failing (n = 0:
// nothing fails), the call succeeds or fails with ENOMEM, leaves what it
// promises, and then the library works: the same call succeeds. Exit 0,
// or 1 when allocation n was not reached (past the call's last).
[[noreturn]] void RunInChild(int index, bool newThread, long n) {
  // Each run its own: the same n runs more than once (the count's search).
  const std::string dir = "/sweep/c" + std::to_string(index) + (newThread ? "t" : "") + "/" +
                          std::to_string(n) + "-" + std::to_string(getpid());
  bool reached = false;
  if (index < 0) {
    // The first connect itself; a thread that cannot be started fails
    // the start with EAGAIN.
    hdfsFS fs = nullptr;
    errno = 0;
    reached = WithAllocationFailing(n, [&fs] { fs = hdfsConnect("default", 0); });
    SWEEP_CHECK(fs != nullptr || errno == ENOMEM || errno == EAGAIN, "connect: errno");
    if (fs == nullptr) fs = Connect();
    SWEEP_CHECK(hdfsCreateDirectory(fs, dir.c_str()) == 0, "mkdir after connect");
    CheckUsable(fs, dir + "/u");
    _exit(reached || n == 0 ? 0 : 1);
  }
  const Case c = Cases()[static_cast<size_t>(index)];
  const Paths paths(dir);
  auto prepare = [&] {
    hdfsFS fs = Connect();
    SWEEP_CHECK(hdfsCreateDirectory(fs, dir.c_str()) == 0, "mkdir");
    c.prepare(fs, paths);
  };
  // Forked before this process connects: the child has a library of its
  // own.
  if (c.elsewhere) SWEEP_CHECK(InChild(prepare) == 0, "prepared elsewhere");
  hdfsFS fs = Connect();
  if (!c.elsewhere) prepare();
  bool ok = false;
  int err = 0;
  auto armed = [&] {
    errno = 0;
    reached = WithAllocationFailing(n, [&] { ok = c.call(fs, paths); });
    err = errno;
  };
  if (newThread) {
    // The call is the thread's first touch of the library.
    std::thread t(armed);
    t.join();
  } else {
    armed();
  }
  SWEEP_CHECK(ok || err == ENOMEM, c.name);
  c.settle(fs, paths, ok);
  // The same call again, nothing failing.
  const Paths again(dir + "/again");
  SWEEP_CHECK(hdfsCreateDirectory(fs, again.dir.c_str()) == 0, "mkdir again");
  c.prepare(fs, again);
  SWEEP_CHECK(c.call(fs, again), "the same call afterwards");
  c.settle(fs, again, true);
  CheckUsable(fs, dir + "/u");
  _exit(reached || n == 0 ? 0 : 1);
}

// Forks a child for body; its exit code, or -1 when it did not end within
// the bound (it is killed then: a hang).
int InChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    // Never back into this process's frames: they own the cluster.
    try {
      body();
    } catch (...) {
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  for (int i = 0; i < 12000; i++) {  // 120 s at most
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The allocations a call makes with nothing failing are counted through
// the seam: the sweep takes every n up to kEvery, and past that kSpread
// more spread evenly up to the last reached.
constexpr long kEvery = 400;
constexpr long kSpread = 200;
constexpr long kMaxAllocations = 2000000;
constexpr int kParallel = 6;

// Sweeps one call: the n of each child, in parallel batches. Children are
// forked from this process, which never touches the library, so each one
// starts a library of its own.
void Sweep(int index, bool newThread, const char* name) {
  SCOPED_TRACE(name);
  // The first n past the call's last: found by doubling, then halving.
  auto reaches = [&](long n) {
    const int code = InChild([&] { RunInChild(index, newThread, n); });
    if (code != 0 && code != 1) {
      std::fprintf(stderr, "%s: allocation %ld: exit %d\n", name, n, code);
      ADD_FAILURE() << name << ": allocation " << n << ", exit " << code;
    }
    return code == 0;
  };
  long lo = 1, hi = 1;
  while (hi < kMaxAllocations && reaches(hi)) {
    lo = hi;
    hi *= 2;
  }
  while (hi - lo > 1) {
    const long mid = lo + (hi - lo) / 2;
    (reaches(mid) ? lo : hi) = mid;
  }
  const long last = lo;  // the last allocation the call reaches
  EXPECT_TRUE(reaches(1)) << "the call allocates nothing through the seam";
  std::vector<long> ns;
  for (long n = 1; n <= last && n <= kEvery; n++) ns.push_back(n);
  if (last > kEvery) {
    for (long k = 1; k <= kSpread; k++) ns.push_back(kEvery + (last - kEvery) * k / kSpread);
  }
  std::printf("%s: %ld allocations, %zu of them failed in turn\n", name, last, ns.size());
  for (size_t i = 0; i < ns.size(); i += kParallel) {
    std::vector<pid_t> pids;
    for (size_t j = i; j < ns.size() && j < i + kParallel; j++) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        try {
          RunInChild(index, newThread, ns[j]);
        } catch (...) {
          _exit(4);
        }
      }
      pids.push_back(pid);
    }
    for (size_t j = 0; j < pids.size(); j++) {
      int status = 0;
      bool ended = false;
      for (int k = 0; k < 12000 && !ended; k++) {  // 120 s at most
        ended = waitpid(pids[j], &status, WNOHANG) == pids[j];
        if (!ended) usleep(10000);
      }
      if (!ended) {
        kill(pids[j], SIGKILL);
        waitpid(pids[j], &status, 0);
      }
      // Exit 1: this run of the call made fewer allocations (how many a
      // call makes on its thread varies a little with the other threads).
      if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        // Said on stderr too: the fresh process's own report shows only that.
        std::fprintf(stderr, "%s: allocation %ld: %s, status %d\n", name, ns[i + j],
                     ended ? "failed" : "hung", status);
        ADD_FAILURE() << name << ": allocation " << ns[i + j] << (ended ? " failed" : " hung")
                      << ", status " << status;
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

void SweepInOwnCluster(const std::function<void()>& sweep) {
  WithOwnCluster([&](minicluster::MiniCluster& mc) {
    ASSERT_EQ(InChild([&mc] {
                hdfsFS fs = Connect();
                PrepareShared(fs);
                minicluster::MakeEntriesRequest req;
                auto* dir = req.add_entries();
                dir->set_kind(2);
                dir->set_path(&kWithVolLink[1]);
                auto* file = req.add_entries();
                file->set_kind(1);
                file->set_path(std::string(&kWithVolLink[1]) + "/a");
                auto* link = req.add_entries();
                link->set_kind(4);
                link->set_path(std::string(&kWithVolLink[1]) + "/v");
                link->set_target("vol2");
                link->set_vtype(VolLinkWriteable);
                SWEEP_CHECK(mc.MakeEntries(1, req) == 0, "set-up volume link");
              }),
              0);
    sweep();
  });
}

// The first connect of a process with each of its allocations failing.
TEST(HdfsBoundaryTest, AConnectWhoseAllocationFailsFailsWithEnomemAndTheNextWorks) {
  SweepInOwnCluster([] { Sweep(-1, false, "connect"); });
}

// Every exported call class with each of its allocations failing in turn
// (each in a fresh process): it succeeds, or fails with its failure value
// and ENOMEM having done nothing it does not report; nothing hangs, and
// the same call then succeeds.
TEST(HdfsBoundaryTest, EachCallWhoseAllocationFailsFailsWithEnomemAndTheLibraryGoesOn) {
  SweepInOwnCluster([] {
    const std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); i++) {
      Sweep(static_cast<int>(i), false, cases[i].name);
      if (HasFailure()) return;
    }
  });
}

// The exit's flush with each allocation of the exiting thread failing in
// turn: it flushes what it can and counts the rest, never losing a file
// without a word; with memory enough, every file's bytes arrive.
TEST(HdfsBoundaryTest, AnExitFlushShortOfMemoryWritesOrCountsEveryFile) {
  WithOwnCluster([](minicluster::MiniCluster& mc) {
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    constexpr int kFiles = 3;
    bool failed = true;
    for (long n = 1; failed && !HasFailure(); ++n) {
      std::vector<hdfsFile> files;
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/exitmem/" + std::to_string(n) + "." + std::to_string(i);
        hdfsFile f = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(hdfsWrite(fs, f, "left open", 9), 9);
        files.push_back(f);
      }
      minicluster::GetLogReply before;
      ASSERT_EQ(mc.Control(1).GetLog(0, 0, 0, &before), 0);
      FlushAllResult r;
      failed =
          WithAllocationFailing(n, [&] { r = FlushOpenFilesBy(port::NowMs() + 60000, false); });
      int writes = 0;
      for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
        minicluster::GetLogReply log;
        ASSERT_EQ(mc.Control(1).GetLog(before.last_seq(), FileServer, proc, &log), 0);
        writes += log.calls_size();
      }
      EXPECT_GE(static_cast<size_t>(writes) + r.left(), static_cast<size_t>(kFiles)) << n;
      if (!failed) {
        EXPECT_EQ(writes, kFiles);
        EXPECT_EQ(r.left(), 0u);
      }
      for (hdfsFile f : files) hdfsCloseFile(fs, f);
    }
  });
}

// A new thread's first call, where the library's per-thread state is made.
TEST(HdfsBoundaryTest, ANewThreadsFirstCallWhoseAllocationFailsFailsWithEnomem) {
  const std::vector<Case> cases = Cases();
  int info = 0;
  while (std::string(cases[static_cast<size_t>(info)].name) != "path information") info++;
  SweepInOwnCluster([info] { Sweep(info, true, "a new thread's path information"); });
}

// The first client of another cluster, which a path leads into, with each
// of its allocations failing in turn: no client then, and why is memory
// (the code, or the exception each call's boundary turns into ENOMEM),
// never "another cluster"; once nothing fails, the cluster's client.
TEST(HdfsBoundaryTest, AClientForAPathWhoseAllocationFailsSaysEnomem) {
  testutil::InFreshProcess([] {
    minicluster::MiniCluster alpha, beta;
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    o.cluster_name = "alpha";
    ASSERT_EQ(alpha.Start(o), 0) << alpha.error();
    o.cluster_name = "beta";
    ASSERT_EQ(beta.Start(o), 0) << beta.error();
    testutil::TempDir home("vorn_hdfs_two_");
    ASSERT_EQ(mkdir((home.path() + "/conf").c_str(), 0700), 0);
    testutil::WriteFile(home.path() + "/conf/vorn-clusters.conf",
                        alpha.ClusterLine() + "\n" + beta.ClusterLine() + "\n");
    setenv("VORN_HOME", home.path().c_str(), 1);
    ASSERT_NE(hdfsConnect("default", 0), nullptr);
    const std::string trail = "/vorn/beta/a-path-past-the-short-string-size";
    VrnClient* got = nullptr;
    constexpr long kBound = 100000;
    long n = 1;
    for (; n <= kBound && got == nullptr; n++) {
      int err = 0;
      bool threw = false;
      const bool reached =
          WithAllocationFailing(n, &threw, [&] { got = ClientForPath(trail.c_str(), &err); });
      if (got != nullptr) break;
      SCOPED_TRACE("allocation " + std::to_string(n));
      ASSERT_TRUE(reached) << "no client, and nothing failed: " << err;
      if (!threw) {
        ASSERT_EQ(err, ENOMEM);
      }
    }
    ASSERT_NE(got, nullptr);
    EXPECT_GT(n, 1) << "no allocation of the client's making failed";
    EXPECT_EQ(got->clusterName(), "beta");
    EXPECT_EQ(ClientForPath(trail.c_str()), got);
    EXPECT_EQ(beta.Stop(), 0);
    EXPECT_EQ(alpha.Stop(), 0);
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
