// The RPC transport against raw loopback TCP, in the same run.
//
// A child process (forked before anything else starts) serves the test
// program over the library's RPC layer and, beside it, a raw TCP echo
// server: each request is {request bytes, reply bytes} as two 32-bit
// numbers followed by the request bytes, answered with that many bytes.
// The parent measures:
//   - small-call round trips: a blocking RPC with a small message against a
//     raw ping-pong of the same frame sizes;
//   - calls per second with 1, 8 and 32 caller threads (RPC callers share
//     one binding; raw callers have a connection each);
//   - 1 MiB of bulk data each way against raw loopback TCP bandwidth.
// The ratio lines at the end divide the RPC time by the raw time (round
// trips) or the RPC rate by the raw rate (throughput and bandwidth).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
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

[[noreturn]] void ServeChild(int reportFd, int quitFd) {
  static BenchProgram program;
  RpcProgram* programs[] = {&program};
  int rpcPort = RpcStartWithPrograms(0, nullptr, programs, 1);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  bind(ls, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  listen(ls, 64);
  socklen_t len = sizeof(sa);
  getsockname(ls, reinterpret_cast<struct sockaddr*>(&sa), &len);
  uint16_t ports[2] = {static_cast<uint16_t>(rpcPort), ntohs(sa.sin_port)};
  if (write(reportFd, ports, sizeof(ports)) != sizeof(ports)) _exit(1);
  std::thread([ls] {
    for (;;) {
      int s = accept(ls, nullptr, nullptr);
      if (s < 0) break;
      std::thread(RawConnection, s).detach();
    }
  }).detach();
  char c;
  while (read(quitFd, &c, 1) > 0) {
  }
  _exit(0);
}

// --- raw clients

int RawConnect() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(g_RawPort);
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

// --- benchmarks

std::string SmallText() { return std::string(64, 's'); }

void RpcSmallCall(benchmark::State& st) {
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

void RawPingPong(benchmark::State& st) {
  static thread_local int s = -1;
  if (s < 0) s = RawConnect();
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
  if (s < 0) s = RawConnect();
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      double rate = 0;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate = it->second;
      std::string name = r.run_name.str();
      times_[name] = r.GetAdjustedRealTime();
      rates_[name] = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void TimeRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: %.2f\n", what, a->second / b->second);
  }
  void RateRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    auto a = rates_.find(ours), b = rates_.find(theirs);
    if (a == rates_.end() || b == rates_.end() || b->second <= 0) return;
    std::printf("%s: %.2f  (%.0f vs %.0f per second)\n", what, a->second / b->second, a->second,
                b->second);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  int report[2], quit[2];
  if (pipe(report) != 0 || pipe(quit) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    close(quit[1]);
    ServeChild(report[1], quit[0]);
  }
  close(report[1]);
  close(quit[0]);
  uint16_t ports[2];
  if (read(report[0], ports, sizeof(ports)) != sizeof(ports) || ports[0] == 0) {
    std::fprintf(stderr, "the server process did not start\n");
    return 1;
  }
  g_RpcPort = ports[0];
  g_RawPort = ports[1];
  if (RpcInit(0, nullptr) <= 0) return 1;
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
  for (int t : {1, 8, 32}) {
    RegisterBenchmark("calls/rpc", RpcSmallCall)->Threads(t)->UseRealTime();
    RegisterBenchmark("calls/raw", RawPingPong)->Threads(t)->UseRealTime();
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
  reporter.TimeRatio("round trip, rpc time / raw time (goal <= 1.5)", "roundtrip/rpc/real_time",
                     "roundtrip/raw/real_time");
  for (int t : {1, 8, 32}) {
    std::string suffix = "/real_time/threads:" + std::to_string(t);
    std::string what = "calls per second, " + std::to_string(t) + " threads, rpc / raw";
    reporter.RateRatio(what.c_str(), "calls/rpc" + suffix, "calls/raw" + suffix);
  }
  reporter.RateRatio("1 MiB to the server, rpc / raw bandwidth (goal >= 0.7)",
                     "bulk_to_server/rpc/real_time", "bulk_to_server/raw/real_time");
  reporter.RateRatio("1 MiB from the server, rpc / raw bandwidth (goal >= 0.7)",
                     "bulk_from_server/rpc/real_time", "bulk_from_server/raw/real_time");
  benchmark::Shutdown();
  close(quit[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
