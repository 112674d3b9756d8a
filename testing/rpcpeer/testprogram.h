// TestProgram: the RPC program (7777) that the transport's tests and the
// peer process serve. Header only, so that both the peer executable and the
// in-process tests build it.
//
// Its messages are RpcHeader records used as plain containers: a request's
// aux_value is the number of bulk bytes wanted in the reply and aux_text a
// payload echoed back; epoch seeds the reply's bulk pattern. The reply
// copies the request, with seq = request bulk bytes received and callid =
// their checksum. Runs on the RPC thread.
#ifndef VORN_TESTING_RPCPEER_TESTPROGRAM_H_
#define VORN_TESTING_RPCPEER_TESTPROGRAM_H_

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcprogram.h"

namespace vorn {
namespace fs {
namespace testing {

constexpr uint32_t kTestProgram = 7777;

enum TestProc : uint16_t {
  kEcho = 1,     // read the request's bulk data, reply with aux_value bulk bytes
  kHold = 2,     // never answer (the context is kept)
  kBadBody = 3,  // reply with a message that lacks required fields, plus bulk data
  kReject = 4,   // refuse the call
  kNoRead = 5,   // answer without reading the request's bulk data
  kEmpty = 6,    // answer with an empty message part and no data
  // Read the request's bulk data into one byte too few (the read fails
  // with 7), then reply as kEcho with what was read (nothing).
  kShortRead = 7,
  // As kShortRead, but the failed read gives the context up
  // (ReleaseCallContext) instead of replying: the call is never answered.
  kReleaseOnFail = 8,
  // Reply with a message part of more than aux_value bytes (aux_text that
  // long, no data): past kMaxBodyLen no frame carries it.
  kHugeReply = 9,
};

inline uint32_t Checksum(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<uint8_t>(p[i])) * 16777619u;
  return h;
}

inline void FillPattern(char* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>((i * 131 + seed) & 0xff);
}

// A message with every required field set.
inline RpcHeader TestMessage(uint32_t replyBytes, const std::string& text, uint32_t seed = 7) {
  RpcHeader m;
  m.set_version(1);
  m.set_epoch(seed);
  m.set_prog_proc(0);
  m.set_seq(0);
  m.set_callid(0);
  m.set_is_request(true);
  m.set_aux_value(replyBytes);
  m.set_aux_text(text);
  return m;
}

class TestProgram : public RpcProgram {
 public:
  TestProgram() : RpcProgram(kTestProgram) {}

  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override {
    Job* job = new Job;
    job->b = b;
    job->ctx = ctx;
    job->req.ParsePartialFromArray(bytes, static_cast<int>(len));
    switch (proc) {
      case kEcho:
      case kShortRead:
      case kReleaseOnFail:
        if (ctx->moreToRead > 0) {
          job->releaseOnFail = proc == kReleaseOnFail;
          job->in.resize(proc == kEcho ? ctx->moreToRead : ctx->moreToRead - 1);
          job->inIov.iov_base = job->in.data();
          job->inIov.iov_len = job->in.size();
          b->ReadReplyData(ctx, 1, &job->inIov, &OnRead, job, &job->wa);
          return 0;
        }
        Reply(job, true);
        return 0;
      case kHold:
        held_.push_back(job);
        return 0;
      case kBadBody:
        Reply(job, false);
        return 0;
      case kNoRead:
        Reply(job, true);
        return 0;
      case kEmpty:
        b->SendReply(ctx, nullptr, 0, nullptr, &OnSent, job, &job->wa);
        return 0;
      case kHugeReply:
        job->resp = job->req;
        job->resp.set_is_request(false);
        job->resp.set_aux_text(std::string(job->req.aux_value(), 'r'));
        b->SendReply(ctx, &job->resp, 0, nullptr, &OnSent, job, &job->wa);
        return 0;
      default:
        delete job;
        b->RejectCall(ctx);
        return 0;
    }
  }

  // Answers the held calls (RPC thread). Each reply's completion status is
  // recorded in heldResults.
  void AnswerHeld() {
    std::vector<Job*> jobs;
    jobs.swap(held_);
    for (Job* j : jobs) {
      j->recordResult = &heldResults;
      Reply(j, true);
    }
  }
  size_t HeldCount() const { return held_.size(); }
  std::vector<int> heldResults;

 private:
  struct Job {
    RpcWorkArea wa;
    RpcBinding* b = nullptr;
    RpcCallContext* ctx = nullptr;
    RpcHeader req;
    RpcHeader resp;
    std::vector<char> in;
    std::vector<char> out;
    struct iovec inIov = {};
    struct iovec outIov = {};
    std::vector<int>* recordResult = nullptr;
    bool releaseOnFail = false;
  };

  static void OnRead(void* arg, int32_t status) {
    Job* job = static_cast<Job*>(arg);
    if (status != 0 && job->releaseOnFail) {
      job->b->ReleaseCallContext(job->ctx);
      delete job;
      return;
    }
    if (status != 0) job->in.clear();
    Reply(job, true);
  }

  static void Reply(Job* job, bool good) {
    uint32_t m = job->req.aux_value();
    if (good) {
      job->resp = job->req;
      job->resp.set_is_request(false);
      job->resp.set_seq(job->in.size());
      job->resp.set_callid(Checksum(job->in.data(), job->in.size()));
    } else {
      job->resp.Clear();
      job->resp.set_aux_text("not a complete message");
    }
    job->out.resize(m);
    FillPattern(job->out.data(), m, job->req.epoch());
    job->outIov.iov_base = job->out.data();
    job->outIov.iov_len = m;
    job->b->SendReply(job->ctx, &job->resp, m > 0 ? 1 : 0, &job->outIov, &OnSent, job, &job->wa);
  }

  static void OnSent(void* arg, int32_t status) {
    Job* job = static_cast<Job*>(arg);
    if (job->recordResult != nullptr) job->recordResult->push_back(status);
    delete job;
  }

  std::vector<Job*> held_;
};

}  // namespace testing
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_RPCPEER_TESTPROGRAM_H_
