// How a mini-cluster process serves one call, apart from the transport:
// a script of injected faults per procedure, the request log, and the
// routing of a call to the service of its program.
//
// The transport hands every received call to CallRouter::Handle and carries
// out the CallOutcome it returns (reply, refuse, stay silent or close the
// connection, possibly after a delay). Services are transport-free too: a
// procedure is a function from (request bytes, bulk data) to (reply bytes,
// bulk data). Every class here is thread-safe.
#ifndef VORN_TESTING_MINICLUSTER_CALL_ROUTER_H_
#define VORN_TESTING_MINICLUSTER_CALL_ROUTER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/types.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace minicluster {

// The program through which tests and the launcher drive a mini-cluster
// process (faults, log, options). Served by every process; never faulted.
constexpr uint32_t kControlProgram = 7788;

enum class FaultAction : uint32_t {
  kNone = 0,
  kStatus = 1,       // answer `status` without performing the call
  kReject = 2,       // refuse the procedure: the caller's RPC fails with 40
  kDropReply = 3,    // perform the call and send no reply
  kNoReply = 4,      // neither perform nor reply
  kClose = 5,        // close the connection without performing the call
  kCloseAfter = 6,   // perform the call, then close instead of replying
  kDelay = 7,        // perform the call, reply after delay_ms
  kCorruptCrc = 8,   // read replies: flip the checksum of block `block`
  kWalkPartial = 9,  // path walks: stop after `limit` components
  // listings: at most `limit` entries, all at the asked cookie, never eod
  kRepeatCookie = 10,
  // Table service: rows of puts and gets get `row_statuses` in order (0:
  // served as usual; a row with another status is not performed).
  kRowStatus = 11,
  kWrongCount = 12,     // put acks, get rows, looked-up tablets: `limit` of them
  kSchemaChanged = 13,  // the schema changes (version + 1) and the reply says so
  kBadLength = 14,     // scan and get replies claim `limit` (at least 1) bytes more than they carry
  kEncryptReply = 15,  // scan, get and read payloads travel encrypted, key in the reply
  // read replies that break their own layout: ReadMangle `limit`, at block
  // `block`
  kBadReadBlocks = 16,
  // wait until the test releases held calls (HoldProc), then answer
  // `status` without performing the call, or serve it when that is 0
  kHold = 17,
  // perform the call, then keep its reply until the test releases held
  // calls (HoldProc): a reply older than what the caller does meanwhile
  kHoldReply = 18,
  kLast = kHoldReply,
};

// The ways kBadReadBlocks breaks a read reply.
enum class ReadMangle : uint32_t {
  kShortExpand = 1,  // the block (compressed) expands to half a page; checksum right
  kLongerBlock = 2,  // the block claims one byte more than the data carry
  kCountAbove = 3,   // count claims one byte more than the blocks deliver
  kExtraBulk = 4,    // one byte of data more than the blocks hold
  kBadCipher = 5,    // an encrypted payload with one byte changed: it fails its tag
};

struct Fault {
  FaultAction action = FaultAction::kNone;
  int32_t status = 0;
  uint32_t times = 1;  // calls it applies to; 0 = every call from now on
  uint32_t skip = 0;   // calls that pass untouched before it applies
  uint32_t delay_ms = 0;
  uint32_t block = 0;
  uint32_t limit = 0;
  std::vector<int32_t> row_statuses;
  // With match_offset, only calls whose request names this object offset
  // (Service::RequestOffset) meet the fault: the others pass untouched and
  // are not counted, so that one piece of many in flight can be picked.
  bool match_offset = false;
  uint64_t offset = 0;
};

// Scripts of faults by (program, procedure); procedure 0 stands for every
// procedure of the program that has no script of its own. Faults of one
// script apply in the order they were added.
class FaultTable {
 public:
  FaultTable();
  FaultTable(const FaultTable&) = delete;
  FaultTable& operator=(const FaultTable&) = delete;
  ~FaultTable();

  void Add(uint32_t program, uint32_t procedure, const Fault& fault);
  void Clear();
  // Counts this call against the script of (program, procedure) and
  // returns the fault that applies to it, if any. offset: the object offset
  // the request names (null: none).
  bool Take(uint32_t program, uint32_t procedure, const uint64_t* offset, Fault* out);
  // Whether a fault of the script a call of (program, procedure) would use
  // holds calls (such a call must not be served on the network thread).
  bool MayHold(uint32_t program, uint32_t procedure);

 private:
  bool TakeFrom(std::deque<Fault>* script, const uint64_t* offset, Fault* out);

  port::Mutex mu_;
  std::map<std::pair<uint32_t, uint32_t>, std::deque<Fault>> scripts_;
};

struct LoggedCall {
  uint64_t seq = 0;
  int64_t time_ms = 0;
  uint32_t program = 0;
  uint32_t procedure = 0;
  std::string request;  // the request body as received
  uint64_t bulk_len = 0;
  int32_t status = 0;  // the reply's status field; 0 when none was sent
  bool replied = false;
  FaultAction fault = FaultAction::kNone;
};

// The calls a process received, newest last; keeps the last `capacity`.
class RequestLog {
 public:
  explicit RequestLog(size_t capacity = 20000);
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  ~RequestLog();

  // Appends a call and returns its sequence number (1, 2, ...).
  uint64_t Add(LoggedCall call);
  void SetResult(uint64_t seq, bool replied, int32_t status);
  // Calls with seq > since, optionally only of one program and procedure
  // (0 = any), at most max of them.
  std::vector<LoggedCall> Since(uint64_t since, size_t max, uint32_t program,
                                uint32_t procedure) const;
  void Clear();
  uint64_t LastSeq() const;

 private:
  mutable port::Mutex mu_;
  size_t capacity_;
  std::deque<LoggedCall> calls_;
  uint64_t next_seq_ = 1;
};

// How a call reached the process: over a secure binding or not, and the
// identity of the ticket its caller authenticated with.
struct CallerAuth {
  bool secure = false;         // the binding encrypts its messages
  bool authenticated = false;  // the caller presented a ticket
  uint32_t uid = 0;            // the ticket's identity (when authenticated)
  std::vector<uint32_t> gids;
};

// Input and output of one procedure of a service.
struct CallInput {
  uint32_t procedure = 0;
  const std::string* request = nullptr;
  const std::string* bulk = nullptr;
  const Fault* fault = nullptr;      // the fault in force for the call, if any
  const CallerAuth* auth = nullptr;  // null: a plain call (no transport security)
};

// The reply as bytes (for the log and in-process callers) and as the
// message the transport sends; both hold the same reply.
struct CallOutput {
  std::string reply;
  std::unique_ptr<google::protobuf::MessageLite> message;
  std::string bulk;
};

class Service {
 public:
  virtual ~Service() = default;
  // Serves one call; false when the service has no such procedure.
  virtual bool Serve(const CallInput& in, CallOutput* out) = 0;
  // True when the procedure may block (it calls another process), so that
  // the transport must not run it on its only network thread.
  virtual bool MayBlock(uint32_t procedure) const { return false; }
  // True for calls that move enough file data (reads and writes of more
  // than kThreadedDataBytes) that a host may serve them on several threads
  // at once: below that, handing a call to another thread and back costs
  // more than serving it. bulk_len: the request's bulk data.
  static constexpr size_t kThreadedDataBytes = 64 * 1024;
  virtual bool MovesFileData(uint32_t procedure, const std::string& request,
                             size_t bulk_len) const {
    return false;
  }
  // Removes secrets (payload keys) from a request before the log keeps it.
  virtual void Redact(uint32_t procedure, std::string* request) const {}
  // The object offset a request names (reads), for faults that match it;
  // false when it names none.
  virtual bool RequestOffset(uint32_t procedure, const std::string& request,
                             uint64_t* offset) const {
    return false;
  }
};

struct CallOutcome {
  enum Action { kReply, kReject, kSilent, kClose };
  Action action = kReply;
  uint32_t delay_ms = 0;
  std::string reply;
  std::unique_ptr<google::protobuf::MessageLite> message;
  std::string bulk;
};

// A reply that holds only its status: field 1, int32, as every reply of the
// file-server and CLDB programs begins. Bytes, and the same as a message.
std::string StatusOnlyReply(int32_t status);
std::unique_ptr<google::protobuf::MessageLite> StatusOnlyMessage(int32_t status);
// Sets out->reply and out->message to a status-only reply.
void SetStatusOnly(int32_t status, CallOutput* out);
// Parses the request as a Req, runs fn(req, &resp) and serializes the Resp
// as the reply. A request that does not parse is answered with kInval.
// Returns true (the call was served).
template <typename Req, typename Resp, typename Fn>
bool ServeMessage(const CallInput& in, CallOutput* out, Fn fn) {
  Req req;
  if (!fs::ParseMessage(*in.request, &req)) {
    SetStatusOnly(kInval, out);
    return true;
  }
  auto resp = std::make_unique<Resp>();
  fn(req, resp.get());
  out->reply.clear();
  fs::SerializeMessage(*resp, &out->reply);
  out->message = std::move(resp);
  return true;
}

// Reads field 1 (int32) of a serialized reply; false when it is absent.
bool ReplyStatus(const std::string& reply, int32_t* status);

class CallRouter {
 public:
  CallRouter();
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;
  ~CallRouter();

  // The caller keeps ownership of service; register before calls arrive.
  void Register(uint32_t program, Service* service);
  Service* Find(uint32_t program) const;
  // The call must run off the network thread: its service may block, or a
  // fault may hold it.
  bool MayBlock(uint32_t program, uint32_t procedure);
  // The call moves enough file data for a thread of its own
  // (Service::MovesFileData).
  bool MovesFileData(uint32_t program, uint32_t procedure, const std::string& request,
                     size_t bulk_len) const;

  // Serves one call with the faults in force and logs it (secrets of the
  // request redacted by its service). auth may be null (a plain call).
  CallOutcome Handle(uint32_t program, uint32_t procedure, const std::string& request,
                     const std::string& bulk, const CallerAuth* auth = nullptr);

  FaultTable* faults() { return &faults_; }
  RequestLog* log() { return &log_; }

  // Calls waiting in a kHold fault now. With `release` they all go on, and
  // so does every call a kHold fault meets until ResetHolds.
  uint32_t Held(bool release);
  // Lets the held calls go and makes kHold faults hold again (when the
  // faults are cleared, or to release only the calls held now).
  void ResetHolds();

 private:
  // Waits until the holds are released or reset (a kHold fault).
  void Hold();

  std::map<uint32_t, Service*> services_;
  FaultTable faults_;
  RequestLog log_;
  port::Mutex holdMu_;
  port::CondVar holdCv_;
  uint32_t held_ = 0;
  bool holdsReleased_ = false;
  uint64_t resets_ = 0;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_CALL_ROUTER_H_
