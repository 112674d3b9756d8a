// Drives whole byte streams through the server's receive path: the input is
// written, in pieces, into one end of a connected socket pair whose other
// end the server serves, and the server's loop is stepped on this thread
// (RunOnce) a bounded number of turns per piece. A program of this file
// answers requests in every way a program may: reading the bulk data (into
// room enough or too little), holding, refusing, answering unread, giving
// the context up. At the end the connection is closed, the client having
// read the replies or not, and everything the input left is cleaned up.
//
// Input: mode byte (bit 0: read the replies before closing; bit 1: shut the
// write side before reading; bit 2: let the timer run past the try time-out
// before closing, so that reads and replies still pending time out), piece
// byte (piece length = 1 + value), then the stream.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/synccall.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t kFuzzProgram = 7790;
// Room a program gives for request bulk data at most (more fails the read).
constexpr uint32_t kMaxRoom = 64 * 1024;

enum FuzzProc : uint16_t {
  kRead = 0,             // read the data, reply with it
  kHold = 1,             // answer only when the input ends
  kRefuse = 2,           // RejectCall
  kAnswerUnread = 3,     // reply without reading
  kReleaseUnread = 4,    // ReleaseCallContext without reading
  kShortReadReply = 5,   // read into one byte too few, then reply
  kShortReadRelease = 6  // read into one byte too few, then release
};

class FuzzProgram : public RpcProgram {
 public:
  FuzzProgram() : RpcProgram(kFuzzProgram) {}

  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override {
    Job* j = new Job;
    j->b = b;
    j->ctx = ctx;
    j->text.assign(bytes, len > 64 ? 64 : len);
    switch (proc % 7) {
      case kRead:
      case kShortReadReply:
      case kShortReadRelease: {
        if (ctx->moreToRead == 0) {
          Reply(j);
          return 0;
        }
        uint32_t room = ctx->moreToRead;
        if (proc % 7 != kRead) room--;
        if (room > kMaxRoom) room = kMaxRoom;
        j->releaseOnFail = proc % 7 == kShortReadRelease;
        j->in.resize(room == 0 ? 1 : room);
        j->iov.iov_base = j->in.data();
        j->iov.iov_len = room;
        b->ReadReplyData(ctx, room == 0 ? 0 : 1, &j->iov, &OnRead, j, &j->wa);
        return 0;
      }
      case kHold:
        held_.push_back(j);
        return 0;
      case kRefuse:
        delete j;
        b->RejectCall(ctx);
        return 0;
      case kAnswerUnread:
        Reply(j);
        return 0;
      default:
        delete j;
        b->ReleaseCallContext(ctx);
        return 0;
    }
  }

  void AnswerHeld() {
    std::vector<Job*> jobs;
    jobs.swap(held_);
    for (Job* j : jobs) Reply(j);
  }

 private:
  struct Job {
    RpcWorkArea wa;
    RpcBinding* b = nullptr;
    RpcCallContext* ctx = nullptr;
    std::string text;
    std::vector<char> in;
    struct iovec iov = {};
    RpcHeader resp;
    bool releaseOnFail = false;
  };

  static void OnRead(void* arg, int32_t status) {
    Job* j = static_cast<Job*>(arg);
    if (status != 0 && j->releaseOnFail) {
      j->b->ReleaseCallContext(j->ctx);
      delete j;
      return;
    }
    if (status != 0) j->in.clear();
    Reply(j);
  }

  static void Reply(Job* j) {
    j->resp.Clear();
    j->resp.set_version(1);
    j->resp.set_epoch(1);
    j->resp.set_prog_proc(0);
    j->resp.set_seq(j->in.size());
    j->resp.set_callid(0);
    j->resp.set_is_request(false);
    j->resp.set_aux_text(j->text);
    j->b->SendReply(j->ctx, &j->resp, 0, nullptr, &OnSent, j, &j->wa);
  }

  static void OnSent(void* arg, int32_t) { delete static_cast<Job*>(arg); }

  std::vector<Job*> held_;
};

struct World {
  FuzzProgram program;
  RpcServer* server = nullptr;
};

World* TheWorld() {
  static World* w = [] {
    // As in every serving process: a peer that went away is an error
    // status, not a signal.
    signal(SIGPIPE, SIG_IGN);
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    SetRpcTryTimeout(5);  // the shortest: a few ticks time a call out
    World* n = new World;
    n->server = new RpcServer(false, nullptr);
    n->server->RegisterProgram(&n->program, GlobalDispatch::CpuQ_Rpc);
    return n;
  }();
  return w;
}

void Turns(RpcServer* srv, int n) {
  for (int i = 0; i < n; i++) srv->RunOnce(0);
}

// Reads whatever the server wrote so far (bounded).
void Drain(int c) {
  char buf[4096];
  for (int i = 0; i < 64; i++) {
    ssize_t n = read(c, buf, sizeof(buf));
    if (n <= 0) return;
  }
}

// --- seeds: frames made with the transport's own encoder

std::string Frame(uint16_t proc, uint32_t callId, uint64_t seq, const std::string& bulk,
                  bool request = true, uint32_t prog = kFuzzProgram) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(9);
  h.set_prog_proc((prog << 16) | proc);
  h.set_seq(seq);
  h.set_callid(callId);
  h.set_is_request(request);
  std::string hs = h.SerializeAsString();
  RpcHeader m;
  m.set_version(1);
  m.set_epoch(1);
  m.set_prog_proc(0);
  m.set_seq(0);
  m.set_callid(0);
  m.set_is_request(true);
  m.set_aux_text("fuzz");
  std::string body = m.SerializeAsString();
  Preamble p;
  p.totalLen = static_cast<uint32_t>(PreambleRest(false) + hs.size() + body.size() + bulk.size());
  p.hdrLen = static_cast<uint32_t>(hs.size());
  p.reqLen = static_cast<uint32_t>(body.size());
  p.hdrXor = XorBytes(hs.data(), hs.size());
  p.bodyXor = XorBytes(body.data(), body.size());
  std::string out(kPreambleLen, '\0');
  EncodePreamble(p, false, reinterpret_cast<uint8_t*>(&out[0]));
  return out + hs + body + bulk;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

VORN_FUZZ_SEEDS() {
  using namespace vorn::fs;
  std::string big(3000, 'b');
  std::string small(40, 's');
  vorn::fuzz::SeedList seeds;
  auto add = [&](uint8_t mode, uint8_t piece, const std::string& stream) {
    seeds.push_back(std::string(1, static_cast<char>(mode)) +
                    std::string(1, static_cast<char>(piece)) + stream);
  };
  for (uint16_t proc = 0; proc < 7; proc++) {
    add(1, 255, Frame(proc, 1, 1, small) + Frame(kRead, 2, 2, ""));
    add(0, 200, Frame(proc, 3, 1, big) + Frame(kRead, 4, 2, small));
    // Cut in the middle of the bulk data.
    std::string f = Frame(proc, 5, 1, big);
    add(2, 63, f.substr(0, f.size() / 2));
  }
  add(1, 255, std::string(kPreambleLen, '\0') + Frame(kRead, 6, 1, ""));  // wake-up first
  add(1, 255, Frame(kRead, 7, 1, small, false));                          // a reply nobody awaits
  add(1, 255, Frame(kRead, 8, 1, "", true, 4321));                        // unserved program
  // Data that stops coming while it is read, and the read times out.
  std::string cut = Frame(kRead, 9, 1, big);
  add(4, 255, cut.substr(0, cut.size() - 100));
  add(5, 255, Frame(kHold, 10, 1, small) + cut.substr(0, cut.size() - 100));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::fs;
  if (size < 2) return 0;
  World* w = TheWorld();
  RpcServer* srv = w->server;
  uint8_t mode = data[0];
  size_t piece = size_t{data[1]} + 1;
  data += 2;
  size -= 2;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int c = sv[0];
  int s = sv[1];
  fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
  srv->AddSocket(s);
  size_t off = 0;
  // Each piece is written, then the loop runs a few turns; a full socket
  // buffer lets the server read first. Bounded by the input length.
  for (int rounds = 0; off < size && rounds < 4096; rounds++) {
    size_t n = size - off < piece ? size - off : piece;
    ssize_t put = send(c, data + off, n, MSG_NOSIGNAL);
    if (put > 0) off += static_cast<size_t>(put);
    Turns(srv, 3);
    if ((mode & 1) != 0) Drain(c);
  }
  if ((mode & 2) != 0) shutdown(c, SHUT_WR);
  Turns(srv, 4);
  if ((mode & 4) != 0) {
    for (int i = 0; i < 8; i++) {
      RpcTickOnce();
      Turns(srv, 1);
    }
  }
  if ((mode & 1) != 0) Drain(c);
  close(c);
  Turns(srv, 8);
  // Held calls are answered now (on a connection that is going away).
  w->program.AnswerHeld();
  Turns(srv, 8);
  // A connection that still waits for a reader never sees the close: end
  // it as its program would have to.
  RpcConnection* conn = FindConnectionBySocket(s);
  if (conn != nullptr) conn->Close(ErrConnectionClosed);
  Turns(srv, 8);
  return 0;
}
