// The attempt loop: the one place where a request of the client core or the
// table client finds a server of its container, is sent, and is judged by
// the call discipline (VrnClient::CheckRpcStatus), try after try, until it
// succeeds, a result ends it or the tries run out.
//
// A caller describes its request in an AttemptPlan and adds what its
// operation needs around each try through AttemptHooks: choosing the
// procedure, tracing, preparing the request for the binding, checking the
// reply before or after the discipline saw it. Everything else (the
// binding, the no-server end, the call, the count and its limit) is decided
// here, the same way for every request.
//
// Any thread except the RPC thread; the loop sleeps on the calling thread
// between tries (through the discipline) and holds no lock across a call.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_ATTEMPT_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_ATTEMPT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class FidMsg;
class RpcBinding;
struct RpcBulk;
class VrnClient;

// A reference to a callable that the referrer keeps alive: no allocation,
// one indirect call. Only a named callable (an lvalue) can be referred to,
// so a hook cannot outlive a temporary lambda. Empty by default.
template <typename Fn>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  FunctionRef() = default;
  template <typename F, typename = std::enable_if_t<
                            !std::is_same<std::decay_t<F>, FunctionRef>::value>>
  FunctionRef(F& f)  // implicit: it stands in for the callable
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&Invoke<F>) {}
  template <typename F, typename = std::enable_if_t<
                            !std::is_same<std::decay_t<F>, FunctionRef>::value>>
  FunctionRef(F&& f) = delete;  // a temporary would be gone before the call

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  template <typename F>
  static R Invoke(void* obj, Args... args) {
    return (*static_cast<F*>(obj))(std::forward<Args>(args)...);
  }
  void* obj_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

// What the request of an attempt is and where it goes. Pointers are the
// caller's and stay valid until RunAttempts returns.
struct AttemptPlan {
  uint16_t prog = 0;
  // The procedure of every try unless AttemptHooks::startTry picks another.
  uint16_t proc = 0;
  // Its container serves the request; the discipline reports on it.
  const FidMsg* fid = nullptr;
  // Every try at the container's master, else at its first listed server.
  bool master = false;
  // On a container whose entry carries the any-server mark, the tries go to
  // the first listed server, judged as reads, once the master is unknown
  // (without counting a try) or a try at it failed.
  bool anyServer = false;
  // The discipline judges the tries as a read's even at the master.
  bool judgeAsRead = false;
  // The reply is cleared before every call.
  bool clearReply = false;
  // The result when no server of the container is known; empty:
  // ErrNoServer.
  std::optional<int> noServerResult;
  const google::protobuf::MessageLite* req = nullptr;
  google::protobuf::MessageLite* resp = nullptr;
  // The reply's status (read only after a call returned 0).
  int (*replyStatus)(const google::protobuf::MessageLite& resp) = nullptr;
  // Sent and received beside the messages; null: none. A hook may change
  // it between tries (an encrypted payload replaces the plain one).
  const RpcBulk* bulk = nullptr;
  // A count shared with other attempts of one operation; null: the
  // attempts count alone, from 0.
  int* tries = nullptr;
};

// The status of a reply of type Resp.
template <typename Resp>
int ReplyStatusOf(const google::protobuf::MessageLite& resp) {
  return static_cast<const Resp&>(resp).status();
}

// A plan for `req` and `resp`; the rest as the caller sets it.
template <typename Resp>
AttemptPlan MakeAttemptPlan(uint16_t prog, uint16_t proc, const FidMsg& fid, bool master,
                            const google::protobuf::MessageLite& req, Resp* resp);

// One try as the hooks see it.
struct AttemptTry {
  uint16_t proc = 0;
  RpcBinding* binding = nullptr;
  // The call's result; onReply may change it (and then status with it).
  int rpcResult = 0;
  // The reply's status when the call returned 0, else 0; what the
  // discipline is given.
  int status = 0;
  // The count before the discipline judged this try, and the count itself,
  // which a hook may change (a try that must count, a fresh start).
  int triesBefore = 0;
  int* tries = nullptr;
  // The discipline's result (0: done); what the attempts end with when a
  // hook ends them or the discipline's failure does.
  int result = 0;
};

// How a try goes on after a hook saw it.
enum class AttemptStep {
  kJudge,  // onReply: the discipline judges it; afterJudge: its result stands
  kEnd,    // the attempts end now with AttemptTry::result
  kRetry,  // another try at once, neither judged nor checked against the limit
};

// What a caller adds around each try; every hook may be left empty.
struct AttemptHooks {
  // First in every try, before the binding: may set the try's procedure.
  // Non-zero ends the attempts with that result.
  FunctionRef<int(uint16_t* proc)> startTry;
  // No server of the container is known for the try (traced by the
  // caller), also when the any-server fallback follows.
  FunctionRef<void(uint16_t proc)> noServer;
  // A server was found: make the request ready for it. Non-zero ends the
  // attempts with that result before anything is sent.
  FunctionRef<int(AttemptTry* t)> beforeCall;
  // The call returned, before the discipline sees it.
  FunctionRef<AttemptStep(AttemptTry* t)> onReply;
  // The discipline judged the try (t->result).
  FunctionRef<AttemptStep(AttemptTry* t)> afterJudge;
  // The discipline's failure ends the attempts (it gave up, or the tries
  // ran out): the result they end with instead.
  FunctionRef<int(int result)> failed;
};

// Runs the tries of `plan`. Returns 0, the no-server result when no server
// is known, a hook's result, or the discipline's last result once it gave
// up or the tries ran out (or what `failed` makes of it).
int RunAttempts(VrnClient* client, const AttemptPlan& plan, const AttemptHooks& hooks);
inline int RunAttempts(VrnClient* client, const AttemptPlan& plan) {
  return RunAttempts(client, plan, AttemptHooks());
}

template <typename Resp>
AttemptPlan MakeAttemptPlan(uint16_t prog, uint16_t proc, const FidMsg& fid, bool master,
                            const google::protobuf::MessageLite& req, Resp* resp) {
  AttemptPlan p;
  p.prog = prog;
  p.proc = proc;
  p.fid = &fid;
  p.master = master;
  p.req = &req;
  p.resp = resp;
  p.replyStatus = &ReplyStatusOf<Resp>;
  return p;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_ATTEMPT_H_
