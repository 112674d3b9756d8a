/*
 * Sends the table service's requests: tablet look-ups, puts, gets, scans, changes of one row,
 * imports and administration. They all go through the template Frame, which turns a CallShape and
 * a few hooks into a plan for RunAttempts. Scan and get payloads arrive through callbacks that
 * work out the expected size from the decoded reply, supply the buffer and refuse bytes that do
 * not match; DBScanRPC and DBGetRPC then check again and decrypt. CallOnTablet and
 * RefreshSchemaOnAllTablets build on these calls. Nothing here is kept between calls: state lives
 * on the caller's stack or in its arguments.
 */
#include "fs/client/fileclient/cc/table/table_rpc.h"

#include <sys/time.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/attempt.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"
#include "fs/server/db/ldb/arena.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbClient, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

// An encrypted payload is this many bytes longer than the plain one, in both directions. An empty
// payload is not encrypted and stays at 0 bytes.
constexpr uint32_t kEncryptionOverhead = 32;
constexpr uint64_t kPageBytes = 8192;

// For i = 0 to 3 the shift is 56, 48, 40 and 32, so the four address bytes fill the upper half of
// the number, first byte on top. The port is read separately from the low 16 bits.
long long Octet(uint64_t ipport, int i) {
  return static_cast<long long>((ipport >> (56 - 8 * i)) & 0xff);
}

using ull = unsigned long long;
using ll = long long;

// Made as a temporary inside a trace statement: the buffer lives until the end of that expression,
// so the pointer to buf must not be kept.
struct Printable {
  char buf[64];
  explicit Printable(const KeyBuf& k) { ToPrintable(k.data(), k.size(), buf, sizeof(buf)); }
};

// What differs between the calls of the frame.
struct CallShape {
  uint16_t proc;
  bool master;       // the first try goes to the container's master
  bool neverClear;   // puts: the master, whatever the container says
  bool stopAtMoved;  // a moved tablet ends the call without the discipline
};

// Traces of one call: no server (cid), and a slow try (server, ms).
struct CallTraces {
  // Either function may be left empty; Frame tests each before it calls it.
  std::function<void(uint32_t cid)> noServer;
  std::function<void(uint64_t ipport, int64_t ms)> slow;
};

// Set by a receive callback when the reply's payload cannot be taken as
// it is; the call then fails with `code` and is not tried again.
struct ReplyCheck {
  bool bad = false;
  // The code for a size that does not match. SetupScanIovArg replaces it with ErrNoMemory when a
  // buffer cannot be had.
  int code = ErrIo;
};

// Runs one call to its end and returns its result. For each try the hooks go in this order:
// beforeCall makes the request ready and starts the clock, onReply may end the call early,
// afterJudge looks at the time of a success. The hooks hold references to the locals here and to
// the arguments, so they are good only while RunAttempts runs.
template <typename Resp>
int Frame(VrnClient* client, const CallShape& shape, const FidMsg& fid,
          const google::protobuf::MessageLite& req, Resp* resp, const RpcBulk& bulk,
          const CallTraces& traces, ReplyCheck* check,
          const std::function<int(RpcBinding*)>& beforeTry) {
  std::optional<SlowOpTimer> slow;
  auto noServer = [&](uint16_t) {
    if (traces.noServer) traces.noServer(fid.cid());
  };
  auto beforeCall = [&](AttemptTry* t) {
    // A request that cannot be made ready for this binding is not sent.
    if (beforeTry) {
      // Comes before the clock is started, so the time a put spends on encryption is not counted
      // as the server's.
      if (const int e = beforeTry(t->binding)) return e;
    }
    // Started anew for every try: the slow trace gives the time of the try that succeeded, without
    // the failed ones before it.
    slow.emplace();
    // Each try starts with a clean verdict, so that what a callback said about one reply cannot
    // end a later try.
    if (check != nullptr) *check = ReplyCheck();
    return 0;
  };
  auto onReply = [&](AttemptTry* t) {
    // Looked at before the RPC's result and status: a payload the callback refused fails the call
    // even when the service reported success, and kEnd keeps it from being tried again.
    if (check != nullptr && check->bad) {
      t->result = check->code;
      return AttemptStep::kEnd;
    }
    // The status means something only when the RPC itself came through. The calls that set
    // stopAtMoved get 34 or 116 back at once, so that their caller can look for the new tablet.
    if (shape.stopAtMoved && t->rpcResult == 0 && IsTabletMoved(t->status)) {
      t->result = t->status;
      return AttemptStep::kEnd;
    }
    return AttemptStep::kJudge;
  };
  auto afterJudge = [&](AttemptTry* t) {
    if (t->result == 0) {
      // A negative time means that the call was not slow. Failed tries are not traced here.
      const int64_t ms = slow->Reached();
      if (ms >= 0 && traces.slow) traces.slow(t->binding->GetIpPort(), ms);
    }
    return AttemptStep::kJudge;
  };
  AttemptPlan plan = MakeAttemptPlan(kTableProg, shape.proc, fid, shape.master, req, resp);
  // False for puts only, the one shape with neverClear set.
  plan.anyServer = !shape.neverClear;
  // The plan keeps a pointer to the caller's bulk, not a copy, and DBPutRPC relies on this to
  // switch to the encrypted pages from within beforeTry.
  plan.bulk = &bulk;
  AttemptHooks hooks;
  hooks.noServer = noServer;
  hooks.beforeCall = beforeCall;
  hooks.onReply = onReply;
  hooks.afterJudge = afterJudge;
  return RunAttempts(client, plan, hooks);
}

CallTraces RowTraces(const char* what, Inode* table, const FidMsg& tablet) {
  CallTraces t;
  // The name and the tablet are copied into the closure, but the table is held as a plain pointer,
  // so the Inode must outlive the call.
  const std::string name = what;
  t.noServer = [name, table, tablet](uint32_t cid) {
    VORN_TRACE(TraceLevel::Error,
               "%s failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
               name.c_str(), table->path(), static_cast<ull>(cid), static_cast<ull>(tablet.cid()),
               static_cast<ull>(tablet.cinum()), static_cast<ull>(tablet.uniq()));
  };
  return t;
}

// Without withFid the no-server trace names the container only and slow tries are not traced; the
// changes of one row and the imports use it that way.
CallTraces ProcTraces(uint16_t proc, bool withFid, const FidMsg& fid) {
  CallTraces t;
  t.noServer = [proc, withFid, fid](uint32_t cid) {
    if (withFid) {
      VORN_TRACE(TraceLevel::Error,
                 "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
                 static_cast<ll>(kTableProg), static_cast<ll>(proc), static_cast<ull>(cid),
                 static_cast<ull>(cid), static_cast<ull>(fid.cinum()),
                 static_cast<ull>(fid.uniq()));
    } else {
      VORN_TRACE(TraceLevel::Error, "Rpc failed, %lld.%lld, no server found for cid %llu",
                 static_cast<ll>(kTableProg), static_cast<ll>(proc), static_cast<ull>(cid));
    }
  };
  if (withFid) {
    t.slow = [proc](uint64_t at, int64_t ms) {
      VORN_TRACE(TraceLevel::Error, "RPC %lld.%lld to server %lld.%lld.%lld.%lld:%lld took %lld ms",
                 static_cast<ll>(kTableProg), static_cast<ll>(proc), Octet(at, 0), Octet(at, 1),
                 Octet(at, 2), Octet(at, 3), static_cast<ll>(at & 0xffff), static_cast<ll>(ms));
    };
  }
  return t;
}

void SlowRow(CallTraces* t, const char* what, Inode* table) {
  const std::string name = what;
  t->slow = [name, table](uint64_t at, int64_t ms) {
    VORN_TRACE(TraceLevel::Error, "%s for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms",
               name.c_str(), table->path(), Octet(at, 0), Octet(at, 1), Octet(at, 2), Octet(at, 3),
               static_cast<ll>(at & 0xffff), static_cast<ll>(ms));
  };
}

// The access-error text of a failed increment, check-and-put or append.
template <typename Resp>
void TraceAccessError(const char* fmt, Inode* table, const FidMsg& tablet,
                      const CredentialsMsg& creds, int status, const Resp& resp) {
  // A moved tablet is no access error: the caller looks the key up again and usually goes on, so
  // nothing is traced for it.
  if (status == 0 || IsTabletMoved(status)) return;
  const std::string user = UidToUserName(creds.uid());
  const std::string text = PermissionDeniedString(
      table, user.c_str(), status, resp.has_access_response() ? &resp.access_response() : nullptr);
  // Each fmt passed in must take two strings and then three unsigned long long values, in this
  // order.
  VORN_TRACE(TraceLevel::Error, fmt, table->path(), text.c_str(), static_cast<ull>(tablet.cid()),
             static_cast<ull>(tablet.cinum()), static_cast<ull>(tablet.uniq()));
}

// Sums a row's family lengths in 64 bits.
uint64_t FamilyBytes(const google::protobuf::RepeatedPtrField<FamilyValueIndex>& fams) {
  uint64_t n = 0;
  for (const FamilyValueIndex& f : fams) n += f.length();
  return n;
}

// --- Scan replies.

struct ScanRecord {
  // Joins DBScanRPC to its receive callback. resp, buf and cap belong to the caller; the lengths,
  // iov and check are filled by the callback and read after the call. If no bulk data follow, the
  // callback does not run and the lengths stay 0.
  ScanResponse* resp;
  char** buf;
  uint64_t* cap;
  struct iovec iov;
  uint64_t plainLen;
  uint64_t wireLen;
  ReplyCheck check;
};

// Gets its sizes from the rows in resp, so resp must already be decoded when this runs. The iovec
// count is set to 0 first, so every early return offers no buffer, and the verdict in check then
// ends the call.
void SetupScanIovArg(void* arg, int bytesRemaining, int* iovCount, struct iovec** iov) {
  ScanRecord* r = static_cast<ScanRecord*>(arg);
  *iovCount = 0;
  uint64_t plain = 0;
  for (const ScanRow& row : r->resp->rows())
    plain += row.key_length() + FamilyBytes(row.families());
  // A row with a 3 byte key and families of 10 and 20 bytes gives 33 plain bytes. With an
  // encryption key in the reply, 33 + 32 = 65 bytes must follow on the wire, otherwise exactly 33.
  const uint64_t wire = plain == 0                      ? 0
                        : r->resp->has_encryption_key() ? plain + kEncryptionOverhead
                                                        : plain;
  r->plainLen = plain;
  r->wireLen = wire;
  // The rows must describe exactly the bytes that follow.
  if (bytesRemaining < 0 || static_cast<uint64_t>(bytesRemaining) != wire ||
      wire > kMaxMessageBytes) {
    r->check.bad = true;
    return;
  }
  // Compared with the wire length, because encrypted bytes land in this buffer first. A buffer
  // that is big enough is used again from one scan to the next.
  if (*r->cap < wire) {
    VORN_TRACE(TraceLevel::Debug,
               "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes "
               "previously allocated; freeing buffer at (%p)",
               static_cast<ll>(plain), static_cast<ll>(*r->cap), static_cast<void*>(*r->buf));
    // The new buffer first: the caller's stays valid if it cannot be had.
    char* grown = new (std::nothrow) char[wire];
    if (grown == nullptr) {
      VORN_TRACE(TraceLevel::Error,
                 "SetupScanIovArg: failed to allocate memory to allocate %lld bytes",
                 static_cast<ll>(wire));
      r->check.bad = true;
      r->check.code = ErrNoMemory;
      return;
    }
    // The buffer must have come from new[], as it is freed and replaced here. Its old contents are
    // dropped, not copied.
    delete[] * r->buf;
    *r->buf = grown;
    *r->cap = wire;
  }
  r->iov.iov_base = *r->buf;
  // The exact length to receive, not the capacity, which may be larger; DBScanRPC compares it with
  // wireLen afterwards.
  r->iov.iov_len = wire;
  *iovCount = 1;
  *iov = &r->iov;
}

// --- Get replies.

struct GetRecord {
  // The counterpart of ScanRecord for gets. The bytes go into the arena and out is the caller's
  // own iovec, so nothing has to be freed or swapped here.
  GetResponse* resp;
  Arena* arena;
  struct iovec* out;
  uint64_t plainLen;
  uint64_t wireLen;
  ReplyCheck check;
};

void SetupGetIovArg(void* arg, int bytesRemaining, int* iovCount, struct iovec** iov) {
  GetRecord* r = static_cast<GetRecord*>(arg);
  *iovCount = 0;
  uint64_t plain = 0;
  for (const GetResponse::Row& row : r->resp->rows()) {
    // A row with a status other than 0 brings no bytes, so its families are left out of the sum.
    // DBGetRPC must count in the same way, or its second check would fail.
    if (row.status() == 0) plain += FamilyBytes(row.families());
  }
  const uint64_t wire = plain == 0                      ? 0
                        : r->resp->has_encryption_key() ? plain + kEncryptionOverhead
                                                        : plain;
  r->plainLen = plain;
  r->wireLen = wire;
  // Unlike the scan callback, this one also refuses a length of 0.
  if (bytesRemaining < 0 || static_cast<uint64_t>(bytesRemaining) != wire || wire == 0 ||
      wire > kMaxMessageBytes) {
    r->check.bad = true;
    return;
  }
  // If the call is tried again, the memory of the earlier try simply stays in the arena until the
  // arena goes.
  r->out->iov_base = r->arena->Allocate(wire);
  r->out->iov_len = wire;
  *iovCount = 1;
  *iov = r->out;
}

// Every row's offset and families must lie inside the plain payload.
bool GetRowsInside(const GetResponse& resp, uint64_t plain) {
  for (const GetResponse::Row& row : resp.rows()) {
    if (row.status() != 0) continue;
    const uint64_t n = FamilyBytes(row.families());
    // Written as a subtraction because offset + n could wrap around in 64 bits; the first test
    // keeps the subtraction from going below 0. With 100 plain bytes, an offset of 90 and 20 bytes
    // of cells, 20 > 10 and the reply is refused.
    if (row.offset() > plain || n > plain - row.offset()) return false;
  }
  return true;
}

// Decrypts `len` received bytes into `out` (room for len - 32). ErrIo on
// any failure: unauthenticated bytes never reach a caller.
int DecryptReply(const Key& key, const char* in, uint64_t len, char* out, uint64_t plainLen,
                 const char* what, const FidMsg& tablet) {
  int got = 0;
  // Decrypt takes int lengths; the receive callbacks have already held len to kMaxMessageBytes.
  int rc = Security::Decrypt(key, reinterpret_cast<const uint8_t*>(in), static_cast<int>(len),
                             reinterpret_cast<uint8_t*>(out), static_cast<int>(plainLen), &got);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "%s: Decryption failed with error %lld; iovec length %lld, buffer length %lld, "
               "returned length %d for fid %llu.%llu.%llu",
               what, static_cast<ll>(rc), static_cast<ll>(len), static_cast<ll>(plainLen), got,
               static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
               static_cast<ull>(tablet.uniq()));
    return ErrIo;
  }
  // The plain length was worked out from the rows, and callers walk the buffer by those same row
  // lengths, so a shorter result must not pass as a success.
  if (static_cast<uint64_t>(got) != plainLen) {
    VORN_TRACE(TraceLevel::Error,
               "%s: Decryption returned unexpected length; expected %d, received %d for fid "
               "%llu.%llu.%llu",
               what, static_cast<int>(plainLen), got, static_cast<ull>(tablet.cid()),
               static_cast<ull>(tablet.cinum()), static_cast<ull>(tablet.uniq()));
    return ErrIo;
  }
  return 0;
}

}  // namespace

// Both codes count as moved here. Code that treats them differently, as the operations of
// table_rowops.h do for 116, has to compare the status itself.
bool IsTabletMoved(int status) { return status == ErrRange || status == ErrStale; }

int LookupTablet(VrnClient* client, Inode* table, const KeyBuf& key, TabletEntry* te,
                 bool withPartitions) {
  const FidMsg& tfid = table->primaryFid();
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter LookupTablet RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
             Printable(key).buf, table->path(), static_cast<ull>(tfid.cid()),
             static_cast<ull>(tfid.cinum()), static_cast<ull>(tfid.uniq()));
  // Covers the whole look-up with all its tries, while the slow trace inside Frame times a single
  // try.
  const SlowOpTimer slow;
  TabletLookupRequest req;
  req.mutable_table_fid()->CopyFrom(tfid);
  req.set_key(key.data(), key.size());
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TabletLookupResponse resp;
  // The table's own container is asked and the first try need not go to its master; the flags are
  // master, neverClear and stopAtMoved.
  const CallShape shape{TabletLookupProc, false, false, false};
  int status = Frame(client, shape, tfid, req, &resp, RpcBulk(),
                     ProcTraces(TabletLookupProc, true, tfid), nullptr, nullptr);
  if (status == 0 && resp.tablets_size() == 0) status = ErrIo;  // nothing to cache
  if (status == 0) {
    // Only the first tablet of the reply is taken, the one for the key asked.
    const TabletDesc& d = resp.tablets(0);
    te->Fill(d.tablet_fid(), KeyBuf(d.start_key().data(), d.start_key().size()),
             KeyBuf(d.end_key().data(), d.end_key().size()));
    te->set_table(table);
  } else {
    VORN_TRACE(TraceLevel::Error,
               "LookupTabletRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
               "error = %lld",
               Printable(key).buf, table->path(), static_cast<ull>(tfid.cid()),
               static_cast<ull>(tfid.cinum()), static_cast<ull>(tfid.uniq()),
               static_cast<ll>(status));
  }
  if (status == 0) {
    const int64_t ms = slow.Reached();
    if (ms >= 0) {
      VORN_TRACE(TraceLevel::Error, "LookupTablet RPC for table %s took %lld ms", table->path(),
                 static_cast<ll>(ms));
    }
  }
  // Must come after Fill, because the partitions are asked for with the fid in te. If this second
  // call fails, the look-up fails, although te already holds the tablet.
  if (status == 0 && withPartitions) status = LookupPartitionRPC(client, table, te);
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit LookupTablet -- RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
             "error = %lld",
             Printable(key).buf, table->path(), static_cast<ull>(tfid.cid()),
             static_cast<ull>(tfid.cinum()), static_cast<ull>(tfid.uniq()),
             static_cast<ll>(status));
  return status;
}

int LookupPartitionRPC(VrnClient* client, Inode* table, TabletEntry* te) {
  const FidMsg tablet = te->fid();
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter LookupPartitionRPC : table name=%s, tablet fid = %llu.%llu.%llu",
             table->path(), static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
             static_cast<ull>(tablet.uniq()));
  GetPartitionSplitsRequest req;
  req.mutable_tablet_fid()->CopyFrom(tablet);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  GetPartitionSplitsResponse resp;
  const CallShape shape{GetPartitionSplitsProc, true, false, false};
  int status = Frame(client, shape, tablet, req, &resp, RpcBulk(),
                     ProcTraces(GetPartitionSplitsProc, true, tablet), nullptr, nullptr);
  if (status == 0) {
    // An entry takes its partition keys once only; adding them to a list that exists would leave
    // the earlier keys in front of the new ones.
    if (te->getPartitionStartKeys() != nullptr) {
      status = ErrInvalid;  // looked up once already: the caller's slip
    } else {
      // Room for all the keys is made first, then they are added in the order the service sent
      // them.
      te->AllocPartitionKeys(resp.partition_start_keys_size());
      for (const std::string& k : resp.partition_start_keys())
        te->AddPartitionKey(k.data(), k.size());
    }
  }
  if (status != 0) {
    VORN_TRACE(TraceLevel::Error,
               "LookupPartitionRPC failed for table name=%s, tablet fid = %llu.%llu.%llu, error = "
               "%lld",
               table->path(), static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
               static_cast<ull>(tablet.uniq()), static_cast<ll>(status));
  }
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit LookupPartitionRPC table name=%s table fid = %llu.%llu.%llu, error = %lld",
             table->path(), static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
             static_cast<ull>(tablet.uniq()), static_cast<ll>(status));
  return status;
}

int DBPutRPC(VrnClient* client, Inode* table, const FidMsg& tablet, PutRequest* req,
             PutResponse* resp, int niov, const struct iovec* iov) {
  VORN_TRACE(TraceLevel::Debug, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld",
             table->path(), static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
             static_cast<ull>(tablet.uniq()), static_cast<ll>(req->rows_size()));
  req->mutable_tablet_fid()->CopyFrom(tablet);
  // Starts with the caller's plain rows. Frame and its plan only refer to this object and to *req,
  // so what beforeTry changes in either of them takes effect for the try about to be sent.
  RpcBulk bulk;
  bulk.inCount = niov;
  bulk.in = iov;
  // Encrypted once, in the first try that found a server, and reused.
  std::vector<std::unique_ptr<char[]>> pages;
  // Points into pages, which owns the memory, so the two are filled and cleared together. A list
  // that is not empty also marks the encryption as done.
  std::vector<struct iovec> pageIov;
  // Both must hold: the client runs secure and the table asks for encryption on the wire.
  // Otherwise beforeTry stays empty and the rows go out as given.
  const bool encrypt = client->IsSecure() && table->attr.wire_encrypt != 0;
  const CallShape shape{PutProc, true, true, false};
  CallTraces traces;
  traces.noServer = [table](uint32_t cid) {
    VORN_TRACE(TraceLevel::Error, "DBPutRPC failed on table %s, no server found for cid %llu",
               table->path(), static_cast<ull>(cid));
  };
  SlowRow(&traces, "PutRPC", table);
  std::function<int(RpcBinding*)> beforeTry;
  if (encrypt) {
    beforeTry = [&](RpcBinding* b) -> int {
      // The key rides inside the request: only a binding whose messages
      // are encrypted may carry it.
      if (!b->IsSecure()) {
        VORN_TRACE(TraceLevel::Error,
                   "DBPutRPC failed on table %s: no encrypted binding for the payload key",
                   table->path());
        return ErrAccess;
      }
      // A later try may come with another binding, so the binding is tested every time, but the
      // pages, the key and the length in req are used again as they are.
      if (!pageIov.empty()) return 0;
      uint64_t plain = 0;
      for (int i = 0; i < niov; i++) plain += iov[i].iov_len;
      const uint64_t wire = plain == 0 ? 0 : plain + kEncryptionOverhead;
      // Cuts the room for the encrypted bytes into pages. 20000 plain bytes need 20032 on the
      // wire, which gives entries of 8192, 8192 and 3648 bytes; the last page is allocated in full
      // but used only in part.
      for (uint64_t left = wire; left > 0;) {
        const uint64_t n = left < kPageBytes ? left : kPageBytes;
        pages.emplace_back(new (std::nothrow) char[kPageBytes]);
        if (!pages.back()) {
          // Both lists are emptied, since a partly filled pageIov would pass for finished
          // encryption in the test above.
          pageIov.clear();
          pages.clear();
          return ErrNoMemory;
        }
        pageIov.push_back({pages.back().get(), static_cast<size_t>(n)});
        left -= n;
      }
      // A fresh key per payload: nothing shared with the binding's own
      // keys, which the RPC thread rotates.
      Key key;
      Security::GenerateRandomKey(&key);
      int outLen = 0;
      const int erc = Security::EncryptIov(key, iov, niov, pageIov.data(),
                                           static_cast<int>(pageIov.size()), &outLen);
      if (erc != 0) {
        // Nothing goes out: the rows must not cross the wire in the clear.
        VORN_TRACE(TraceLevel::Error, "Encryption failed with return code %d", erc);
        pageIov.clear();
        pages.clear();
        return Security::PayloadCipherFailure(erc);
      }
      VORN_TRACE(TraceLevel::Debug,
                 "DBPutRPC: Sending encrypted data of length %lld in %lld iovecs, with encrypted "
                 "length %lld, using %lld iovecs, using a key of length %lld",
                 static_cast<ll>(plain), static_cast<ll>(niov), static_cast<ll>(outLen),
                 static_cast<ll>(pageIov.size()), static_cast<ll>(key.key().size()));
      req->set_encrypted_length(static_cast<uint32_t>(outLen));
      req->mutable_encryption_key()->CopyFrom(key);
      // Switched over as the last step, once the pages hold the encrypted rows and req carries
      // their length and key. The steps that fail before this return an error, and Frame then
      // sends nothing.
      bulk.inCount = static_cast<int>(pageIov.size());
      bulk.in = pageIov.data();
      return 0;
    };
  }
  const int status = Frame(client, shape, tablet, *req, resp, bulk, traces, nullptr, beforeTry);
  VORN_TRACE(TraceLevel::Debug, "-- Exit DBPutRPC -- table %s, error = %s(%lld), rows = %lld",
             table->path(), ErrorString(status), static_cast<ll>(status),
             static_cast<ll>(req->rows_size()));
  return status;
}

// *buf and *cap go in as the caller's buffer and may come back as another, larger or smaller one,
// so the caller must not keep an old pointer across the call. *received is 0 on failure. No
// credentials are added here: the request goes out with those the caller put in.
int DBScanRPC(VrnClient* client, Inode* table, const FidMsg& tablet, ScanRequest* req,
              ScanResponse* resp, char** buf, uint64_t* cap, uint64_t* received) {
  VORN_TRACE(TraceLevel::Debug, "-- Enter DBScanRPC -- table %s", table->path());
  req->mutable_tablet_fid()->CopyFrom(tablet);
  ScanRecord rec{resp, buf, cap, {nullptr, 0}, 0, 0, ReplyCheck()};
  RpcBulk bulk;
  bulk.getdata = &SetupScanIovArg;
  bulk.getdataArg = &rec;
  CallTraces traces = RowTraces("Scan", table, tablet);
  SlowRow(&traces, "ScanRPC", table);
  const CallShape shape{ScanProc, true, false, false};
  *received = 0;
  int status = Frame(client, shape, tablet, *req, resp, bulk, traces, &rec.check, nullptr);
  if (status == 0) {
    // The callback runs only when bulk data follow: rows that announce
    // bytes without any are as bad as bytes that do not match.
    uint64_t plain = 0;
    for (const ScanRow& row : resp->rows()) plain += row.key_length() + FamilyBytes(row.families());
    // If the callback did not run, plainLen is still 0: rows that announce 33 bytes then fail as
    // 33 != 0, while a reply without rows passes as 0 == 0.
    if (plain != rec.plainLen || rec.iov.iov_len != rec.wireLen) status = ErrIo;
  }
  if (status == 0) {
    *received = rec.iov.iov_len;
    if (*received > 0 && resp->has_encryption_key()) {
      // Owned here until it replaces the reply's buffer, a throw included.
      std::unique_ptr<char[]> plainBuf(new char[rec.plainLen]);
      status = DecryptReply(resp->encryption_key(), *buf, *received, plainBuf.get(),
                            rec.plainLen, "DBScanRPC", tablet);
      if (status != 0) {
        *received = 0;
      } else {
        // The encrypted buffer is replaced by the plain one, and *cap must follow: after 65
        // received bytes the new buffer holds 33. With the old capacity left in place, the next
        // reply could be written past its end.
        delete[] * buf;
        *buf = plainBuf.release();
        *cap = rec.plainLen;
        *received = rec.plainLen;
      }
    }
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", table->path(),
             ErrorString(status), static_cast<ll>(status));
  return status;
}

int DBGetRPC(VrnClient* client, Inode* table, const FidMsg& tablet, GetRequest* req,
             GetResponse* resp, struct iovec* out, Arena* arena) {
  VORN_TRACE(TraceLevel::Debug, "-- Enter DBGetRPC -- table %s", table->path());
  req->mutable_tablet_fid()->CopyFrom(tablet);
  AddCredentials(req->mutable_creds(), nullptr, nullptr);
  // The record shares the caller's out, so the callback fills the very iovec that is checked and,
  // if need be, replaced below.
  GetRecord rec{resp, arena, out, 0, 0, ReplyCheck()};
  // Cleared before the call, so that a reply without payload leaves null and 0 rather than
  // whatever the caller had there.
  out->iov_base = nullptr;
  out->iov_len = 0;
  RpcBulk bulk;
  bulk.getdata = &SetupGetIovArg;
  bulk.getdataArg = &rec;
  CallTraces traces = RowTraces("Get", table, tablet);
  SlowRow(&traces, "GetRPC", table);
  const CallShape shape{GetProc, true, false, false};
  int status = Frame(client, shape, tablet, *req, resp, bulk, traces, &rec.check, nullptr);
  if (status == 0) {
    uint64_t plain = 0;
    for (const GetResponse::Row& row : resp->rows()) {
      if (row.status() == 0) plain += FamilyBytes(row.families());
    }
    // Three things must agree: the bytes the rows announce now and when the callback ran, the
    // bytes received, and each row's place in the payload. The offsets are checked against the
    // plain length, since that is the buffer they are used on.
    if (plain != rec.plainLen || out->iov_len != rec.wireLen || !GetRowsInside(*resp, plain)) {
      status = ErrIo;
    }
  }
  if (status == 0 && out->iov_len > 0 && resp->has_encryption_key()) {
    // The plain bytes get room of their own in the arena, without the 32 extra bytes; the
    // encrypted ones stay there unused. out is turned to the new memory only when decryption
    // succeeds.
    char* plainBuf = arena->Allocate(rec.plainLen);
    status = DecryptReply(resp->encryption_key(), static_cast<const char*>(out->iov_base),
                          out->iov_len, plainBuf, rec.plainLen, "DBGetRPC", tablet);
    if (status == 0) {
      out->iov_base = plainBuf;
      out->iov_len = rec.plainLen;
    }
  }
  // On any failure the caller gets no pointer, even if bytes had been received.
  if (status != 0) {
    out->iov_base = nullptr;
    out->iov_len = 0;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit DBGetRPC -- table %s, error = %s(%lld)", table->path(),
             ErrorString(status), static_cast<ll>(status));
  return status;
}

namespace {

// The frame shared by increment, check-and-put and append, whose messages travel without bulk
// data. enterFmt takes the table's path; exitFmt takes the path, the error text and the code;
// failFmt is the one TraceAccessError describes.
template <typename Req, typename Resp>
int SmallRowCall(const char* enterFmt, const char* exitFmt, const char* failFmt, uint16_t proc,
                 VrnClient* client, Inode* table, const FidMsg& tablet, Req* req, Resp* resp) {
  VORN_TRACE(TraceLevel::Debug, enterFmt, table->path());
  req->mutable_tablet_fid()->CopyFrom(tablet);
  AddCredentials(req->mutable_creds(), nullptr, nullptr);
  // The first try goes to the master, and a moved tablet ends the call at once, because the
  // request names the tablet and sending it again unchanged would not help.
  const CallShape shape{proc, true, false, true};
  int status = Frame(client, shape, tablet, *req, resp, RpcBulk(), ProcTraces(proc, false, tablet),
                     nullptr, nullptr);
  // Needs the credentials added above, as the text names the user the request was sent for.
  TraceAccessError(failFmt, table, tablet, req->creds(), status, *resp);
  VORN_TRACE(TraceLevel::Debug, exitFmt, table->path(), ErrorString(status),
             static_cast<ll>(status));
  return status;
}

}  // namespace

int DBIncrementRPC(VrnClient* client, Inode* table, const FidMsg& tablet, IncrementRequest* req,
                   IncrementResponse* resp) {
  return SmallRowCall("-- Enter DBIncrementRPC -- table %s",
                      "-- Exit DBIncrementRPC -- table %s, error = %s(%lld)",
                      "DBIncrementRPC failed for table %s, error = %s, pfid %llu.%llu.%llu",
                      IncrementProc, client, table, tablet, req, resp);
}

int DBCheckAndPutRPC(VrnClient* client, Inode* table, const FidMsg& tablet, CheckAndPutRequest* req,
                     CheckAndPutResponse* resp) {
  return SmallRowCall("-- Enter DBCheckAndPutRPC -- table %s",
                      "-- Exit DBCheckAndPutRPC -- table %s, error = %s(%lld)",
                      "DBCheckAndPutRPC failed for table %s, error: %s, pfid %llu.%llu.%llu",
                      CheckAndPutProc, client, table, tablet, req, resp);
}

int DBAppendRPC(VrnClient* client, Inode* table, const FidMsg& tablet, AppendRequest* req,
                AppendResponse* resp) {
  return SmallRowCall("-- Enter DBAppendRPC -- table %s",
                      "-- Exit DBAppendRPC -- table %s, error = %s(%lld)",
                      "DBAppendRPC failed for table %s, error = %s, pfid %llu.%llu.%llu",
                      AppendProc, client, table, tablet, req, resp);
}

int ImportSegmentRPC(VrnClient* client, const FidMsg& tablet, const ImportSegmentRequest& req,
                     ImportSegmentResponse* resp) {
  // The request is sent as the caller built it, tablet and credentials included; the fid given
  // here serves for finding the server and for the traces. A moved tablet comes back as its status
  // at once.
  const CallShape shape{ImportSegmentProc, true, false, true};
  int status = Frame(client, shape, tablet, req, resp, RpcBulk(),
                     ProcTraces(ImportSegmentProc, false, tablet), nullptr, nullptr);
  if (status != 0) {
    VORN_TRACE(TraceLevel::Error,
               "ImportSegmentProc failed with error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(status), static_cast<ll>(status), static_cast<ull>(tablet.cid()),
               static_cast<ull>(tablet.cinum()), static_cast<ull>(tablet.uniq()));
  }
  return status;
}

int ImportBucketRPC(VrnClient* client, const FidMsg& tablet, const ImportBucketRequest& req,
                    ImportBucketResponse* resp) {
  // Works as ImportSegmentRPC does, except that a failure is not traced here; the caller gets the
  // status and nothing else.
  const CallShape shape{ImportBucketProc, true, false, true};
  return Frame(client, shape, tablet, req, resp, RpcBulk(),
               ProcTraces(ImportBucketProc, false, tablet), nullptr, nullptr);
}

template <typename Resp>
int CallTable(VrnClient* client, uint16_t proc, const FidMsg& fid, bool master,
              const google::protobuf::MessageLite& req, Resp* resp) {
  // With stopAtMoved unset, a moved status is judged by RunAttempts like any other status.
  const CallShape shape{proc, master, false, false};
  return Frame(client, shape, fid, req, resp, RpcBulk(), ProcTraces(proc, true, fid), nullptr,
               nullptr);
}

// The replies administration calls read.
#define VORN_TABLE_ADMIN_REPLY(Resp)                                      \
  template int CallTable<Resp>(VrnClient*, uint16_t, const FidMsg&, bool, \
                               const google::protobuf::MessageLite&, Resp*);
// CallTable is defined in this source file, so other sources can link only against the reply types
// listed here. A new administration reply needs a line of its own.
VORN_TABLE_ADMIN_REPLY(ColumnFamilyScanResponse)
VORN_TABLE_ADMIN_REPLY(ColumnFamilyCreateResponse)
VORN_TABLE_ADMIN_REPLY(ColumnFamilyModifyResponse)
VORN_TABLE_ADMIN_REPLY(ColumnFamilyDeleteResponse)
VORN_TABLE_ADMIN_REPLY(AttrModifyResponse)
VORN_TABLE_ADMIN_REPLY(GetTableSchemaResponse)
VORN_TABLE_ADMIN_REPLY(SchemaRefreshResponse)
VORN_TABLE_ADMIN_REPLY(TableCreateResponse)
VORN_TABLE_ADMIN_REPLY(TabletCraftResponse)
VORN_TABLE_ADMIN_REPLY(TabletSplitResponse)
VORN_TABLE_ADMIN_REPLY(TabletCompactResponse)
VORN_TABLE_ADMIN_REPLY(TabletMergeResponse)
VORN_TABLE_ADMIN_REPLY(TabletStatResponse)
#undef VORN_TABLE_ADMIN_REPLY

int CallOnTablet(VrnClient* client, Inode* table, const KeyBuf& key,
                 const std::function<int(const TabletEntry&)>& op) {
  // Looks up the key's tablet and runs op on it, again and again while the tablet has moved. op
  // can therefore run more than once and must be ready to start over with another tablet.
  TabletEntry te;
  int status = 0;
  // The first round is no repeat, so op runs at most kMaxTabletRelookups + 1 times; with a limit
  // of 2 that would be three. After the last round the moved status itself is returned.
  for (int round = 0; round <= kMaxTabletRelookups; round++) {
    status = GetTableEntry(table, client, key, &te, false);
    if (status != 0) return status;
    status = op(te);
    if (!IsTabletMoved(status)) return status;
    // Without this the next GetTableEntry would find the same old entry in the cache. It is also
    // done after the last round, so a later call starts with a new look-up.
    InvalidateTablet(table, &te);
  }
  return status;
}

// --- Schema refresh after a change of the table's attributes.

int ListTabletsRPC(VrnClient* client, Inode* table, const KeyBuf& from, uint32_t max,
                   TabletLookupResponse* resp) {
  // Sends the same request as LookupTablet, but with a limit on the number of tablets, and hands
  // back the whole reply instead of filling an entry. An empty list is no error here; callers must
  // test for it.
  const FidMsg& tfid = table->primaryFid();
  TabletLookupRequest req;
  req.mutable_table_fid()->CopyFrom(tfid);
  req.set_key(from.data(), from.size());
  req.set_max_tablets(max);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  const CallShape shape{TabletLookupProc, false, false, false};
  int status = Frame(client, shape, tfid, req, resp, RpcBulk(),
                     ProcTraces(TabletLookupProc, true, tfid), nullptr, nullptr);
  if (status != 0) {
    VORN_TRACE(TraceLevel::Error,
               "GetTabletsRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
               "error = %lld",
               Printable(from).buf, table->path(), static_cast<ull>(tfid.cid()),
               static_cast<ull>(tfid.cinum()), static_cast<ull>(tfid.uniq()),
               static_cast<ll>(status));
  }
  return status;
}

int SchemaRefreshRPC(VrnClient* client, const FidMsg& tablet, uint64_t version) {
  VORN_TRACE(TraceLevel::Debug, "-- Enter SchemaRefresh -- region %llu.%llu.%llu",
             static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
             static_cast<ull>(tablet.uniq()));
  SchemaRefreshRequest req;
  req.mutable_tablet_fid()->CopyFrom(tablet);
  req.set_schema_version(version);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  SchemaRefreshResponse resp;
  // Goes to the master first. stopAtMoved is not set, so this call has no special way out for a
  // tablet that has moved.
  const CallShape shape{SchemaRefreshProc, true, false, false};
  int status = Frame(client, shape, tablet, req, &resp, RpcBulk(),
                     ProcTraces(SchemaRefreshProc, true, tablet), nullptr, nullptr);
  if (status != 0) {
    VORN_TRACE(TraceLevel::Error, "SchemaRefresh failed, error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(status), static_cast<ll>(status), static_cast<ull>(tablet.cid()),
               static_cast<ull>(tablet.cinum()), static_cast<ull>(tablet.uniq()));
  } else {
    VORN_TRACE(TraceLevel::Debug, "SchemaRefresh: success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit SchemaRefresh -- region %llu.%llu.%llu",
             static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
             static_cast<ull>(tablet.uniq()));
  return status;
}

// Walks the table in listings of up to kTabletListBatch tablets and sends the new version to each
// tablet listed. Returns how many took it and puts the number of refusals in *failed when that is
// given; a refusal does not stop the walk.
int RefreshSchemaOnAllTablets(VrnClient* client, Inode* table, uint64_t version, int* failed) {
  int ok = 0;
  int bad = 0;
  std::string from;  // the first listing starts at the table's beginning
  for (;;) {
    TabletLookupResponse resp;
    // A listing that fails or is empty ends the walk. It adds to neither number, so the sum of the
    // two is the count of tablets tried, not of the table's tablets.
    if (ListTabletsRPC(client, table, KeyBuf(from.data(), from.size()), kTabletListBatch, &resp) !=
            0 ||
        resp.tablets_size() == 0) {
      break;
    }
    for (const TabletDesc& d : resp.tablets()) {
      if (SchemaRefreshRPC(client, d.tablet_fid(), version) == 0)
        ok++;
      else
        bad++;
    }
    // The next listing starts where the last tablet ends: after tablets up to "g" and from "g" to
    // "p", it asks from "p". An empty end key means that the table's last tablet has been reached.
    const std::string& end = resp.tablets(resp.tablets_size() - 1).end_key();
    // A listing that does not move past its own start would walk for ever.
    if (end.empty() || KeyBuf(end.data(), end.size()).cmp(KeyBuf(from.data(), from.size())) <= 0)
      break;
    // Has to be a copy, because end refers into resp, which is gone when the next round begins.
    from = end;
  }
  if (failed != nullptr) *failed = bad;
  return ok;
}

}  // namespace fs
}  // namespace vorn
