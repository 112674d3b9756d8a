// The peer process of the secure transport's tests: an RPC layer on
// 127.0.0.1, secure for one cluster when asked, serving the transport's
// test program (7777), a control program (7778) and a test CLDB (2345,
// procedures 190 and 192). It prints "PORT <n>" once it listens, then
// reads commands on its standard input, one a line, and answers each with
// one line; it exits when its input closes.
//
//   vorn_securepeer [--port N] [--cluster NAME] [--key TYPE PATH]...
//                   [--ticket-file PATH] [--setup-server-ticket PATH]
//                   [--secure-cluster NAME] [--default-ticket-file PATH]
//                   [--freeze-clock]
//
// --cluster makes the process secure for NAME (its server is started for
// that cluster); --key loads a key file into a key type; --ticket-file
// loads a ticket-and-key file; --setup-server-ticket sets the process up
// from a server ticket file; --secure-cluster makes calls to NAME secure
// without securing the server; --default-ticket-file names the user's
// default ticket file (read on first use, as a client's is);
// --freeze-clock stops the platform clock, which then moves only by the
// "advance" command.
//
// Commands:
//   ticks N               advance the RPC tick N times
//   advance MS            move the frozen clock on by MS milliseconds
//   blacklist UID MS      blacklist the uid up to MS and close connections
//   unblacklist UID       take the uid off the blacklist
//   answer                answer the held test calls: "HELD <status>..."
//   cldb190 S1 S2 ...     statuses procedure 190 answers, in turn (the last
//                         one repeats); 0 sends the key of type 1
//   cldb192 S             status of procedure 192 (0 issues a ticket)
//   cldbblack UID MS      a blacklist entry the next key answers carry
//   count                 "COUNT <190 requests> <192 requests> <last uid>"
//   keys                  "KEYS <v>..." session-key versions of the bindings
//                         that hold a peer ticket, "-" for none
//   retired               "RETIRED <records of retired keys>"
//   trace N               set the RPC trace level
//   echo PORT CLUSTER     one call of the test program to 127.0.0.1:PORT
//                         over the binding for CLUSTER (the same binding
//                         each time): "ECHO <status>"
// Asynchronous lines: "CALLBACK <status>" when a call back to a caller
// ends (control procedure 1). In a sanitizer build the exit status is 3
// when memory was lost.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkey.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"
#include "fs/common/settings.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcinternal.h"
#include "fs/rpc/rpcsecurerecords.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

port::Mutex g_OutMutex;

void Say(const std::string& line) {
  port::MutexLock l(&g_OutMutex);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// The frozen clock: the real time at start plus what "advance" added.
std::atomic<int64_t> g_FrozenMicros{0};
int64_t FrozenClock() { return g_FrozenMicros.load(); }

constexpr uint32_t kControlProgram = 7778;
constexpr uint16_t kCallBack = 1;

// Procedure 1 answers at once and then calls the caller's test program
// (kHold) back over the same binding; the end of that call is printed.
class ControlProgram : public RpcProgram {
 public:
  ControlProgram() : RpcProgram(kControlProgram) {}

  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t, const char*) override {
    if (proc != kCallBack) {
      b->RejectCall(ctx);
      return 0;
    }
    Job* j = new Job;
    j->reply = testing::TestMessage(0, "called back");
    j->reply.set_is_request(false);
    b->SendReply(ctx, &j->reply, 0, nullptr, &Replied, j, &j->replyWA);
    Job* c = new Job;
    c->req = testing::TestMessage(0, "held by the caller");
    c->callWA.Reset();
    // Never timed out: the call ends when its connection does.
    b->SendRequest(testing::kTestProgram, testing::kHold | LocalProcFlag, &c->req, 0, nullptr,
                   g_RpcTryTimeout.load(), &c->resp, nullptr, &CallDone, c, &c->callWA);
    return 0;
  }

 private:
  struct Job {
    RpcWorkArea replyWA;
    RpcWorkArea callWA;
    RpcHeader reply;
    RpcHeader req;
    RpcHeader resp;
  };
  static void Replied(void* arg, int32_t) { delete static_cast<Job*>(arg); }
  static void CallDone(void* arg, int32_t status) {
    Say("CALLBACK " + std::to_string(status));
    delete static_cast<Job*>(arg);
  }
};

// A CLDB that hands out the process's server key (type 1) and issues
// server tickets made with it.
class TestCldb : public RpcProgram {
 public:
  TestCldb() : RpcProgram(ProgramId::Cldb) {}

  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override {
    Job* j = new Job;
    if (proc == cldb::GetServerKeyProc) {
      count190++;
      cldb::GetServerKeyRequest req;
      if (ParseMessage(&req, bytes, len)) lastUid = req.creds().uid();
      int status = statuses190.empty() ? 0 : statuses190.front();
      if (statuses190.size() > 1) statuses190.erase(statuses190.begin());
      j->keyResp.set_status(status);
      if (status == 0) {
        Security::GetInstance()->GetKey(kServerKeyType, j->keyResp.mutable_serverkey());
        for (auto& e : blacklist) {
          cldb::BlacklistedAeMsg* m = j->keyResp.add_blacklisted_aes();
          m->set_uid(e.first);
          m->set_blacklist_time(e.second);
        }
      }
      b->SendReply(ctx, &j->keyResp, 0, nullptr, &Done, j, &j->wa);
      return 0;
    }
    if (proc == cldb::GetServerTicketProc) {
      count192++;
      cldb::GetServerTicketRequest req;
      ParseMessage(&req, bytes, len);
      lastUid = req.creds().uid();
      j->ticketResp.set_status(status192);
      if (status192 == 0) {
        std::vector<uint32_t> gids(req.creds().gids().begin(), req.creds().gids().end());
        int rc = Security::GetInstance()->GenerateTicketAndKey(
            kServerKeyType, nullptr, 0, req.creds().uid(), gids.data(),
            static_cast<int>(gids.size()), 4000000000ull, 0, false,
            j->ticketResp.mutable_serverticket());
        if (rc != 0) j->ticketResp.set_status(rc);
      }
      b->SendReply(ctx, &j->ticketResp, 0, nullptr, &Done, j, &j->wa);
      return 0;
    }
    delete j;
    b->RejectCall(ctx);
    return 0;
  }

  std::vector<int> statuses190;
  int status192 = 0;
  std::vector<std::pair<uint32_t, uint64_t>> blacklist;
  int count190 = 0;
  int count192 = 0;
  uint32_t lastUid = 0;

 private:
  struct Job {
    RpcWorkArea wa;
    cldb::GetServerKeyResponse keyResp;
    cldb::GetServerTicketResponse ticketResp;
  };
  static void Done(void* arg, int32_t) { delete static_cast<Job*>(arg); }
};

testing::TestProgram g_TestProgram;
ControlProgram g_Control;
TestCldb g_Cldb;

// Runs f on the RPC thread and waits for it.
template <class F>
void OnRpcThread(F f) {
  RpcRunOnRpcThread([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

void BlacklistDone(void* arg, int) { static_cast<std::atomic<bool>*>(arg)->store(true); }

std::string Command(const std::vector<std::string>& w) {
  if (w.empty()) return "ERROR empty";
  const std::string& c = w[0];
  auto num = [&](size_t i) -> uint64_t {
    return i < w.size() ? strtoull(w[i].c_str(), nullptr, 10) : 0;
  };
  if (c == "ticks") {
    RpcAdvanceTicks(static_cast<int>(num(1)));
    return "OK";
  }
  if (c == "advance") {
    g_FrozenMicros.fetch_add(static_cast<int64_t>(num(1)) * 1000);
    // A turn of the loop, so that due timers run.
    OnRpcThread([] {});
    OnRpcThread([] {});
    return "OK";
  }
  if (c == "blacklist") {
    uint32_t uid = static_cast<uint32_t>(num(1));
    uint64_t t = num(2);
    std::atomic<bool> done{false};
    BlacklistAndCloseConnectionsAsync(&uid, &t, 1, false, &BlacklistDone, &done);
    while (!done.load()) OnRpcThread([] {});
    return "OK";
  }
  if (c == "unblacklist") {
    uint32_t uid = static_cast<uint32_t>(num(1));
    RemoveFromBlacklist(&uid, 1);
    OnRpcThread([] {});
    return "OK";
  }
  if (c == "answer") {
    size_t n = 0;
    OnRpcThread([&] {
      n = g_TestProgram.HeldCount();
      g_TestProgram.heldResults.clear();
      g_TestProgram.AnswerHeld();
    });
    std::vector<int> results;
    for (int i = 0; i < 2000; i++) {
      OnRpcThread([&] { results = g_TestProgram.heldResults; });
      if (results.size() >= n) break;
      usleep(1000);
    }
    std::string out = "HELD";
    for (int r : results) out += " " + std::to_string(r);
    return out;
  }
  if (c == "cldb190") {
    OnRpcThread([&] {
      g_Cldb.statuses190.clear();
      for (size_t i = 1; i < w.size(); i++) g_Cldb.statuses190.push_back(atoi(w[i].c_str()));
    });
    return "OK";
  }
  if (c == "cldb192") {
    OnRpcThread([&] { g_Cldb.status192 = static_cast<int>(num(1)); });
    return "OK";
  }
  if (c == "cldbblack") {
    OnRpcThread([&] { g_Cldb.blacklist.emplace_back(static_cast<uint32_t>(num(1)), num(2)); });
    return "OK";
  }
  if (c == "count") {
    std::string out;
    OnRpcThread([&] {
      out = "COUNT " + std::to_string(g_Cldb.count190) + " " + std::to_string(g_Cldb.count192) +
            " " + std::to_string(g_Cldb.lastUid);
    });
    return out;
  }
  if (c == "keys") {
    std::string out = "KEYS";
    OnRpcThread([&] {
      std::vector<RpcConnection*> all;
      CollectSocketConnections(&all);
      for (RpcConnection* conn : all) {
        RpcBinding* b = conn->binding();
        if (b->PeerTicket() == nullptr) continue;
        out += " " + std::to_string(b->SessionKeyVersion());
      }
    });
    return out == "KEYS" ? "KEYS -" : out;
  }
  if (c == "retired") {
    int n = 0;
    OnRpcThread([&] { n = RetiredSessionKeyCount(); });
    return "RETIRED " + std::to_string(n);
  }
  if (c == "trace") {
    RpcServer::SetTraceLevel(static_cast<int>(num(1)));
    return "OK";
  }
  if (c == "echo" && w.size() == 3) {
    RpcBinding* b = CreateBindingFor(0x7f000001, static_cast<uint16_t>(num(1)), w[2].c_str(),
                                     kServerKeyType);
    if (b == nullptr) return "ERROR no binding";
    RpcHeader req = testing::TestMessage(0, "echo");
    RpcHeader resp;
    int rc = RpcSendAndWait(b, testing::kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                            nullptr, nullptr, nullptr);
    if (rc == 0 && resp.aux_text() != "echo") rc = -1;
    return "ECHO " + std::to_string(rc);
  }
  return "ERROR unknown command " + c;
}

int Main(int argc, char** argv) {
  g_OutMutex.Init();
  int port = 0;
  const char* cluster = nullptr;
  Security* sec = Security::GetInstance();
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else if (a == "--cluster" && i + 1 < argc) {
      cluster = argv[++i];
      sec->SetClusterOption(cluster, "secure", "true");
    } else if (a == "--key" && i + 2 < argc) {
      int type = atoi(argv[++i]);
      int rc = sec->LoadKeyFile(type, argv[++i]);
      if (rc != 0) {
        printf("ERROR key file %d\n", rc);
        return 1;
      }
    } else if (a == "--ticket-file" && i + 1 < argc) {
      int rc = sec->SetTicketAndKeyFile(argv[++i]);
      if (rc != 0) {
        printf("ERROR ticket file %d\n", rc);
        return 1;
      }
    } else if (a == "--setup-server-ticket" && i + 1 < argc) {
      int rc = SetupServerTicketFile(argv[++i]);
      if (rc != 0) {
        printf("ERROR server ticket setup %d\n", rc);
        return 1;
      }
    } else if (a == "--secure-cluster" && i + 1 < argc) {
      sec->SetClusterOption(argv[++i], "secure", "true");
    } else if (a == "--default-ticket-file" && i + 1 < argc) {
      setenv(kTicketFileLocationEnv, argv[++i], 1);
    } else if (a == "--freeze-clock") {
      g_FrozenMicros.store(port::NowMicros());
      port::SetClockForTest(&FrozenClock);
    } else {
      printf("ERROR argument %s\n", a.c_str());
      return 1;
    }
  }
  sec->SetParsingDone();
  RpcProgram* programs[] = {&g_TestProgram, &g_Control, &g_Cldb};
  int p = RpcStartWithPrograms(static_cast<uint16_t>(port), cluster, programs, 3);
  if (p <= 0) {
    printf("ERROR %d\n", p);
    fflush(stdout);
    return 1;
  }
  Say("PORT " + std::to_string(p));
  std::string line;
  char c;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t e = line.find(' ', pos);
      if (e == std::string::npos) e = line.size();
      if (e > pos) words.push_back(line.substr(pos, e - pos));
      pos = e + 1;
    }
    Say(Command(words));
    line.clear();
  }
  return 0;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  int rc = vorn::fs::Main(argc, argv);
  fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // The RPC thread runs on, so the process ends without its exit-time
  // checks: memory the peer lost is looked for here (exit status 3).
  if (rc == 0 && __lsan_do_recoverable_leak_check() != 0) rc = 3;
#endif
  _exit(rc);
}
