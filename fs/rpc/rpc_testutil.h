// Helpers shared by the transport's tests (header only; not part of the
// library).
#ifndef VORN_FS_RPC_RPC_TESTUTIL_H_
#define VORN_FS_RPC_RPC_TESTUTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/bound_endpoint.h"

namespace vorn {
namespace fs {

// A frozen platform clock that only the test moves.
class TestClock {
 public:
  void Install() {
    now_us_.store(port::NowMicros());
    port::SetClockForTest(&Read);
  }
  void Remove() { port::SetClockForTest(nullptr); }
  void AdvanceMs(int64_t ms) { now_us_.fetch_add(ms * 1000); }

 private:
  static int64_t Read() { return now_us_.load(); }
  static inline std::atomic<int64_t> now_us_{0};
};

// Counts events and lets a test wait, bounded, for a number of them.
class Latch {
 public:
  Latch() { mu_.Init(); }
  void Add(int n = 1) {
    port::MutexLock l(&mu_);
    count_ += n;
    cv_.Broadcast();
  }
  int Count() {
    port::MutexLock l(&mu_);
    return count_;
  }
  // Waits until at least n events were counted or about `limitMs` passed
  // (measured on the monotonic clock, so a frozen test clock does not
  // matter). Returns whether n were reached.
  bool WaitFor(int n, int64_t limitMs = 60000) {
    port::MutexLock l(&mu_);
    while (count_ < n) {
      if (cv_.TimedWaitMs(&mu_, limitMs) == port::kTimedOut) return count_ >= n;
    }
    return true;
  }

 private:
  port::Mutex mu_;
  port::CondVar cv_;
  int count_ = 0;
};

// --- Raw sockets (no library transport), bounded in time.

constexpr uint32_t kLoopback = 0x7f000001;
constexpr int kIoLimitMs = 20000;

// A listening socket on 127.0.0.1 with a system-chosen port that this
// process has no binding to (an earlier test's binding to a port the system
// hands out again would be used for this one). Ports passed over stay held
// until a fresh one is found, so the system offers another each time.
inline int RawListen(uint16_t* port) {
  int held[64];
  int nheld = 0;
  int s = -1;
  while (s < 0 && nheld < 64) {
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 || listen(s, 16) != 0) {
      close(s);
      s = -1;
      break;
    }
    socklen_t len = sizeof(sa);
    getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    if (testutil::HasBindingTo(kLoopback, *port)) {
      held[nheld++] = s;
      s = -1;
    }
  }
  for (int i = 0; i < nheld; i++) close(held[i]);
  return s;
}

// Waits for the socket to be readable; false after limitMs.
inline bool RawWaitReadable(int s, int limitMs = kIoLimitMs) {
  struct pollfd p = {s, POLLIN, 0};
  return poll(&p, 1, limitMs) > 0;
}

inline int RawAccept(int ls) {
  if (!RawWaitReadable(ls)) return -1;
  return accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects socket s to 127.0.0.1:port; the socket, or -1 (closed).
inline int RawConnectSocket(int s, uint16_t port) {
  if (s < 0) return -1;
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return s;
}

inline int RawConnect(uint16_t port) {
  return RawConnectSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port);
}

inline bool RawWriteAll(int s, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; false on close, error or time-out.
inline bool RawReadAll(int s, size_t n, std::string* out) {
  out->resize(n);
  size_t off = 0;
  while (off < n) {
    if (!RawWaitReadable(s)) return false;
    ssize_t got = recv(s, &(*out)[off], n - off, 0);
    if (got <= 0) return false;
    off += static_cast<size_t>(got);
  }
  return true;
}

// Whether the peer closed the connection (a read gives 0 or an error)
// within the limit.
inline bool RawSeesClose(int s, int limitMs = kIoLimitMs) {
  char buf[4096];
  for (;;) {
    if (!RawWaitReadable(s, limitMs)) return false;
    ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
}

// Whether nothing arrived and the connection stays open for a moment.
inline bool RawStaysOpen(int s) {
  struct pollfd p = {s, POLLIN, 0};
  return poll(&p, 1, 50) == 0;
}

// --- An encoder and decoder of the frame layout written from the format
// itself (not the library's), for byte-level tests.

struct RawFrame {
  uint32_t totalLen = 0;
  uint32_t hdrLen = 0;
  uint32_t reqLen = 0;
  uint8_t hdrXor = 0;
  uint8_t bodyXor = 0;
  std::string preamble;
  std::string header;
  std::string body;
  std::string bulk;
};

inline uint8_t RawXor(const std::string& s) {
  uint8_t x = 0;
  for (char c : s) x ^= static_cast<uint8_t>(c);
  return x;
}

// An ordinary (11-byte preamble) frame. Lengths and check bytes are those
// of the parts unless overridden through `tweak` before encoding.
inline std::string RawEncode(const std::string& header, const std::string& body,
                             const std::string& bulk, uint32_t* totalOverride = nullptr,
                             int hdrXorFlip = 0, int bodyXorFlip = 0) {
  uint32_t total = static_cast<uint32_t>(7 + header.size() + body.size() + bulk.size());
  if (totalOverride != nullptr) total = *totalOverride;
  std::string out;
  out.push_back(static_cast<char>(total >> 24));
  out.push_back(static_cast<char>(total >> 16));
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total));
  out.push_back(static_cast<char>(header.size() >> 8));
  out.push_back(static_cast<char>(header.size()));
  out.push_back(static_cast<char>(body.size()));
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() >> 16));
  out.push_back(static_cast<char>(RawXor(header) ^ hdrXorFlip));
  out.push_back(static_cast<char>(RawXor(body) ^ bodyXorFlip));
  return out + header + body + bulk;
}

inline bool RawReadFrame(int s, RawFrame* f) {
  if (!RawReadAll(s, 11, &f->preamble)) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f->preamble.data());
  f->totalLen = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  f->hdrLen = (uint32_t{p[4]} << 8) | p[5];
  f->reqLen = uint32_t{p[6]} | (uint32_t{p[7]} << 8) | (uint32_t{p[8]} << 16);
  f->hdrXor = p[9];
  f->bodyXor = p[10];
  if (f->totalLen < 7 + f->hdrLen + f->reqLen) return false;
  return RawReadAll(s, f->hdrLen, &f->header) && RawReadAll(s, f->reqLen, &f->body) &&
         RawReadAll(s, f->totalLen - 7 - f->hdrLen - f->reqLen, &f->bulk);
}

inline std::string Serialize(const google::protobuf::MessageLite& m) {
  std::string s;
  m.SerializePartialToString(&s);
  return s;
}

// A reply header answering request header `req`.
inline RpcHeader ReplyHeaderFor(const RpcHeader& req) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(req.epoch());
  h.set_prog_proc(req.prog_proc());
  h.set_seq(req.seq());
  h.set_callid(req.callid());
  h.set_is_request(false);
  h.set_conn_id(req.conn_id());
  return h;
}

// --- The peer process (testing/rpcpeer), started with fork and exec.

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts the peer on `port` (0: any) and waits, bounded, for the port it
  // prints. Returns the port or 0. `mode` "client" starts the peer's RPC
  // layer as a client's (the library start's), serving nothing of its own.
  // A port the system picked that this process still has a binding to (an
  // earlier test's peer had it) is not used: that peer makes way for another.
  uint16_t Start(uint16_t port = 0, const char* mode = nullptr) {
    for (int i = 0; i < 8; i++) {
      uint16_t p = StartOnce(port, mode);
      if (p == 0 || port != 0 || !testutil::HasBindingTo(kLoopback, p)) return p;
      Stop();
    }
    return 0;
  }

  // Kills the peer at once (it does not close its connections cleanly).
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    CloseFds();
  }

  // Asks the peer to exit (closes its input) and waits, bounded.
  void Stop() {
    if (pid_ <= 0) return;
    CloseFds();
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    Kill();
  }

  uint16_t port() const { return port_; }

 private:
  uint16_t StartOnce(uint16_t port, const char* mode) {
#ifdef VORN_RPCPEER
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string p = std::to_string(port);
      execl(VORN_RPCPEER, VORN_RPCPEER, p.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    char c;
    while (line.size() < 64 && RawWaitReadable(stdout_) && read(stdout_, &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    unsigned p = 0;
    if (sscanf(line.c_str(), "PORT %u", &p) != 1) return 0;
    port_ = static_cast<uint16_t>(p);
    return port_;
#else
    (void)port;
    (void)mode;
    return 0;
#endif
  }

  void CloseFds() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
};

// Milliseconds on the monotonic clock (not the platform clock, which a
// test may have frozen).
inline int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Round trips to the RPC thread until pred() holds; false after limitMs.
template <class Pred>
bool SpinUntil(Pred pred, int64_t limitMs = 20000) {
  int64_t end = MonotonicMs() + limitMs;
  while (!pred()) {
    if (MonotonicMs() > end) return false;
    RpcRunOnRpcThread([](void*) {}, nullptr);
  }
  return true;
}

// Fails every call still waiting out its try time-out (the longest try
// time-out is 300 ticks): what lets a test's caller thread end when the
// test leaves before answering it (testutil::JoiningThread's release).
inline void TimeOutEveryCall() { RpcAdvanceTicks(301); }

// The RPC layer of a test process: started once, serving the test program.
inline testing::TestProgram* TestLayerProgram() {
  static testing::TestProgram* prog = new testing::TestProgram();
  return prog;
}
// Sockets accepted by this process's RPC server and still open.
inline int AcceptedSockets() {
  int n = 0;
  RpcRunOnRpcThread(
      [](void* a) {
        *static_cast<int*>(a) = TheRpcServer()->sets()->Count(SocketSets::kAccepted);
      },
      &n);
  return n;
}

inline int StartTestLayer() {
  RpcProgram* progs[] = {TestLayerProgram()};
  return RpcStartWithPrograms(0, nullptr, progs, 1);
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPC_TESTUTIL_H_
