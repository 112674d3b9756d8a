// The call of the namespace operations and the listing: the retry
// discipline of CallFileServer with the debug line that names the procedure
// and the server of each try, and a procedure that may change between tries
// (a server that rejects mkdir's newer form switches the client to the
// plain one). Internal to the client core.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_NSCALL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_NSCALL_H_

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/attempt.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/rpc/rpcbinding.h"

namespace vorn {
namespace fs {

// The procedure of one try and its name for the trace.
struct NsProc {
  uint16_t proc;
  const char* name;
};

// True for a single directory entry's name: not empty, not "." or "..",
// without '/' or NUL. Anything else could name another object than the one
// meant, so it never reaches a server.
bool IsEntryName(const std::string& name);

// Traces "no server" for a request on fid's container.
void TraceNoServerForFid(uint16_t proc, const FidMsg& fid);
// Traces the procedure and server of one try (debug).
void TraceNamespaceTry(const char* procName, RpcBinding* b, const FidMsg& fid);

// Sends req as pick() chooses before every try, on the container of fid,
// with the retry discipline. Resp needs status(). 0, ErrNoServer when no
// server of the container is known (traced), or the last result. *sent
// (when given) counts the tries that went to a server. The caller's
// thread; no lock held.
template <typename Req, typename Resp, typename Pick>
int CallNamespace(VrnClient* c, Pick pick, const FidMsg& fid, bool isUpd, const Req& req,
                  Resp* resp, int* sent = nullptr) {
  const char* name = nullptr;
  auto startTry = [&](uint16_t* proc) {
    const NsProc p = pick();
    *proc = p.proc;
    name = p.name;
    return 0;
  };
  auto noServer = [&](uint16_t proc) { TraceNoServerForFid(proc, fid); };
  auto beforeCall = [&](AttemptTry* t) {
    TraceNamespaceTry(name, t->binding, fid);
    if (sent != nullptr) ++*sent;
    return 0;
  };
  AttemptPlan plan = MakeAttemptPlan(kFileServerProg, 0, fid, isUpd, req, resp);
  plan.clearReply = true;
  AttemptHooks hooks;
  hooks.startTry = startTry;
  hooks.noServer = noServer;
  hooks.beforeCall = beforeCall;
  return RunAttempts(c, plan, hooks);
}

// The same with one fixed procedure.
template <typename Req, typename Resp>
int CallNamespace(VrnClient* c, uint16_t proc, const char* name, const FidMsg& fid, bool isUpd,
                  const Req& req, Resp* resp, int* sent = nullptr) {
  return CallNamespace(
      c,
      [proc, name]() {
        return NsProc{proc, name};
      },
      fid, isUpd, req, resp, sent);
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_NSCALL_H_
