// ScriptedRpcCaller: an RpcCaller for unit tests that answers from a script
// instead of a network. A test queues the calls it expects, in order, each
// with its outcome (a reply message and bulk data, or a code); the caller
// checks every call against the head of the queue and records what was
// sent, so that a test can drive retry and cache decisions and then read
// back every request.
//
// Replies take the transport's road: the canned reply's bytes are parsed
// into the response with ParseMessage (fs/proto/message_io.h), a reply that
// does not parse fails with ErrBadReply before any receive callback; the
// receive callback runs before bulk data are copied and may replace the
// vectors; more bulk bytes than the vectors hold fail with ErrReplyTooBig.
// Callbacks run on the calling thread here (there is no RPC thread).
//
// Thread-safe: calls from several threads take the queue in turn.
#ifndef VORN_TESTING_RPCFAKE_SCRIPTED_CALLER_H_
#define VORN_TESTING_RPCFAKE_SCRIPTED_CALLER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "fs/common/port/mutex.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/rpcerrors.h"

namespace vorn {
namespace rpcfake {

// One expected call and its outcome.
struct ScriptedReply {
  uint16_t prog = 0;
  uint16_t proc = 0;
  // Non-zero: the call fails with it and the response is not touched.
  int result = 0;
  // The response message as wire bytes (may be anything, to feed a reply
  // that does not parse), and the reply's bulk data.
  std::string message;
  std::string bulk;
};

// One call as it was made.
struct SentCall {
  fs::RpcBinding* binding = nullptr;
  uint16_t prog = 0;
  uint16_t proc = 0;
  std::string request;  // the request's wire bytes (required fields or not)
  std::string bulk;     // the request's bulk data, the vectors joined
};

class ScriptedRpcCaller : public fs::RpcCaller {
 public:
  // A call that does not match the script (none queued, or another
  // program or procedure; LocalProcFlag counts as part of the procedure)
  // fails with the transport's code for a reply that contradicts its call,
  // and is recorded in Mismatches().
  static constexpr int kUnexpectedCall = fs::ErrWrongCall;

  ScriptedRpcCaller();
  ScriptedRpcCaller(const ScriptedRpcCaller&) = delete;
  ScriptedRpcCaller& operator=(const ScriptedRpcCaller&) = delete;

  // Queues the next expected call: answered with `reply` and `bulk`.
  void ExpectReply(uint16_t prog, uint16_t proc, const google::protobuf::MessageLite& reply,
                   const std::string& bulk = std::string());
  // Queues the next expected call: failed with `code` (non-zero).
  void ExpectFailure(uint16_t prog, uint16_t proc, int code);
  // Queues any outcome, written out.
  void Expect(const ScriptedReply& r);

  // The calls made so far, in order (mismatched ones included).
  std::vector<SentCall> Sent();
  // One line per call that did not match the script.
  std::vector<std::string> Mismatches();
  // Expected calls not made yet.
  size_t Pending();

 protected:
  int DoCall(fs::RpcBinding* binding, uint16_t prog, uint16_t proc,
             const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
             const fs::RpcBulk& bulk) override;

 private:
  port::Mutex mu_;
  std::deque<ScriptedReply> script_;
  std::vector<SentCall> sent_;
  std::vector<std::string> mismatches_;
};

}  // namespace rpcfake
}  // namespace vorn

#endif  // VORN_TESTING_RPCFAKE_SCRIPTED_CALLER_H_
