// The peer process of the Java natives' tests. It serves program 7790 on
// 127.0.0.1 for Java clients and calls programs that Java serves, on
// command. It prints "PORT <n>" once it listens, then reads commands from
// standard input, one per line, and exits when its input closes:
//
//   CALL <id> <port> <program> <procedure> <hex request or ->
//       calls 127.0.0.1:<port> with the request bytes as the message part
//       (raw mode) on a thread of its own and prints, when the call ends,
//       "RESULT <id> <status> <hex reply or ->".
//   SCALL <id> <port> <program> <procedure> <hex or -> <cluster> <key type>
//         <announced port>
//       as CALL, on the binding of that cluster and key type (secure when
//       the cluster is); the announced listen port (0: this process's own)
//       tells bindings of one endpoint apart, so that each can present a
//       ticket of its own.
//   SECURE <cluster>
//       makes the cluster secure in this process; prints "OK 0".
//   TICKET <key type> <cluster> <hex TicketAndKey>
//       stores the ticket for the cluster; prints "OK <status>".
//
// Program 7790's procedures (requests and replies are raw bytes):
//   1 reply "echo:" followed by the request
//   2 reply with an empty message part
//   3 reject the call
//   4 reply the listen port the caller announced, as decimal text
//   5 reply n pattern bytes, n the request's first 4 bytes (little-endian)
//   6 reply a message (an RpcHeader) followed by bulk data, which a raw
//     caller has no buffers for
//
//   vorn_jnipeer [port]     (0 or none: the system chooses)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "baseutils/src/cc/security.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t kPeerProgram = 7790;
constexpr uint32_t kLoopback = 0x7f000001;

std::string ToHex(const std::string& s) {
  if (s.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string FromHex(const std::string& h) {
  std::string out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class PeerProgram : public RpcProgram {
 public:
  PeerProgram() : RpcProgram(kPeerProgram) {}

  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override {
    std::string req(bytes, len);
    Job* job = new Job;
    switch (proc) {
      case 1:
        job->reply = "echo:" + req;
        break;
      case 2:
        break;
      case 3:
        delete job;
        b->RejectCall(ctx);
        return 0;
      case 4:
        job->reply = std::to_string(ctx->header.listen_port());
        break;
      case 5: {
        uint32_t n = 0;
        if (req.size() >= 4) memcpy(&n, req.data(), 4);
        job->reply.resize(n);
        for (uint32_t i = 0; i < n; i++) job->reply[i] = static_cast<char>((i * 31 + 7) & 0xff);
        break;
      }
      case 6: {
        job->bulk.assign(10000, 'b');
        job->iov[1].iov_base = &job->bulk[0];
        job->iov[1].iov_len = job->bulk.size();
        break;
      }
      default:
        delete job;
        b->RejectCall(ctx);
        return 0;
    }
    job->iov[0].iov_base = job->reply.empty() ? nullptr : &job->reply[0];
    job->iov[0].iov_len = job->reply.size();
    if (proc == 6) {
      job->msg.set_version(1);
      job->msg.set_epoch(0);
      job->msg.set_prog_proc(0);
      job->msg.set_seq(0);
      job->msg.set_callid(0);
      job->msg.set_is_request(false);
      b->SendReply(ctx, &job->msg, 1, &job->iov[1], &Sent, job, &job->wa);
    } else if (job->reply.empty()) {
      b->SendReply(ctx, nullptr, 0, nullptr, &Sent, job, &job->wa);
    } else {
      b->SendReply(ctx, nullptr, 1, &job->iov[0], &Sent, job, &job->wa);
    }
    return 0;
  }

 private:
  struct Job {
    RpcWorkArea wa;
    RpcHeader msg;
    std::string reply;
    std::string bulk;
    struct iovec iov[2] = {};
  };

  static void Sent(void* arg, int32_t) { delete static_cast<Job*>(arg); }
};

std::mutex g_OutMutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(g_OutMutex);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void OnReply(int len, const char* bytes, void* arg) {
  static_cast<std::string*>(arg)->assign(bytes, static_cast<size_t>(len));
}

// A binding to 127.0.0.1:port of the cluster (null: none) and key type,
// announcing listenPort (0: this process's own).
struct Target {
  uint16_t port = 0;
  std::string cluster;
  int keyType = 1;
  uint16_t listenPort = 0;
};

void Call(std::string id, Target t, uint16_t prog, uint16_t proc, std::string req) {
  uint32_t ip = kLoopback;
  uint16_t listen = t.listenPort != 0 ? t.listenPort : g_RpcListenPort.load();
  RpcBinding* b = CreateBinding(1, &ip, t.port, listen, 0, false,
                                t.cluster.empty() ? nullptr : t.cluster.c_str(), t.keyType, false);
  std::string reply;
  struct iovec iov = {req.empty() ? nullptr : &req[0], req.size()};
  int rc = RpcSendAndWait(b, prog, proc, nullptr, 1, &iov, nullptr, 0, nullptr,
                          RpcRecvCallback(&OnReply), &reply);
  Print("RESULT " + id + " " + std::to_string(rc) + " " + ToHex(rc == 0 ? reply : ""));
}

void Command(const std::string& line) {
  std::istringstream in(line);
  std::string word, id, hex;
  in >> word;
  Target t;
  unsigned cport = 0, prog = 0, proc = 0, listen = 0;
  if (word == "CALL" && in >> id >> cport >> prog >> proc >> hex) {
    t.port = static_cast<uint16_t>(cport);
  } else if (word == "SCALL" &&
             in >> id >> cport >> prog >> proc >> hex >> t.cluster >> t.keyType >> listen) {
    t.port = static_cast<uint16_t>(cport);
    t.listenPort = static_cast<uint16_t>(listen);
  } else if (word == "SECURE" && in >> t.cluster) {
    Security* sec = Security::GetInstance();
    Print("OK " + std::to_string(sec->SetClusterOption(t.cluster.c_str(), "secure", "true")));
    sec->SetParsingDone();
    return;
  } else if (word == "TICKET" && in >> t.keyType >> t.cluster >> hex) {
    TicketAndKey tk;
    std::string bytes = FromHex(hex);
    int rc = tk.ParseFromString(bytes)
                 ? Security::GetInstance()->SetTicketAndKey(t.keyType, t.cluster.c_str(), tk)
                 : 104;
    Print("OK " + std::to_string(rc));
    return;
  } else {
    Print("BAD " + line);
    return;
  }
  std::thread(&Call, id, t, static_cast<uint16_t>(prog), static_cast<uint16_t>(proc), FromHex(hex))
      .detach();
}

}  // namespace
}  // namespace fs
}  // namespace vorn

int main(int argc, char** argv) {
  using namespace vorn::fs;
  int port = argc > 1 ? atoi(argv[1]) : 0;
  static PeerProgram program;
  RpcProgram* programs[] = {&program};
  int p = RpcStartWithPrograms(static_cast<uint16_t>(port), nullptr, programs, 1);
  if (p <= 0) {
    Print("ERROR " + std::to_string(p));
    return 1;
  }
  Print("PORT " + std::to_string(p));
  std::string line;
  while (std::getline(std::cin, line)) Command(line);
  _exit(0);
}
