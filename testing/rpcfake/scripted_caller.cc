/*
 * Plays prepared outcomes back to RPC calls and logs each request. The Expect methods fill a
 * queue; DoCall matches a call against its head, takes that entry and delivers it through parsing,
 * the receive callback and the copy into the caller's vectors. One mutex guards the queue and both
 * logs, and it is released before a reply is delivered.
 */
#include "testing/rpcfake/scripted_caller.h"

#include <algorithm>
#include <cstring>

#include "fs/proto/message_io.h"

namespace vorn {
namespace rpcfake {

ScriptedRpcCaller::ScriptedRpcCaller() { mu_.Init(); }

void ScriptedRpcCaller::ExpectReply(uint16_t prog, uint16_t proc,
                                    const google::protobuf::MessageLite& reply,
                                    const std::string& bulk) {
  ScriptedReply r;
  r.prog = prog;
  r.proc = proc;
  // Partial serialization lets a message without its required fields be queued; the failure then
  // comes when DoCall parses it.
  reply.SerializePartialToString(&r.message);
  r.bulk = bulk;
  Expect(r);
}

void ScriptedRpcCaller::ExpectFailure(uint16_t prog, uint16_t proc, int code) {
  ScriptedReply r;
  r.prog = prog;
  r.proc = proc;
  r.result = code;
  Expect(r);
}

void ScriptedRpcCaller::Expect(const ScriptedReply& r) {
  port::MutexLock l(&mu_);
  script_.push_back(r);
}

std::vector<SentCall> ScriptedRpcCaller::Sent() {
  port::MutexLock l(&mu_);
  return sent_;
}

std::vector<std::string> ScriptedRpcCaller::Mismatches() {
  port::MutexLock l(&mu_);
  return mismatches_;
}

size_t ScriptedRpcCaller::Pending() {
  port::MutexLock l(&mu_);
  return script_.size();
}

int ScriptedRpcCaller::DoCall(fs::RpcBinding* binding, uint16_t prog, uint16_t proc,
                              const google::protobuf::MessageLite& req,
                              google::protobuf::MessageLite* resp, const fs::RpcBulk& bulk) {
  SentCall sent;
  sent.binding = binding;
  sent.prog = prog;
  sent.proc = proc;
  req.SerializePartialToString(&sent.request);
  for (int i = 0; i < bulk.inCount; i++) {
    sent.bulk.append(static_cast<const char*>(bulk.in[i].iov_base), bulk.in[i].iov_len);
  }
  ScriptedReply r;
  {
    port::MutexLock l(&mu_);
    // Logged before the match is checked, so that refused calls show up in Sent() too.
    sent_.push_back(sent);
    // A mismatch leaves the head queued. With 28.21 expected, a call to 35.21 logs "call 35.21:
    // expected 28.21", and a later 28.21 still gets its reply.
    if (script_.empty() || script_.front().prog != prog || script_.front().proc != proc) {
      std::string line = "call " + std::to_string(prog) + "." + std::to_string(proc) + ": ";
      line += script_.empty() ? "none expected"
                              : "expected " + std::to_string(script_.front().prog) + "." +
                                    std::to_string(script_.front().proc);
      mismatches_.push_back(line);
      return kUnexpectedCall;
    }
    r = script_.front();
    script_.pop_front();
  }
  if (r.result != 0) return r.result;
  if (!fs::ParseMessage(r.message, resp)) return fs::ErrBadReply;
  // An empty bulk ends here, so the receive callback does not run and the vectors keep their
  // lengths.
  if (r.bulk.empty()) return 0;
  int count = bulk.outCount;
  struct iovec* iov = bulk.out;
  if (bulk.getdata != nullptr) {
    bulk.getdata(bulk.getdataArg, static_cast<int>(r.bulk.size()), &count, &iov);
  }
  // Room is added up before any copy: a reply that is too big writes no bulk bytes, though resp is
  // already filled.
  size_t room = 0;
  for (int i = 0; i < count; i++) room += iov[i].iov_len;
  if (room < r.bulk.size()) return fs::ErrReplyTooBig;
  // As the transport: the entries that take data are cut to what they
  // took; those after the data are left as they were.
  size_t off = 0;
  // With 10 bytes and two vectors of 6, the first takes 6 and the second is cut to 4.
  for (int i = 0; i < count && off < r.bulk.size(); i++) {
    size_t n = std::min(iov[i].iov_len, r.bulk.size() - off);
    memcpy(iov[i].iov_base, r.bulk.data() + off, n);
    iov[i].iov_len = n;
    off += n;
  }
  return 0;
}

}  // namespace rpcfake
}  // namespace vorn
