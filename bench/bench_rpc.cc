// The RPC transport against raw loopback TCP, in the same run.
//
// A child process (forked before anything else starts) serves the test
// program over the library's RPC layer and, beside it, a raw TCP echo
// server: each request is {request bytes, reply bytes} as two 32-bit
// numbers followed by the request bytes, answered with that many bytes.
// The parent measures:
//   - small-call round trips: a blocking RPC with a small message against a
//     raw ping-pong of the same frame sizes;
//   - calls per second with 1, 8 and 32 caller threads against three raw
//     baselines. RPC callers share one binding, i.e. one connection served
//     by the RPC layer's one thread. "raw" gives each caller a connection of
//     its own and the server a thread per connection: the ceiling of the
//     machine. The other two have the RPC layer's shape without its code,
//     ONE connection for all callers and ONE server thread for it, which
//     reads whatever requests have arrived and answers them with one write:
//     "raw_mux" multiplexes (callers send under a lock that keeps frames
//     whole, one client thread reads the replies and wakes each caller by
//     call id), "raw_lock" holds one lock for a caller's whole call (send,
//     then read its reply: one call on the wire at a time, no hand-off);
//   - 1 MiB of bulk data each way against raw loopback TCP bandwidth.
// The ratio lines at the end divide the RPC time by the raw time (round
// trips) or the RPC rate by the raw rate (throughput and bandwidth): medians
// over the repetitions, with the spread of the RPC figure (its slowest and
// fastest repetition) against the raw median in brackets.
//
// After the timed benchmarks, system calls and context switches per small
// call are counted for the RPC and both raw baselines, with 1 and 8 callers,
// separately in the client (this process) and the server (the child):
//   - system calls: `strace -c` attached (-p) for a run of kCountedCalls
//     calls, then detached (SIGINT), once in each process: in the server to
//     all its threads and those they start (-f); in the client to each of
//     its threads but the main one, which only starts and stops the count
//     (a client thread started during the run would be missed, and the
//     line says so). Every system call of those threads in the window
//     counts, including the transport's own threads and what they do while
//     idle; the callers' threads are started before and released after the
//     window. Tracing slows the calls down, so these runs are never timed.
//     Without strace on the PATH these lines say so and are left out.
//   - context switches: getrusage(RUSAGE_SELF) voluntary + involuntary, all
//     threads, before and after an untraced run of the same calls (the
//     server process reports its own when asked through a pipe).
// Processor time per small call (getrusage of each whole process, and the
// client's RPC thread from its schedstat) is measured for calls back to back
// and for calls 20 and 200 us apart, where the loops' look for work after
// activity finds nothing and costs its whole length.
//
// Flags of this program (before Google Benchmark's own): --rpc_spin=US,PCT
// starts both processes' loops with that look (RpcServer::SetSpinMicros and
// SetSpinHitFloor); --rpc_spin_compare adds round trips and 8-caller rates
// for a fixed set of look settings, interleaved with the rest, and then the
// processor time per call of each setting in turns.
//
// The kernel's per-process I/O counters (/proc/<pid>/io syscr/syscw) are
// not used: they count read/write/readv/writev but not recvmsg, sendmsg,
// epoll_wait or futex, which are much of what a transport does.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace {

using namespace vorn::fs;
using vorn::fs::testing::kTestProgram;
using vorn::fs::testing::TestMessage;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr size_t kBulk = 1 << 20;

uint16_t g_RpcPort = 0;
uint16_t g_RawPort = 0;
uint16_t g_SharedPort = 0;
RpcBinding* g_Binding = nullptr;
// Wire bytes of one small call's request frame (measured once).
uint32_t g_SmallFrame = 128;

bool ReadAll(int s, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = recv(s, c, n, 0);
    if (got <= 0) return false;
    c += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int s, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t put = send(s, c, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    c += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void NoDelay(int s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// --- the child: RPC server and raw echo server

// The served program: answers from preallocated buffers so that the
// measurement is the transport's (the test program fills patterns and
// checks sums).
enum BenchProc : uint16_t { kSmall = 1, kTakeBulk = 2, kGiveBulk = 3 };

class BenchProgram : public RpcProgram {
 public:
  BenchProgram() : RpcProgram(kTestProgram), in_(kBulk), out_(kBulk, 'o') {}
  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override {
    Job* j = new Job;
    j->self = this;
    j->b = b;
    j->ctx = ctx;
    j->msg.ParsePartialFromArray(bytes, static_cast<int>(len));
    j->msg.set_is_request(false);
    if (proc == kTakeBulk && ctx->moreToRead > 0) {
      j->iov = {in_.data(), std::min<size_t>(ctx->moreToRead, in_.size())};
      b->ReadReplyData(ctx, 1, &j->iov, &Answer, j, &j->wa);
      return 0;
    }
    j->give = proc == kGiveBulk;
    Answer(j, 0);
    return 0;
  }

 private:
  struct Job {
    BenchProgram* self;
    RpcWorkArea wa;
    RpcBinding* b;
    RpcCallContext* ctx;
    RpcHeader msg;
    struct iovec iov;
    bool give = false;
  };
  static void Answer(void* arg, int32_t) {
    Job* j = static_cast<Job*>(arg);
    j->iov = {j->self->out_.data(), j->self->out_.size()};
    j->b->SendReply(j->ctx, &j->msg, j->give ? 1 : 0, &j->iov, &Done, j, &j->wa);
  }
  static void Done(void* arg, int32_t) { delete static_cast<Job*>(arg); }

  std::vector<char> in_;
  std::vector<char> out_;
};

void RawConnection(int s) {
  NoDelay(s);
  std::vector<char> buf;
  uint32_t sizes[2];
  while (ReadAll(s, sizes, sizeof(sizes))) {
    buf.resize(std::max(sizes[0], sizes[1]));
    if (!ReadAll(s, buf.data(), sizes[0]) || !WriteAll(s, buf.data(), sizes[1])) break;
  }
  close(s);
}

// The shared-connection frames, in 32-bit numbers. Request: {call id low,
// call id high, request bytes, reply bytes}, then the request bytes. Reply:
// {call id low, call id high, reply bytes}, then the reply bytes.
constexpr size_t kSharedReqHead = 16;
constexpr size_t kSharedRespHead = 12;

// Reads from `s` as much as has arrived (the buffer grows to hold a whole
// frame) and hands each complete frame to `frame`, which returns its length
// or 0 when the frame is not complete yet; then calls `afterBatch`. Returns
// when the peer closes, a read fails or `afterBatch` returns false.
void ReadFrames(int s, const std::function<size_t(const char*, size_t)>& frame,
                const std::function<bool()>& afterBatch) {
  std::vector<char> in(64 << 10);
  size_t have = 0;
  for (;;) {
    if (have == in.size()) in.resize(in.size() * 2);
    ssize_t got = recv(s, in.data() + have, in.size() - have, 0);
    if (got <= 0) return;
    have += static_cast<size_t>(got);
    size_t pos = 0;
    while (pos < have) {
      size_t used = frame(in.data() + pos, have - pos);
      if (used == 0) break;
      pos += used;
    }
    if (!afterBatch()) return;
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
  }
}

// One thread per shared connection (the benchmark opens one for each
// baseline): all requests that have arrived are answered with one write.
void ServeShared(int s) {
  NoDelay(s);
  {
    std::vector<char> out;
    ReadFrames(
        s,
        [&out](const char* p, size_t n) -> size_t {
          uint32_t head[4];
          if (n < kSharedReqHead) return 0;
          std::memcpy(head, p, sizeof(head));
          if (n - kSharedReqHead < head[2]) return 0;
          uint32_t reply[3] = {head[0], head[1], head[3]};
          size_t at = out.size();
          out.resize(at + kSharedRespHead + head[3]);
          std::memcpy(out.data() + at, reply, sizeof(reply));
          return kSharedReqHead + head[2];
        },
        [&out, s] {
          bool ok = out.empty() || WriteAll(s, out.data(), out.size());
          out.clear();
          return ok;
        });
  }
  close(s);
}

int Listen(uint16_t* port) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  bind(ls, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  listen(ls, 64);
  socklen_t len = sizeof(sa);
  getsockname(ls, reinterpret_cast<struct sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return ls;
}

// What a process reports of itself for the per-call counts.
struct Usage {
  long contextSwitches;
  int64_t cpuMicros;  // user + system, all threads
};

Usage OwnUsage() {
  struct rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const struct timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return {ru.ru_nvcsw + ru.ru_nivcsw, us(ru.ru_utime) + us(ru.ru_stime)};
}

// The RPC loop's look for work after activity (RpcServer::SetSpinMicros and
// SetSpinHitFloor), set alike in both processes.
struct SpinSetting {
  const char* name;
  int micros;
  int floorPercent;
};
const SpinSetting kDefaultSpin = {"default", RpcServer::kDefaultSpinMicros,
                                  RpcServer::kDefaultSpinHitFloorPercent};
// The settings --rpc_spin_compare measures side by side; "always50" is the
// loop as it was before the look learnt to stop.
const SpinSetting kCompareSpins[] = {{"off", 0, 0},
                                     {"always10", 10, 0},
                                     {"always50", 50, 0},
                                     {"adaptive50_floor50", 50, 50},
                                     {"adaptive50_floor75", 50, 75}};
bool g_CompareSpins = false;
// The setting both processes start with (--rpc_spin=MICROS,PERCENT).
SpinSetting g_StartSpin = kDefaultSpin;

void SetOwnSpin(const SpinSetting& s) {
  RpcRunOnRpcThread(
      [](void* a) {
        const SpinSetting* set = static_cast<const SpinSetting*>(a);
        TheRpcServer()->SetSpinMicros(set->micros);
        TheRpcServer()->SetSpinHitFloor(set->floorPercent);
      },
      const_cast<SpinSetting*>(&s));
}

// Takes --rpc_spin and --rpc_spin_compare out of the arguments.
void TakeSpinFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; i++) {
    int micros = 0, percent = 0;
    if (std::sscanf(argv[i], "--rpc_spin=%d,%d", &micros, &percent) == 2) {
      g_StartSpin = {"start", micros, percent};
    } else if (std::strcmp(argv[i], "--rpc_spin_compare") == 0) {
      g_CompareSpins = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
}

// The child serves until the parent closes the control pipe; each 'u' read
// from it is answered with the child's Usage on the report pipe.
[[noreturn]] void ServeChild(int reportFd, int controlFd) {
  static BenchProgram program;
  RpcProgram* programs[] = {&program};
  int rpcPort = RpcStartWithPrograms(0, nullptr, programs, 1);
  SetOwnSpin(g_StartSpin);
  uint16_t ports[3] = {static_cast<uint16_t>(rpcPort), 0, 0};
  int ls = Listen(&ports[1]);
  int shared = Listen(&ports[2]);
  if (write(reportFd, ports, sizeof(ports)) != sizeof(ports)) _exit(1);
  std::thread([ls] {
    for (;;) {
      int s = accept(ls, nullptr, nullptr);
      if (s < 0) break;
      std::thread(RawConnection, s).detach();
    }
  }).detach();
  std::thread([shared] {
    for (;;) {
      int s = accept(shared, nullptr, nullptr);
      if (s < 0) break;
      std::thread(ServeShared, s).detach();
    }
  }).detach();
  char c;
  while (read(controlFd, &c, 1) > 0) {
    if (c == 'u') {
      Usage u = OwnUsage();
      if (write(reportFd, &u, sizeof(u)) != sizeof(u)) _exit(1);
    } else if (c == 's') {
      // A spin setting: micros and percent, then an answer once it holds.
      int v[2];
      if (read(controlFd, v, sizeof(v)) != sizeof(v)) _exit(1);
      SetOwnSpin({"set", v[0], v[1]});
      if (write(reportFd, &c, 1) != 1) _exit(1);
    }
  }
  _exit(0);
}

// --- raw clients

int RawConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  NoDelay(s);
  return s;
}

// Sends the 8 size bytes and `req` request bytes in one send, then reads
// the `resp` reply bytes.
bool RawCall(int s, std::vector<char>* buf, uint32_t req, uint32_t resp) {
  uint32_t sizes[2] = {req, resp};
  buf->resize(std::max<size_t>(8 + size_t{req}, resp));
  memcpy(buf->data(), sizes, sizeof(sizes));
  return WriteAll(s, buf->data(), 8 + size_t{req}) && ReadAll(s, buf->data(), resp);
}

// The client side of the shared connection: callers send under a lock and
// sleep on a futex word of their own until the reader thread has seen their
// reply. The call id is the address of that word: the server is our own and
// echoes it, so no table (and no lock on the way back) is needed.
class SharedRaw {
 public:
  bool Connect() {
    s_ = RawConnect(g_SharedPort);
    if (s_ < 0) return false;
    reader_ = std::thread([this] { ReadReplies(); });
    return true;
  }
  void Close() {
    if (s_ < 0) return;
    shutdown(s_, SHUT_RDWR);
    reader_.join();
    close(s_);
    s_ = -1;
  }

  // One call of `req` request and `resp` reply bytes (frame heads
  // included).
  bool Call(uint32_t req, uint32_t resp) {
    std::atomic<uint32_t> done{0};
    uint64_t id = reinterpret_cast<uintptr_t>(&done);
    thread_local std::vector<char> buf;
    buf.resize(std::max<size_t>(req, kSharedReqHead));
    uint32_t head[4] = {
        static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32),
        static_cast<uint32_t>(buf.size() - kSharedReqHead),
        static_cast<uint32_t>(std::max<size_t>(resp, kSharedRespHead) - kSharedRespHead)};
    std::memcpy(buf.data(), head, sizeof(head));
    {
      std::lock_guard<std::mutex> l(sendMu_);
      if (!WriteAll(s_, buf.data(), buf.size())) return false;
    }
    while (done.load(std::memory_order_acquire) == 0) {
      // The reader touches no word once the connection is gone.
      if (broken_.load(std::memory_order_acquire)) return false;
      struct timespec wait = {0, 100 * 1000 * 1000};  // only to notice broken_
      syscall(SYS_futex, &done, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
    return true;
  }

 private:
  void ReadReplies() {
    ReadFrames(
        s_,
        [](const char* p, size_t n) -> size_t {
          uint32_t head[3];
          if (n < kSharedRespHead) return 0;
          std::memcpy(head, p, sizeof(head));
          if (n - kSharedRespHead < head[2]) return 0;
          auto* done = reinterpret_cast<std::atomic<uint32_t>*>(
              static_cast<uintptr_t>(head[0] | uint64_t{head[1]} << 32));
          // A caller that sees the store may return before the wake: a
          // late wake of a dead word is harmless.
          done->store(1, std::memory_order_release);
          syscall(SYS_futex, done, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
          return kSharedRespHead + head[2];
        },
        [] { return true; });
    broken_.store(true, std::memory_order_release);
  }

  int s_ = -1;
  std::thread reader_;
  std::mutex sendMu_;
  std::atomic<bool> broken_{false};
};

SharedRaw g_Shared;

// The other client of the shared server: one call at a time on one
// connection, the lock held from the request's send to the reply's end.
class LockedRaw {
 public:
  bool Connect() {
    s_ = RawConnect(g_SharedPort);
    return s_ >= 0;
  }
  void Close() {
    if (s_ >= 0) close(s_);
    s_ = -1;
  }

  // One call of `req` request and `resp` reply bytes (frame heads
  // included).
  bool Call(uint32_t req, uint32_t resp) {
    std::lock_guard<std::mutex> l(mu_);
    buf_.resize(std::max<size_t>({req, resp, kSharedReqHead, kSharedRespHead}));
    uint32_t body = static_cast<uint32_t>(std::max<size_t>(req, kSharedReqHead) - kSharedReqHead);
    uint32_t head[4] = {
        0, 0, body,
        static_cast<uint32_t>(std::max<size_t>(resp, kSharedRespHead) - kSharedRespHead)};
    std::memcpy(buf_.data(), head, sizeof(head));
    if (!WriteAll(s_, buf_.data(), kSharedReqHead + body)) return false;
    uint32_t reply[3];
    return ReadAll(s_, reply, sizeof(reply)) && ReadAll(s_, buf_.data(), reply[2]);
  }

 private:
  int s_ = -1;
  std::mutex mu_;
  std::vector<char> buf_;
};

LockedRaw g_Locked;

// --- benchmarks

std::string SmallText() { return std::string(64, 's'); }

bool SetSpin(const SpinSetting& s);

// Small calls with both loops on spin setting `spin` (set by the first
// thread; the others start with it at the loop's barrier).
void RpcSpinCall(benchmark::State& st, const SpinSetting* spin) {
  if (st.thread_index() == 0 && !SetSpin(*spin)) {
    st.SkipWithError("spin setting failed");
    return;
  }
  RpcHeader req = TestMessage(0, SmallText());
  RpcHeader resp;
  for (auto _ : st) {
    int rc = RpcSendAndWait(g_Binding, kTestProgram, kSmall, &req, 0, nullptr, &resp, 0, nullptr,
                            nullptr, nullptr);
    if (rc != 0) {
      st.SkipWithError("call failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

bool SmallRpc() {
  static thread_local RpcHeader req = TestMessage(0, SmallText());
  static thread_local RpcHeader resp;
  return RpcSendAndWait(g_Binding, kTestProgram, kSmall, &req, 0, nullptr, &resp, 0, nullptr,
                        nullptr, nullptr) == 0;
}

bool SmallMux() { return g_Shared.Call(g_SmallFrame, g_SmallFrame); }
bool SmallLocked() { return g_Locked.Call(g_SmallFrame, g_SmallFrame); }

void RawSharedCall(benchmark::State& st, bool (*call)()) {
  for (auto _ : st) {
    if (!call()) {
      st.SkipWithError("shared raw call failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void RpcSmallCall(benchmark::State& st) { RpcSpinCall(st, &g_StartSpin); }

void RawPingPong(benchmark::State& st) {
  static thread_local int s = -1;
  if (s < 0) s = RawConnect(g_RawPort);
  std::vector<char> buf;
  for (auto _ : st) {
    if (!RawCall(s, &buf, g_SmallFrame - 8, g_SmallFrame)) {
      st.SkipWithError("raw call failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void RpcBulkRequest(benchmark::State& st) {
  std::vector<char> data(kBulk, 'b');
  struct iovec iov = {data.data(), data.size()};
  RpcHeader req = TestMessage(0, "bulk");
  RpcHeader resp;
  for (auto _ : st) {
    if (RpcSendAndWait(g_Binding, kTestProgram, kTakeBulk, &req, 1, &iov, &resp, 0, nullptr,
                       nullptr, nullptr) != 0) {
      st.SkipWithError("call failed");
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * kBulk);
}

void RpcBulkReply(benchmark::State& st) {
  std::vector<char> data(kBulk);
  struct iovec iov = {data.data(), data.size()};
  RpcHeader req = TestMessage(0, "bulk");
  RpcHeader resp;
  for (auto _ : st) {
    iov.iov_len = data.size();
    if (RpcSendAndWait(g_Binding, kTestProgram, kGiveBulk, &req, 0, nullptr, &resp, 1, &iov,
                       nullptr, nullptr) != 0) {
      st.SkipWithError("call failed");
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * kBulk);
}

void RawBulk(benchmark::State& st, bool toServer) {
  static thread_local int s = -1;
  if (s < 0) s = RawConnect(g_RawPort);
  std::vector<char> buf;
  for (auto _ : st) {
    uint32_t req = toServer ? kBulk : 64, resp = toServer ? 64 : kBulk;
    if (!RawCall(s, &buf, req, resp)) {
      st.SkipWithError("raw call failed");
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * kBulk);
}

// --- system calls and context switches per call

constexpr int kCountedCalls = 2000;

int g_ControlFd = -1;  // to the server process: 'u' asks for its Usage, 's' sets the spin
int g_ReportFd = -1;   // from the server process

bool ServerUsage(Usage* u) {
  char c = 'u';
  if (write(g_ControlFd, &c, 1) != 1) return false;
  char* p = reinterpret_cast<char*>(u);
  size_t n = sizeof(*u);
  while (n > 0) {
    ssize_t got = read(g_ReportFd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Both processes' loops take setting s.
bool SetSpin(const SpinSetting& s) {
  SetOwnSpin(s);
  char c = 's';
  int v[2] = {s.micros, s.floorPercent};
  return write(g_ControlFd, &c, 1) == 1 && write(g_ControlFd, v, sizeof(v)) == sizeof(v) &&
         read(g_ReportFd, &c, 1) == 1;
}

bool SmallRaw() {
  struct Conn {
    int s = RawConnect(g_RawPort);
    std::vector<char> buf;
    ~Conn() {
      if (s >= 0) close(s);
    }
  };
  static thread_local Conn c;
  return c.s >= 0 && RawCall(c.s, &c.buf, g_SmallFrame - 8, g_SmallFrame);
}

std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return tids;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  closedir(d);
  return tids;
}

pid_t TracerOf(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 10, "TracerPid:") == 0) return std::atoi(line.c_str() + 10);
  }
  return -1;
}

// `strace -c` attached to some threads of a process (or, with `follow`, to
// all of them and those they start) until Stop.
class Strace {
 public:
  bool Start(pid_t pid, const std::vector<pid_t>& tids, bool follow) {
    char tmpl[] = "/tmp/bench_rpc_strace_XXXXXX";
    const char* tmpdir = std::getenv("TMPDIR");
    out_ = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
           (tmpl + 4);  // "/bench_rpc_strace_XXXXXX"
    int fd = mkstemp(&out_[0]);
    if (fd < 0) return false;
    close(fd);
    std::vector<std::string> args = {"strace", "-c", "-q", "-o", out_};
    if (follow) args.push_back("-f");
    for (pid_t t : tids) {
      args.push_back("-p");
      args.push_back(std::to_string(t));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    tracer_ = fork();
    if (tracer_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (tracer_ < 0) return false;
    // Bounded wait until every thread is stopped-and-traced by it.
    for (int i = 0; i < 1000; i++) {
      int status;
      if (waitpid(tracer_, &status, WNOHANG) == tracer_) {
        tracer_ = -1;
        return false;
      }
      bool all = true;
      for (pid_t t : follow ? Threads(pid) : tids) all = all && TracerOf(pid, t) == tracer_;
      if (all) return true;
      usleep(10000);
    }
    Stop();
    return false;
  }

  // Detaches; returns the calls by system call name (empty on failure).
  std::map<std::string, long> Stop() {
    std::map<std::string, long> calls;
    if (tracer_ > 0) {
      kill(tracer_, SIGINT);
      waitpid(tracer_, nullptr, 0);
      tracer_ = -1;
      // "% time  seconds  usecs/call  calls  [errors]  syscall"
      std::ifstream f(out_);
      std::string line;
      while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> t;
        for (std::string w; in >> w;) t.push_back(w);
        if (t.size() < 5 || !std::isdigit(static_cast<unsigned char>(t[0][0]))) continue;
        calls[t.back()] = std::atol(t[3].c_str());
      }
    }
    if (!out_.empty()) unlink(out_.c_str());
    out_.clear();
    return calls;
  }

 private:
  pid_t tracer_ = -1;
  std::string out_;
};

// Runs kCountedCalls calls of `call` split over `threads` callers. Each
// caller makes one call first (connections and thread state are set up
// outside the window) and waits; `window(go)` runs on this thread and calls
// go(), which releases the callers and returns when all their calls are
// done; a window that does not call go() ends the callers unused. The
// callers end only after the window.
bool CallersWindow(int threads, bool (*call)(),
                   const std::function<void(const std::function<void()>&)>& window) {
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0, done = 0;
  bool go = false, release = false, ok = true;
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; i++) {
    int n = kCountedCalls / threads + (i < kCountedCalls % threads ? 1 : 0);
    callers.emplace_back([&, n] {
      bool good = call();
      std::unique_lock<std::mutex> l(mu);
      ready++;
      cv.notify_all();
      // A window that gives up (no strace) releases without a go.
      cv.wait(l, [&] { return go || release; });
      if (!go) return;
      l.unlock();
      for (int k = 0; k < n && good; k++) good = call();
      l.lock();
      ok = ok && good;
      done++;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ready == threads; });
  }
  window([&] {
    std::unique_lock<std::mutex> l(mu);
    go = true;
    cv.notify_all();
    cv.wait(l, [&] { return done == threads; });
  });
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (std::thread& t : callers) t.join();
  return ok;
}

std::string PerCall(const std::map<std::string, long>& calls) {
  auto total = calls.find("total");
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f",
                total == calls.end() ? 0.0 : double(total->second) / kCountedCalls);
  std::string s = buf;
  std::vector<std::pair<long, std::string>> top;
  for (const auto& e : calls) {
    if (e.first != "total") top.push_back({e.second, e.first});
  }
  std::sort(top.rbegin(), top.rend());
  s += " (";
  // The five most frequent, down to 0.01 per call.
  for (size_t i = 0; i < top.size() && i < 5 && top[i].first * 100 >= kCountedCalls; i++) {
    std::snprintf(buf, sizeof(buf), "%s%s %.2f", i > 0 ? ", " : "", top[i].second.c_str(),
                  double(top[i].first) / kCountedCalls);
    s += buf;
  }
  return s + ")";
}

// One window of counted calls: this process's and the server's usage
// before and after it. False when the calls failed.
bool UsageWindow(int threads, bool (*call)(), Usage* c0, Usage* c1, Usage* s0, Usage* s1) {
  return CallersWindow(threads, call, [&](const std::function<void()>& go) {
    *c0 = OwnUsage();
    ServerUsage(s0);
    go();
    *c1 = OwnUsage();
    ServerUsage(s1);
  });
}

// Processor time per call of each process, all threads, untraced.
void ProcessorPerCall(const char* what, int threads, bool (*call)()) {
  Usage c0 = {}, c1 = {}, s0 = {}, s1 = {};
  bool ok = UsageWindow(threads, call, &c0, &c1, &s0, &s1);
  if (!ok) return;
  std::printf("processor per call, %s, %d caller%s back to back: client %.2f us, server %.2f us\n",
              what, threads, threads == 1 ? "" : "s",
              double(c1.cpuMicros - c0.cpuMicros) / kCountedCalls,
              double(s1.cpuMicros - s0.cpuMicros) / kCountedCalls);
}

void CountPerCall(const char* what, int threads, bool (*call)(), pid_t serverPid) {
  std::string label =
      std::string(what) + ", " + std::to_string(threads) + (threads == 1 ? " caller" : " callers");
  Usage c0 = {}, c1 = {}, s0 = {}, s1 = {};
  bool ok = UsageWindow(threads, call, &c0, &c1, &s0, &s1);
  if (!ok) {
    std::printf("%s: calls failed\n", label.c_str());
    return;
  }
  std::printf(
      "context switches per call, %s: client %.2f, server %.2f; processor per call: client"
      " %.2f us, server %.2f us\n",
      label.c_str(), double(c1.contextSwitches - c0.contextSwitches) / kCountedCalls,
      double(s1.contextSwitches - s0.contextSwitches) / kCountedCalls,
      double(c1.cpuMicros - c0.cpuMicros) / kCountedCalls,
      double(s1.cpuMicros - s0.cpuMicros) / kCountedCalls);

  std::map<std::string, long> client, server;
  bool traced = false;
  ok = CallersWindow(threads, call, [&](const std::function<void()>& go) {
    // Every thread of this process but this one, which only coordinates.
    std::vector<pid_t> tids = Threads(getpid());
    tids.erase(std::remove(tids.begin(), tids.end(), getpid()), tids.end());
    Strace c, s;
    if (!c.Start(getpid(), tids, false)) return;
    if (!s.Start(serverPid, {serverPid}, true)) {
      c.Stop();
      return;
    }
    go();
    client = c.Stop();
    server = s.Stop();
    traced = Threads(getpid()).size() == tids.size() + 1;
  });
  if (!ok || client.empty() || server.empty()) {
    std::printf("system calls per call, %s: not counted (strace missing or not allowed)\n",
                label.c_str());
    return;
  }
  std::printf("system calls per call, %s:%s\n  client %s\n  server %s\n", label.c_str(),
              traced ? "" : " (a thread started during the run was not counted)",
              PerCall(client).c_str(), PerCall(server).c_str());
}

// The thread id of this process's RPC thread.
pid_t RpcThreadId() {
  pid_t tid = 0;
  RpcRunOnRpcThread(
      [](void* a) { *static_cast<pid_t*>(a) = static_cast<pid_t>(syscall(SYS_gettid)); }, &tid);
  return tid;
}

// A thread's processor time so far, from the scheduler's own account.
uint64_t ThreadCpuNs(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

// The client's RPC thread alone: its processor time per call (from the
// scheduler's own account, untraced) and, under strace, its system calls
// per call. What the loop spends per call bounds the calls per second of
// many callers on one connection, whatever else runs on the machine.
void RpcThreadPerCall(int threads) {
  const pid_t tid = RpcThreadId();
  auto cpuNs = [tid] { return ThreadCpuNs(tid); };
  uint64_t before = 0, after = 0;
  bool ok = CallersWindow(threads, SmallRpc, [&](const std::function<void()>& go) {
    before = cpuNs();
    go();
    after = cpuNs();
  });
  std::map<std::string, long> calls;
  if (ok) {
    ok = CallersWindow(threads, SmallRpc, [&](const std::function<void()>& go) {
      Strace st;
      if (!st.Start(getpid(), {tid}, false)) return;
      go();
      calls = st.Stop();
    });
  }
  if (!ok) {
    std::printf("RPC thread, %d callers: calls failed\n", threads);
    return;
  }
  std::printf(
      "RPC thread per call, %d caller%s: %.2f us of processor (its looks for work"
      " included); system calls %s\n",
      threads, threads == 1 ? "" : "s", double(after - before) / 1000.0 / kCountedCalls,
      calls.empty() ? "not counted" : PerCall(calls).c_str());
}

// Calls with a pause between them (one caller): what the loops spend per
// call when the next message does not follow at once, i.e. the cost of a
// look for work that finds nothing. Processor time of each whole process
// and of the client's RPC thread, untraced.
constexpr int kSparseCalls = 1000;

void SparsePerCall(const char* what, bool (*call)(), int gapMicros) {
  const pid_t tid = RpcThreadId();
  auto rpcThreadNs = [tid] { return ThreadCpuNs(tid); };
  if (!call()) return;
  Usage c0 = OwnUsage(), s0 = {}, c1 = {}, s1 = {};
  ServerUsage(&s0);
  uint64_t t0 = rpcThreadNs();
  bool ok = true;
  for (int i = 0; i < kSparseCalls && ok; i++) {
    struct timespec gap = {0, gapMicros * 1000L};
    nanosleep(&gap, nullptr);
    ok = call();
  }
  uint64_t t1 = rpcThreadNs();
  c1 = OwnUsage();
  ServerUsage(&s1);
  if (!ok) {
    std::printf("%s, calls %d us apart: calls failed\n", what, gapMicros);
    return;
  }
  std::printf(
      "processor per call, %s, calls %d us apart: client %.2f us (its RPC thread %.2f us),"
      " server %.2f us\n",
      what, gapMicros, double(c1.cpuMicros - c0.cpuMicros) / kSparseCalls,
      std::strcmp(what, "rpc") == 0 ? double(t1 - t0) / 1000.0 / kSparseCalls : 0.0,
      double(s1.cpuMicros - s0.cpuMicros) / kSparseCalls);
}

// Ratios of medians over the repetitions of each benchmark, with the
// spread of ours: [its slowest, its fastest] against the baseline's median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      double rate = 0;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate = it->second;
      std::string name = r.run_name.str();
      times_[name].push_back(r.GetAdjustedRealTime());
      rates_[name].push_back(rate);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void TimeRatio(const std::string& what, const std::string& ours,
                 const std::string& theirs) const {
    Print(what, times_, ours, theirs, false);
  }
  void RateRatio(const std::string& what, const std::string& ours,
                 const std::string& theirs) const {
    Print(what, rates_, ours, theirs, true);
  }

 private:
  using Samples = std::map<std::string, std::vector<double>>;
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static void Print(const std::string& what, const Samples& samples, const std::string& ours,
                    const std::string& theirs, bool rates) {
    auto a = samples.find(ours), b = samples.find(theirs);
    if (a == samples.end() || b == samples.end() || a->second.empty() || b->second.empty()) return;
    double base = Median(b->second);
    if (base <= 0) return;
    auto mm = std::minmax_element(a->second.begin(), a->second.end());
    std::printf("%s: %.2f [%.2f-%.2f]", what.c_str(), Median(a->second) / base, *mm.first / base,
                *mm.second / base);
    if (rates) std::printf("  (%.0f vs %.0f per second)", Median(a->second), base);
    std::printf("\n");
  }

  Samples times_;
  Samples rates_;
};

}  // namespace

int main(int argc, char** argv) {
  TakeSpinFlags(&argc, argv);
  int report[2], control[2];
  if (pipe(report) != 0 || pipe(control) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    close(control[1]);
    ServeChild(report[1], control[0]);
  }
  close(report[1]);
  close(control[0]);
  g_ReportFd = report[0];
  g_ControlFd = control[1];
  uint16_t ports[3];
  if (read(report[0], ports, sizeof(ports)) != sizeof(ports) || ports[0] == 0) {
    std::fprintf(stderr, "the server process did not start\n");
    return 1;
  }
  g_RpcPort = ports[0];
  g_RawPort = ports[1];
  g_SharedPort = ports[2];
  if (RpcInit(0, nullptr) <= 0) return 1;
  SetOwnSpin(g_StartSpin);
  if (!g_Shared.Connect() || !g_Locked.Connect()) {
    std::fprintf(stderr, "no shared raw connection\n");
    return 1;
  }
  g_Binding = CreateBindingFor(kLoopback, g_RpcPort, nullptr, 1);
  {
    // Measure the small call's frame on the wire, for a raw ping-pong of
    // the same size.
    RpcHeader req = TestMessage(0, SmallText());
    RpcHeader resp;
    RpcSendAndWait(g_Binding, kTestProgram, kSmall, &req, 0, nullptr, &resp, 0, nullptr, nullptr,
                   nullptr);
    uint64_t before = g_RpcStats.bytesBuilt.load();
    RpcSendAndWait(g_Binding, kTestProgram, kSmall, &req, 0, nullptr, &resp, 0, nullptr, nullptr,
                   nullptr);
    g_SmallFrame = static_cast<uint32_t>(g_RpcStats.bytesBuilt.load() - before);
  }

  using benchmark::RegisterBenchmark;
  RegisterBenchmark("roundtrip/rpc", RpcSmallCall)->UseRealTime();
  RegisterBenchmark("roundtrip/raw", RawPingPong)->UseRealTime();
  if (g_CompareSpins) {
    for (const SpinSetting& sp : kCompareSpins) {
      RegisterBenchmark((std::string("roundtrip/rpc_") + sp.name).c_str(), RpcSpinCall, &sp)
          ->UseRealTime();
      RegisterBenchmark((std::string("calls/rpc_") + sp.name).c_str(), RpcSpinCall, &sp)
          ->Threads(8)
          ->UseRealTime();
    }
  }
  for (int t : {1, 8, 32}) {
    RegisterBenchmark("calls/rpc", RpcSmallCall)->Threads(t)->UseRealTime();
    RegisterBenchmark("calls/raw", RawPingPong)->Threads(t)->UseRealTime();
    RegisterBenchmark("calls/raw_mux", RawSharedCall, SmallMux)->Threads(t)->UseRealTime();
    RegisterBenchmark("calls/raw_lock", RawSharedCall, SmallLocked)->Threads(t)->UseRealTime();
  }
  RegisterBenchmark("bulk_to_server/rpc", RpcBulkRequest)->UseRealTime();
  RegisterBenchmark("bulk_to_server/raw", RawBulk, true)->UseRealTime();
  RegisterBenchmark("bulk_from_server/rpc", RpcBulkReply)->UseRealTime();
  RegisterBenchmark("bulk_from_server/raw", RawBulk, false)->UseRealTime();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsmall call frame: %u bytes each way\n", g_SmallFrame);
  reporter.TimeRatio("round trip, rpc time / raw time (goal <= 1.25)", "roundtrip/rpc/real_time",
                     "roundtrip/raw/real_time");
  if (g_CompareSpins) {
    for (const SpinSetting& sp : kCompareSpins) {
      reporter.TimeRatio(std::string("round trip, spin ") + sp.name + ", rpc / raw",
                         std::string("roundtrip/rpc_") + sp.name + "/real_time",
                         "roundtrip/raw/real_time");
    }
    for (const SpinSetting& sp : kCompareSpins) {
      reporter.RateRatio(
          std::string("calls per second, 8 threads, spin ") + sp.name + ", rpc / raw",
          std::string("calls/rpc_") + sp.name + "/real_time/threads:8",
          "calls/raw/real_time/threads:8");
    }
  }
  for (int t : {1, 8, 32}) {
    std::string suffix = "/real_time/threads:" + std::to_string(t);
    std::string what = "calls per second, " + std::to_string(t) + " threads, rpc / raw";
    reporter.RateRatio(what.c_str(), "calls/rpc" + suffix, "calls/raw" + suffix);
    for (const char* one : {"_mux", "_lock"}) {
      reporter.RateRatio((what + one).c_str(), "calls/rpc" + suffix, "calls/raw" + (one + suffix));
    }
  }
  reporter.RateRatio("1 MiB to the server, rpc / raw bandwidth (goal >= 0.7)",
                     "bulk_to_server/rpc/real_time", "bulk_to_server/raw/real_time");
  reporter.RateRatio("1 MiB from the server, rpc / raw bandwidth (goal >= 0.7)",
                     "bulk_from_server/rpc/real_time", "bulk_from_server/raw/real_time");
  std::printf(
      "\n%d small calls per count; the system call lines add every thread of the"
      " process\n",
      kCountedCalls);
  if (!SetSpin(g_StartSpin)) return 1;
  for (int t : {1, 8, 32}) RpcThreadPerCall(t);
  for (int gap : {20, 200}) {
    SparsePerCall("rpc", SmallRpc, gap);
    SparsePerCall("raw", SmallRaw, gap);
  }
  if (g_CompareSpins) {
    // Processor time per call of each setting, in turns, every count
    // repeated kCompareRounds times so that the settings meet alike loads.
    constexpr int kCompareRounds = 5;
    for (int round = 0; round < kCompareRounds; round++) {
      for (const SpinSetting& sp : kCompareSpins) {
        if (!SetSpin(sp)) return 1;
        std::printf("spin %s, round %d:\n", sp.name, round + 1);
        RpcThreadPerCall(1);
        RpcThreadPerCall(8);
        ProcessorPerCall("rpc", 1, SmallRpc);
        SparsePerCall("rpc", SmallRpc, 200);
      }
      ProcessorPerCall("raw", 1, SmallRaw);
      SparsePerCall("raw", SmallRaw, 200);
    }
    if (!SetSpin(g_StartSpin)) return 1;
  }
  for (int t : {1, 8}) {
    CountPerCall("rpc", t, SmallRpc, child);
    CountPerCall("raw", t, SmallRaw, child);
    CountPerCall("raw_mux", t, SmallMux, child);
    CountPerCall("raw_lock", t, SmallLocked, child);
  }
  benchmark::Shutdown();
  g_Shared.Close();
  g_Locked.Close();
  close(control[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
