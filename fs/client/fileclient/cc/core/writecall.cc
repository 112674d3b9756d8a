// The write call of a file write buffer: one write request to the master
// server of the chunk's container, run by a flusher or by the writer.
#include "fs/client/fileclient/cc/core/writequeue.h"

#include <new>
#include <optional>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/attempt.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/file_time.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/rpcerrors.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Write);

namespace vorn {
namespace fs {

namespace {
using ull = unsigned long long;
using ll = long long;
}  // namespace

int FlushWrite(VrnClntWriteBuffer* wb, VrnClient* client) {
  Inode* inode = wb->inode_;
  WriteFileRequest& req = wb->req_;
  try {
    *req.mutable_creds() = wb->creds_;
  } catch (const std::bad_alloc&) {
    // Fails the write below, which still takes the buffer off its list. A
    // field whose allocation failed is marked present with nothing behind
    // it, which the buffer's reset would follow.
    req.clear_creds();
    inode->SetWriteError(-ErrNoMemory);
  }
  // Every credential the flush fills names the writer, not the worker.
  std::optional<ScopedThreadUser> asWriter;
  if (client->ImpersonationEnabled()) {
    asWriter.emplace(wb->creds_.uid(), wb->creds_.gids().data(),
                     static_cast<uint32_t>(wb->creds_.gids_size()));
    if (const int e = asWriter->status()) {
      // As the worker's own user a chunk allocation of this flush would not
      // be the writer's: the buffer fails instead, with nothing sent.
      VORN_TRACE(TraceLevel::Error,
                 "FlushWrite failed: File %s, cannot act as the writer: %s(%lld)", inode->path(),
                 ErrorString(e), static_cast<ll>(e));
      inode->SetWriteError(-e);
    }
  }
  int result = 0;
  bool refetched = false;
  for (;;) {
    if (int e = inode->writeError()) {
      result = e;
      break;
    }
    VORN_TRACE(TraceLevel::Debug,
               "FlushWrite begin: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, "
               "wirelen: %lld, niov %lld",
               inode->path(), static_cast<ll>(wb->startOff_), static_cast<ll>(req.count()),
               static_cast<ull>(req.fid().cid()), static_cast<ull>(req.fid().cinum()),
               static_cast<ull>(req.fid().uniq()), static_cast<ll>(req.offset()),
               static_cast<ll>(wb->wirelen_), static_cast<ll>(wb->nsendiov_));
    // The buffer is on its inode's flush list until WriteDone below takes
    // it off: an allocation that fails in the call fails the write, never
    // the flush (on a flusher thread it would end the process).
    int rc;
    try {
      rc = DoWriteRPC(client, inode, &req, wb->shmPages_, wb->nsendiov_, wb->sendIov_);
    } catch (const std::bad_alloc&) {
      rc = ErrNoMemory;
    }
    if (rc == 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "FlushWrite done: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, "
                 "wirelen: %lld, niov %lld",
                 inode->path(), static_cast<ll>(wb->startOff_), static_cast<ll>(req.count()),
                 static_cast<ull>(req.fid().cid()), static_cast<ull>(req.fid().cinum()),
                 static_cast<ull>(req.fid().uniq()), static_cast<ll>(req.offset()),
                 static_cast<ll>(wb->wirelen_), static_cast<ll>(wb->nsendiov_));
      result = 0;
      break;
    }
    if (rc == ErrStale && !refetched) {
      refetched = true;
      // A look-up that throws fails the write like any other failure: the
      // buffer must still leave its inode's list below.
      try {
        ClearEntryForOffset(client->fidMap(), inode, wb->startOff_);
        rc = GetFidForOffset(client->fidMap(), client, inode, wb->startOff_, true,
                             req.mutable_fid(), nullptr);
      } catch (const std::bad_alloc&) {
        rc = ErrNoMemory;
      }
      if (rc == 0) continue;
    }
    const FidMsg& pf = inode->primaryFid();
    VORN_TRACE(TraceLevel::Error,
               "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, fid "
               "%llu.%llu.%llu",
               inode->path(), ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(pf.cid()),
               static_cast<ull>(pf.cinum()), static_cast<ull>(pf.uniq()),
               static_cast<ll>(wb->startOff_), static_cast<ull>(req.fid().cid()),
               static_cast<ull>(req.fid().cinum()), static_cast<ull>(req.fid().uniq()));
    inode->SetWriteError(-rc);
    result = -rc;
    break;
  }
  asWriter.reset();
  inode->WriteDone(wb, result != 0);
  wb->Reset();
  return result;
}

int DoWriteRPC(VrnClient* client, Inode* inode, WriteFileRequest* req, bool /*shmPages*/, int niov,
               const struct iovec* iov) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter DoWriteRPC -- %s", inode->path());
  req->set_need_attr(true);
  req->set_opt_flag_17(true);
  client->RetrySuReadWrite();

  FileAttr fa;
  client->inodeTable()->CopyAttr(inode, &fa);
  const bool encrypt = client->IsSecure() && fa.wire_encrypt != 0;
  const FidMsg fid = req->fid();
  const uint32_t cid = fid.cid();

  // The encrypted payload is made once and reused by every try.
  struct iovec encIov[kWriteBufPages + 2] = {};
  int encCount = 0;
  int encLen = 0;
  Key key;

  const bool type01 = req->compression_type() == 0 || req->compression_type() == 1;
  RpcBulk bulk;
  WriteFileResponse resp;
  // Of the try whose reply is kept: a retry goes to a server that serves
  // it anew.
  ChangeTicket ticket;
  auto startTry = [&](uint16_t* proc) {
    *proc = !client->SuReadWriteEnabled() && type01 ? WriteFileProc : WriteFileV2Proc;
    return 0;
  };
  auto noServer = [&](uint16_t) {
    VORN_TRACE(TraceLevel::Error, "write failed for file %s, no server found for cid %llu",
               inode->path(), static_cast<ull>(cid));
  };
  auto beforeCall = [&](AttemptTry* t) {
    ticket = client->inodeTable()->Ticket();
    // This client keeps its pages in the heap: every write is remote.
    req->set_is_remote(true);
    VORN_TRACE(TraceLevel::Debug, ">DoWriteRPC: remote write for File %s", inode->path());
    bulk.inCount = niov;
    bulk.in = iov;
    if (!encrypt) return 0;
    // The key rides inside the request: only a binding whose messages
    // are encrypted may carry it.
    if (!t->binding->IsSecure()) {
      VORN_TRACE(TraceLevel::Error,
                 "write failed for file %s: no encrypted binding for the payload key",
                 inode->path());
      return ErrAccess;
    }
    if (encCount == 0) {
      size_t plain = 0;
      for (int i = 0; i < niov; ++i) plain += iov[i].iov_len;
      const int encSize = Security::GetEncryptedSize(static_cast<int>(plain));
      encCount = static_cast<int>((encSize + kPageSize - 1) / kPageSize);
      if (encCount > static_cast<int>(sizeof(encIov) / sizeof(encIov[0])) ||
          AllocatePageIovs(encIov, encCount) != 0) {
        encCount = 0;
        return ErrNoMemory;
      }
      for (int i = 0; i < encCount; ++i)
        encIov[i].iov_len = i + 1 < encCount ? kPageSize : encSize - i * kPageSize;
      // A fresh key per call: nothing shared with the binding's own.
      Security::GenerateRandomKey(&key);
      int erc = key.key().empty() ? ErrInvalid
                                  : Security::EncryptIov(key, iov, niov, encIov, encCount, &encLen);
      if (erc != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "Encryption failed with return code %lld for fid %llu.%llu.%llu",
                   static_cast<ll>(erc), static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
                   static_cast<ull>(fid.uniq()));
        return Security::PayloadCipherFailure(erc);
      }
    }
    req->set_encrypted_length(static_cast<uint32_t>(encLen));
    *req->mutable_key() = key;
    bulk.inCount = encCount;
    bulk.in = encIov;
    return 0;
  };
  auto afterJudge = [&](AttemptTry* t) {
    VORN_TRACE(TraceLevel::Debug, "<DoWriteRPC: write resp for File %s, ret: %lld", inode->path(),
               static_cast<ll>(t->result));
    if (t->result != 0) {
      req->clear_encrypted_length();
      req->clear_key();
    }
    if (t->rpcResult == ErrRpcRejected && t->proc == WriteFileV2Proc) {
      if (!type01) {
        // The older procedure cannot carry these blocks: retrying 123
        // would only be refused again.
        VORN_TRACE(TraceLevel::Error,
                   "write failed for file %s: server refuses compression type %lld", inode->path(),
                   static_cast<ll>(req->compression_type()));
        t->result = ErrUnsupported;
        return AttemptStep::kEnd;
      }
      // A rejection never loops for free.
      if (*t->tries == t->triesBefore) ++*t->tries;
    }
    return t->result == ErrAccess ? AttemptStep::kEnd : AttemptStep::kJudge;
  };
  AttemptPlan plan = MakeAttemptPlan(kFileServerProg, WriteFileV2Proc, fid, true, *req, &resp);
  plan.clearReply = true;
  plan.noServerResult = ErrNoServerForData;
  plan.bulk = &bulk;
  AttemptHooks hooks;
  hooks.startTry = startTry;
  hooks.noServer = noServer;
  hooks.beforeCall = beforeCall;
  hooks.afterJudge = afterJudge;
  const int result = RunAttempts(client, plan, hooks);
  if (encCount > 0) FreeIovs(encIov, encCount);
  req->clear_key();
  if (result == ErrBadExchange) {
    VORN_TRACE(TraceLevel::Error,
               "write failed for file %s, because the crc is invalid on the data pages",
               inode->path());
    // Its callers have always shown a refused checksum as EPERM.
    return ErrPerm;
  }
  if (result == 0 && resp.has_attr()) {
    client->inodeTable()->UpdateAttrAfterWrite(inode, resp.attr(), ticket);
  } else {
    // Refused or not, the server may hold some of the bytes by now.
    client->inodeTable()->NoteWrite(inode->primaryFid());
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit DoWriteRPC -- %s", inode->path());
  return result;
}

void itab::UpdateAttrAfterWrite(Inode* inode, const AttrMsg& attr, const ChangeTicket& ticket) {
  AttrMsg a = attr;
  a.clear_filetype();
  a.clear_filesize();
  a.clear_nblocks();
  port::MutexLock l(&lock_);
  const FidMsg& fid = inode->primaryFid();
  // Other writes of this client change the size and the times, as this
  // one does: the merge leaves the size out and keeps the modification time
  // from going back, so they are passed over. A set of attributes or a cut
  // that came while this write was out may have been done after the reply
  // was made, and it stands: the server tells which at the next fetch.
  if (ChangedSince(fid, ticket, true)) {
    inode->mustFetch_ = true;
  } else {
    if (a.has_mtime() && FileTimeToMs(a.mtime()) < inode->attr.mtime) a.clear_mtime();
    inode->SetAttr(a, true, &ticket);
  }
  NoteChangeLocked(fid, true);
}

}  // namespace fs
}  // namespace vorn
