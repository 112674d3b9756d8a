#include "testing/minicluster/rpc_host.h"

#include <sys/uio.h>

#include <google/protobuf/message_lite.h>

#include <cstdlib>
#include <string>

#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace minicluster {

namespace {

// The most request bulk data a service takes (an encrypted write's blob is
// refused beyond 64 MiB anyway). A call that announces more is refused
// without its data being read: the transport would accept up to 2 GiB.
constexpr uint32_t kMaxRequestBulk = 64u << 20;
// With data workers, bulk data up to this size is read into buffers that are
// used again, so that the RPC thread neither allocates nor faults in fresh
// memory for every write.
constexpr uint32_t kPooledBulk = 1u << 20;

}  // namespace

struct RpcHost::Job {
  RpcHost* host = nullptr;
  fs::RpcBinding* binding = nullptr;
  fs::RpcCallContext* ctx = nullptr;
  uint32_t program = 0;
  uint16_t proc = 0;
  std::string request;
  std::string bulk;
  // The bulk data as it is read: a heap block that nothing touches before
  // the bytes arrive, so that only received data takes memory.
  char* incoming = nullptr;
  bool pooled = false;  // incoming is one of the host's reused buffers
  CallerAuth auth;
  struct iovec iov = {};
  CallOutcome outcome;
  fs::RpcWorkArea wa;
  fs::DispatchItem item;
};

class RpcHost::Program : public fs::RpcProgram {
 public:
  Program(RpcHost* host, uint32_t id) : fs::RpcProgram(id), host_(host) {}

  int Dispatch(fs::RpcBinding* b, fs::RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override {
    Job* job = new Job;
    job->host = host_;
    job->binding = b;
    job->ctx = ctx;
    job->program = programId();
    job->proc = proc;
    job->request.assign(bytes, len);
    // The caller's ticket is known here only, while the context is fresh.
    job->auth.secure = b->IsSecure();
    fs::CredentialsMsg creds;
    if (fs::GetCallerCredentials(ctx, &creds)) {
      job->auth.authenticated = true;
      job->auth.uid = creds.uid();
      job->auth.gids.assign(creds.gids().begin(), creds.gids().end());
    }
    host_->Receive(job);
    return 0;
  }

 private:
  RpcHost* host_;
};

RpcHost::~RpcHost() = default;

char* RpcHost::TakeBuffer() {
  {
    port::MutexLock l(&buffers_mu_);
    if (!buffers_.empty()) {
      char* b = buffers_.back();
      buffers_.pop_back();
      return b;
    }
  }
  return static_cast<char*>(std::malloc(kPooledBulk));
}

void RpcHost::DropIncoming(Job* job) {
  if (job->pooled) {
    port::MutexLock l(&buffers_mu_);
    buffers_.push_back(job->incoming);
  } else {
    std::free(job->incoming);
  }
  job->incoming = nullptr;
}

RpcHost::RpcHost(CallRouter* router) : router_(router) {
  buffers_mu_.Init();
  for (Pool* p : {&blocking_, &data_}) {
    p->host = this;
    p->mu.Init();
    p->cv.Init();
  }
}

int RpcHost::StartWorkers(Pool* pool, int n) {
  for (int i = 0; i < n; ++i) {
    port::Thread t;
    port::ThreadAttr attr;
    port::ThreadAttrInit(&attr);
    port::ThreadAttrSetDetachState(&attr, port::kThreadDetached);
    if (port::ThreadCreate(&t, &attr, &WorkerMain, pool) != 0) return -11;
  }
  return 0;
}

int RpcHost::Start(uint32_t ip, uint16_t port, const std::vector<uint32_t>& programs, int workers,
                   const std::string& cluster) {
  for (uint32_t id : programs) programs_.push_back(std::make_unique<Program>(this, id));
  if (StartWorkers(&blocking_, workers) != 0 || StartWorkers(&data_, data_workers_) != 0)
    return -11;
  std::vector<fs::RpcProgram*> raw;
  for (auto& p : programs_) raw.push_back(p.get());
  fs::g_RpcListenAddress.store(ip);
  return fs::RpcStartWithPrograms(port, cluster.empty() ? nullptr : cluster.c_str(), raw.data(),
                                  static_cast<int>(raw.size()));
}

// RPC thread: the request's bulk data first, so that a job is whole.
void RpcHost::Receive(Job* job) {
  uint32_t n = job->ctx->moreToRead;
  if (n > 0) {
    job->pooled = data_workers_ > 0 && n <= kPooledBulk;
    if (job->pooled) {
      job->incoming = TakeBuffer();
    } else {
      job->incoming = n <= kMaxRequestBulk ? static_cast<char*>(std::malloc(n)) : nullptr;
    }
    if (job->incoming == nullptr) {
      // Refused, and the data dropped as it comes: the connection goes on.
      job->binding->RejectCall(job->ctx);
      delete job;
      return;
    }
    job->iov.iov_base = job->incoming;
    job->iov.iov_len = n;
    job->binding->ReadReplyData(job->ctx, 1, &job->iov, &OnBulk, job, &job->wa);
    return;
  }
  Serve(job);
}

void RpcHost::OnBulk(void* arg, int32_t status) {
  Job* job = static_cast<Job*>(arg);
  if (status != 0) {
    // The data did not arrive; the connection is gone or going. The
    // context is still ours to give up.
    job->host->DropIncoming(job);
    job->binding->ReleaseCallContext(job->ctx);
    delete job;
    return;
  }
  job->host->Serve(job);
}

void RpcHost::Push(Pool* pool, Job* job) {
  port::MutexLock l(&pool->mu);
  pool->queue.push_back(job);
  pool->cv.Signal();
}

void RpcHost::Serve(Job* job) {
  if (fs::GlobalDispatch::GetMyQid() == fs::GlobalDispatch::CpuQ_Rpc) {
    if (router_->MayBlock(job->program, job->proc)) {
      Push(&blocking_, job);
      return;
    }
    if (data_workers_ > 0 &&
        router_->MovesFileData(job->program, job->proc, job->request, job->iov.iov_len)) {
      Push(&data_, job);
      return;
    }
  }
  // The copy of the bulk data is made by the thread that serves the call.
  if (job->incoming != nullptr) {
    job->bulk.assign(job->incoming, job->iov.iov_len);
    DropIncoming(job);
  }
  job->outcome = router_->Handle(job->program, job->proc, job->request, job->bulk, &job->auth);
  if (fs::GlobalDispatch::GetMyQid() == fs::GlobalDispatch::CpuQ_Rpc) {
    Finish(job);
  } else {
    fs::g_Dispatch.Enqueue(fs::GlobalDispatch::CpuQ_Rpc, &FinishStep, job, 0, nullptr, &job->item);
  }
}

void* RpcHost::WorkerMain(void* arg) {
  Pool* pool = static_cast<Pool*>(arg);
  for (;;) {
    Job* job = nullptr;
    {
      port::MutexLock l(&pool->mu);
      while (pool->queue.empty()) pool->cv.Wait(&pool->mu);
      job = pool->queue.front();
      pool->queue.pop_front();
    }
    pool->host->Serve(job);
  }
  return nullptr;
}

void RpcHost::FinishStep(void* arg, int32_t) {
  Job* job = static_cast<Job*>(arg);
  job->host->Finish(job);
}

// RPC thread.
void RpcHost::Finish(Job* job) {
  switch (job->outcome.action) {
    case CallOutcome::kReject:
      job->binding->RejectCall(job->ctx);
      delete job;
      return;
    case CallOutcome::kSilent:
      // The caller waits for a reply that never comes.
      job->binding->ReleaseCallContext(job->ctx);
      delete job;
      return;
    case CallOutcome::kClose: {
      fs::RpcConnection* c = job->ctx->conn;
      job->binding->ReleaseCallContext(job->ctx);
      if (c != nullptr) c->Close(fs::ErrConnectionClosed);
      delete job;
      return;
    }
    case CallOutcome::kReply:
      break;
  }
  if (job->outcome.delay_ms > 0) {
    // A timer of the RPC queue: the thread goes on serving meanwhile.
    fs::g_Dispatch.AddTimer(job->outcome.delay_ms, &SendStep, job, 0, nullptr, &job->item);
    return;
  }
  SendStep(job, 0);
}

void RpcHost::SendStep(void* arg, int32_t) {
  Job* job = static_cast<Job*>(arg);
  std::string& bulk = job->outcome.bulk;
  job->iov.iov_base = bulk.empty() ? nullptr : &bulk[0];
  job->iov.iov_len = bulk.size();
  job->binding->SendReply(job->ctx, job->outcome.message.get(), bulk.empty() ? 0 : 1, &job->iov,
                          &OnSent, job, &job->wa);
}

void RpcHost::OnSent(void* arg, int32_t) { delete static_cast<Job*>(arg); }

}  // namespace minicluster
}  // namespace vorn
