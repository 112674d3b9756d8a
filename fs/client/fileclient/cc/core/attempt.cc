#include "fs/client/fileclient/cc/core/attempt.h"

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpccaller.h"

namespace vorn {
namespace fs {

int RunAttempts(VrnClient* client, const AttemptPlan& plan, const AttemptHooks& hooks) {
  CidCache* cache = client->cidCache();
  const FidMsg& fid = *plan.fid;
  const uint32_t cid = fid.cid();
  const RpcBulk none;
  const RpcBulk& bulk = plan.bulk != nullptr ? *plan.bulk : none;
  int ownTries = 0;
  int* tries = plan.tries != nullptr ? plan.tries : &ownTries;
  bool master = plan.master;
  int result = 0;
  int cause = 0;  // what the last failed try met
  for (;;) {
    AttemptTry t;
    t.proc = plan.proc;
    t.tries = tries;
    if (hooks.startTry) {
      if (const int e = hooks.startTry(&t.proc)) return e;
    }
    int32_t index = 0;
    RpcBinding* b = cache->GetBinding(cid, master, &index);
    if (b == nullptr) {
      if (hooks.noServer) hooks.noServer(t.proc);
      if (master && plan.anyServer && cache->IsAnyServerEntry(cid)) {
        // Any server of this container serves the call: the first listed
        // one at once, without counting a try.
        master = false;
        if (*tries < client->TryLimit()) continue;
        // No try left for it: the tries ran out on an earlier failure, or no
        // server is known; never a success without a call.
        if (result == ErrAgain) result = cause;
        if (result != 0) return hooks.failed ? hooks.failed(result) : result;
      }
      return plan.noServerResult ? *plan.noServerResult : ErrNoServer;
    }
    t.binding = b;
    if (hooks.beforeCall) {
      if (const int e = hooks.beforeCall(&t)) return e;
    }
    if (plan.clearReply) plan.resp->Clear();
    t.rpcResult = client->caller()->Call(b, plan.prog, t.proc, *plan.req, plan.resp, bulk);
    t.status = t.rpcResult == 0 ? plan.replyStatus(*plan.resp) : 0;
    if (hooks.onReply) {
      const AttemptStep step = hooks.onReply(&t);
      if (step == AttemptStep::kEnd) return t.result;
      if (step == AttemptStep::kRetry) continue;
    }
    if (master && plan.anyServer && (t.rpcResult != 0 || t.status != 0) &&
        cache->IsAnyServerEntry(cid)) {
      master = false;
    }
    t.triesBefore = *tries;
    t.result = client->CheckRpcStatus(t.rpcResult, t.status, plan.prog, t.proc, b, index, fid,
                                      master && !plan.judgeAsRead, tries);
    result = t.result;
    cause = RetryCause(t.rpcResult, t.status);
    if (hooks.afterJudge) {
      const AttemptStep step = hooks.afterJudge(&t);
      result = t.result;
      if (step == AttemptStep::kEnd) return result;
      if (step == AttemptStep::kRetry) continue;
    }
    if (result == 0) return 0;
    if (*tries < client->TryLimit()) continue;
    // The retry marker never ends an operation (a limit lowered under a
    // retry, by a close): the try's own failure does.
    if (result == ErrAgain) result = cause;
    return hooks.failed ? hooks.failed(result) : result;
  }
}

}  // namespace fs
}  // namespace vorn
