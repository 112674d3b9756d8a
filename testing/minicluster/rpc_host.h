// Serves a CallRouter's programs through the library's own RPC server.
//
// Every received call is read whole (request and bulk data) on the RPC
// thread and handed to the router. Procedures that may block (they call
// another process) run on a small pool of worker threads instead, so that
// the one RPC thread never waits. With data workers (set_data_workers, off
// by default) the calls that move much file data run on a pool of their
// own, so that their copies and checksums share the load of several cores;
// such calls may then finish in any order. The outcome is then carried out on
// the RPC thread: a reply (after a delay armed as a timer of the RPC queue, which
// blocks nothing), a refusal, silence, or the connection closed.
//
// One RpcHost per process (the RPC layer is process-wide). Start it once;
// it lives until the process ends.
#ifndef VORN_TESTING_MINICLUSTER_RPC_HOST_H_
#define VORN_TESTING_MINICLUSTER_RPC_HOST_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "testing/minicluster/call_router.h"

namespace vorn {
namespace fs {
class RpcProgram;
}  // namespace fs

namespace minicluster {

class RpcHost {
 public:
  // The caller keeps ownership of router, which must outlive the process.
  explicit RpcHost(CallRouter* router);
  RpcHost(const RpcHost&) = delete;
  RpcHost& operator=(const RpcHost&) = delete;
  ~RpcHost();

  // Starts the RPC layer listening on ip:port (port 0: the system picks;
  // ip in host byte order) and serves the given programs through the
  // router. A non-empty cluster whose security option is set makes every
  // binding of the process secure: callers authenticate with tickets and
  // messages travel encrypted. Returns the port, or a negative error.
  int Start(uint32_t ip, uint16_t port, const std::vector<uint32_t>& programs, int workers = 4,
            const std::string& cluster = std::string());
  // Threads that serve file data calls (0: the RPC thread serves them, as
  // every call that cannot block). Before Start.
  void set_data_workers(int n) { data_workers_ = n; }

  struct Job;

 private:
  class Program;
  friend class Program;
  // Jobs waiting for a worker thread.
  struct Pool {
    RpcHost* host = nullptr;
    port::Mutex mu;
    port::CondVar cv;
    std::deque<Job*> queue;
  };

  int StartWorkers(Pool* pool, int n);
  // A reused bulk buffer (kPooledBulk bytes), or null when none can be had.
  char* TakeBuffer();
  // Gives a job's bulk buffer back (to the reused ones, or to the heap).
  void DropIncoming(Job* job);
  static void Push(Pool* pool, Job* job);

  void Receive(Job* job);
  void Serve(Job* job);
  void Finish(Job* job);
  static void OnBulk(void* arg, int32_t status);
  static void FinishStep(void* arg, int32_t);
  static void SendStep(void* arg, int32_t);
  static void OnSent(void* arg, int32_t);
  static void* WorkerMain(void* arg);

  CallRouter* router_;
  std::vector<std::unique_ptr<fs::RpcProgram>> programs_;
  int data_workers_ = 0;
  Pool blocking_;  // calls that may block
  Pool data_;      // file data calls, with data workers
  port::Mutex buffers_mu_;
  std::vector<char*> buffers_;  // reused bulk buffers, with data workers
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_RPC_HOST_H_
