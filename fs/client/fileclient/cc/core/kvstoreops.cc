// Key-value store files: creating them, looking single keys up and scanning
// key ranges batch by batch; and the dangling files with a time-out that
// the bulk loader spills into. Every call goes to the file server of the
// file's container under the client's call discipline.
#include <assert.h>
#include <sys/time.h>

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"
#include "fs/proto/message_io.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

// Batches of one scan: far more than any store needs, so that a server whose
// keys keep moving forward for ever still lets the scan end.
constexpr size_t kMaxScanBatches = 1u << 20;
// What a dangling spill file is made with. Only its owner may read it: the
// table service imports it on its own authority, and bulk-loaded rows must
// not be readable by fid for the file's whole time-out.
constexpr uint32_t kDanglingMode = 0600;
constexpr uint32_t kDanglingTimeoutSecs = 7200;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long L(int64_t v) { return static_cast<long long>(v); }

}  // namespace

int VrnClient::CreateKvstore(const FidMsg& parent, const char* name, const FileAttr& attr) {
  if (name == nullptr) return ErrInvalid;
  // The key type travels as an enum: a value outside it is the caller's
  // error, not something to put on the wire.
  if (attr.keytype != 0 && !FSKeyType_IsValid(attr.keytype)) return ErrInvalid;
  CreateKvstoreRequest req;
  req.set_name(name);
  *req.mutable_parent_fid() = parent;
  SetattrMsg* sattr = req.mutable_sattr();
  sattr->set_mode(static_cast<uint32_t>(attr.mode));
  // The store is the process's, like a volume link, whoever asks.
  DefaultCredentialsPtr defaults = GetDefaultCredentials();
  sattr->set_uid(defaults->uid);
  sattr->set_gid(defaults->gid);
  if (attr.keytype != 0) sattr->set_keytype(static_cast<FSKeyType>(attr.keytype));
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  FileTimeMsg* mtime = sattr->mutable_mtime();
  mtime->set_sec(static_cast<uint32_t>(tv.tv_sec));
  mtime->set_husec(static_cast<uint32_t>(tv.tv_usec / 100));
  VORN_TRACE(TraceLevel::Debug, "sec = %llu husec = %llu", U(mtime->sec()), U(mtime->husec()));
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  CreateKvstoreResponse resp;
  int rc = CallFileServer(kFileServerProg, CreateKvstoreProc, parent, true, req, &resp);
  VORN_TRACE(TraceLevel::Debug, "CreateKvstore: File %s, resp status %lld", name, L(rc));
  if (resp.has_fid()) {
    VORN_TRACE(TraceLevel::Debug, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", name,
               U(resp.fid().cid()), U(resp.fid().cinum()), U(resp.fid().uniq()));
  }
  return rc;
}

int VrnClient::LookupKV(const FidMsg& fid, const KvStoreKey& key, KvstoreLookupResponse* resp) {
  if (resp == nullptr) return ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, "-- Enter LookupKV for fid %llu.%llu.%llu", U(fid.cid()),
             U(fid.cinum()), U(fid.uniq()));
  KvstoreLookupRequest req;
  *req.mutable_fid() = fid;
  *req.mutable_key() = key;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int rc = CallFileServer(kFileServerProg, KvstoreLookupProc, fid, false, req, resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "LookupKV failed with error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(rc), L(rc), U(fid.cid()), U(fid.cinum()), U(fid.uniq()));
  } else {
    VORN_TRACE(TraceLevel::Debug, "LookupKV: success");
  }
  return rc;
}

int VrnClient::ScanKVBatch(const FidMsg& fid, const KvStoreKey& start, const KvStoreKey* end,
                           KvstoreScanResponse* resp) {
  if (resp == nullptr) return ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, "-- Enter ScanKVBatch for fid %llu.%llu.%llu", U(fid.cid()),
             U(fid.cinum()), U(fid.uniq()));
  KvstoreScanRequest req;
  *req.mutable_fid() = fid;
  *req.mutable_start_key() = start;
  if (end != nullptr) *req.mutable_end_key() = *end;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // A full reply ends the call with 28 like any final status; the caller
  // reads has_more and next_key from the reply it owns.
  int rc = CallFileServer(kFileServerProg, KvstoreScanProc, fid, false, req, resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "ScanKVBatch failed with error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(rc), L(rc), U(fid.cid()), U(fid.cinum()), U(fid.uniq()));
  } else {
    VORN_TRACE(TraceLevel::Debug, "ScanKVBatch: success");
  }
  return rc;
}

int VrnClient::KvstoreScan(const FidMsg& fid, const char* name, const KvStoreKey* start,
                           const KvStoreKey* end, uint32_t maxEntries, KvList* out) {
  if (out == nullptr) return ErrInvalid;
  const char* store = name ? name : "";
  out->Clear();
  // One request for the whole scan: only its start key moves.
  KvstoreScanRequest req;
  *req.mutable_fid() = fid;
  req.set_opt_flag_4(false);
  if (start != nullptr) *req.mutable_start_key() = *start;
  if (end != nullptr) *req.mutable_end_key() = *end;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // Shared by every batch: a scan that keeps failing ends after the try
  // limit, however many batches it has gathered.
  int tries = 0;
  // Every try counts, retried or not: on a hard mount the tries alone
  // would never end a scan.
  size_t batch = 0;
  // Bytes of the list as it would be written.
  size_t listBytes = 0;
  auto startTry = [&](uint16_t*) {
    if (batch >= kMaxScanBatches) {
      VORN_TRACE(TraceLevel::Error, "Scan failed on kvstore %s: no end after %llu batches", store,
                 U(batch));
      return ErrIo;
    }
    ++batch;
    return 0;
  };
  auto noServer = [&](uint16_t) {
    VORN_TRACE(TraceLevel::Error, "Scan failed on kvstore %s, no server found for cid %llu", store,
               U(fid.cid()));
  };
  auto onReply = [](AttemptTry* t) {
    if (t->rpcResult == 0) {
      if (t->status == ErrScanReplyFull) t->status = 0;
      if (t->status != 0) {
        VORN_TRACE(TraceLevel::Error, "Kvstore rpc status is non zero %lld", L(t->status));
      }
    } else {
      VORN_TRACE(TraceLevel::Error, "KvstoreScan RPC failed with an error %lld", L(t->rpcResult));
    }
    return AttemptStep::kJudge;
  };
  AttemptHooks hooks;
  hooks.startTry = startTry;
  hooks.noServer = noServer;
  hooks.onReply = onReply;
  for (;;) {
    KvstoreScanResponse resp;
    AttemptPlan plan = MakeAttemptPlan(kFileServerProg, KvstoreScanProc, fid, true, req, &resp);
    plan.judgeAsRead = true;
    plan.clearReply = true;  // a retry starts from an empty reply
    plan.noServerResult = ErrNoServerForData;
    plan.tries = &tries;
    const int result = RunAttempts(this, plan, hooks);
    if (result != 0) return result;
    // Judged before the entries move to the caller's list.
    const bool advances = KvScanReplyAdvances(resp, req);
    bool full = false;
    for (int i = 0; i < resp.kvs_size(); ++i) {
      if (maxEntries != 0 && static_cast<uint32_t>(out->kvs_size()) >= maxEntries) {
        full = true;
        break;
      }
      // The list goes out as one message: past the message limit it could
      // never be handed on, so the scan stops rather than gather more.
      const size_t entry = resp.kvs(i).ByteSizeLong();
      const size_t framed =
          1 + google::protobuf::io::CodedOutputStream::VarintSize64(entry) + entry;
      if (framed > kMaxMessageBytes - listBytes) {
        VORN_TRACE(TraceLevel::Error,
                   "Scan failed on kvstore %s: %llu entries reach the message limit of %llu bytes",
                   store, U(out->kvs_size() + 1), U(kMaxMessageBytes));
        return ErrTooBig;
      }
      listBytes += framed;
      out->add_kvs()->Swap(resp.mutable_kvs(i));
    }
    if (maxEntries != 0 && static_cast<uint32_t>(out->kvs_size()) >= maxEntries) full = true;
    if (full || !resp.has_more()) return 0;
    // A continuation key that does not move forward could lead back to a
    // request already made, and the scan would never end.
    if (!advances) {
      VORN_TRACE(TraceLevel::Error,
                 "Scan failed on kvstore %s, fid %llu.%llu.%llu: the server claims more entries "
                 "but its next key does not move forward",
                 store, U(fid.cid()), U(fid.cinum()), U(fid.uniq()));
      return ErrIo;
    }
    *req.mutable_start_key() = resp.next_key();
  }
}

int VrnClient::CreateDanglingWithTimeout(uint32_t cid, const FidMsg* tableFid, FileType ft,
                                         FileSubType subtype, const CredentialsMsg& creds,
                                         FidMsg* fid, bool wireEncrypt) {
  assert(ft == FTRegular && "ft == FTRegular");
  if (fid == nullptr) return ErrInvalid;
  FidMsg at;
  at.set_cid(cid);
  at.set_cinum(0);
  at.set_uniq(0);
  // The file belongs to the credentials' user: without one it would be
  // made, and the request read, as uid 0.
  if (!creds.has_uid() || creds.gids_size() == 0) {
    VORN_TRACE(TraceLevel::Error,
               "CreateDanglingWithTimeout for cid %llu: credentials without a user or group",
               U(cid));
    return ErrInvalid;
  }
  CreateDanglingWithTimeoutRequest req;
  req.set_cid(cid);
  req.set_filetype(ft);
  req.set_filesubtype(subtype);
  SetattrMsg* sattr = req.mutable_sattr();
  sattr->set_mode(kDanglingMode);
  sattr->set_uid(creds.uid());
  sattr->set_gid(creds.gids(0));
  sattr->set_chunksize(0);
  sattr->set_compress(true);
  sattr->set_compression_type(CompressLz4);
  if (wireEncrypt) sattr->set_wire_encrypt(true);
  req.set_timeout(kDanglingTimeoutSecs);
  req.set_delete_flags(DeleteFlagsType_1);
  req.set_opt_flag_5(false);
  *req.mutable_creds() = creds;
  if (tableFid != nullptr) {
    *req.mutable_table_fid() = *tableFid;
    VORN_TRACE(TraceLevel::Debug, "CreateDanglingwith parent tableFid %u.%u.%u\n", tableFid->cid(),
               tableFid->cinum(), tableFid->uniq());
  }
  CreateDanglingWithTimeoutResponse resp;
  int rc = CallFileServer(kFileServerProg, CreateDanglingWithTimeoutProc, at, true, req, &resp);
  // A success without a fid would leave the caller without its file.
  if (rc == 0) rc = CheckReturnedFid(resp.has_fid(), resp.fid());
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "CreateDanglingWithTimeoutProc failed with error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(rc), L(rc), U(at.cid()), U(at.cinum()), U(at.uniq()));
    return rc;
  }
  *fid = resp.fid();
  return 0;
}

}  // namespace fs
}  // namespace vorn
