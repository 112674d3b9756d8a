// The two attribute procedures of the file servers: Getattr, answered from
// the inode table while it holds fresh attributes, and Setattr, which sends
// the fields a set mask selects and refreshes the inode from the reply.
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/nscall.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/proto/fileserver.pb.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;

}  // namespace

int VrnClient::Getattr(const FidMsg& fid, FileAttr* attr, const char* userName) {
  if (attr == nullptr) return ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, ">Getattr: fid %llu.%llu.%llu", static_cast<ull>(fid.cid()),
             static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
  // Fresh attributes answer before any request is built: the process's own
  // credentials cannot fail, a named user's must be known first.
  if (userName == nullptr && itab_.fill(fid, attr)) return 0;
  GetattrRequest req;
  *req.mutable_fid() = fid;
  // An unknown user must not be sent as empty credentials (read as uid 0).
  if (AddCredentials(req.mutable_creds(), userName, nullptr) != 0) return ErrInvalid;
  if (userName != nullptr && itab_.fill(fid, attr)) return 0;

  const ChangeTicket ticket = itab_.Ticket();
  GetattrResponse resp;
  int rc = CallFileServer(kFileServerProg, GetattrProc, fid, false, req, &resp);
  if (rc == ErrNoServer) {
    TraceNoServerForFid(GetattrProc, fid);
    return rc;
  }
  if (rc != 0) return rc;
  if (!resp.has_attr()) {
    VORN_TRACE(TraceLevel::Error, "Getattr: reply without attributes, Fid %llu.%llu.%llu",
               static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
               static_cast<ull>(fid.uniq()));
    return ErrIo;
  }
  VORN_TRACE(TraceLevel::Debug, "mtime = %llu", static_cast<ull>(resp.attr().mtime().sec()));
  FillFileAttr(resp.attr(), attr);
  itab_.RefreshFromAttr(fid, *attr, ticket);
  // The server may lack bytes this client wrote and still holds.
  itab_.KeepWrittenSize(fid, attr);
  return 0;
}

int VrnClient::Setattr(const FidMsg& fid, const FileAttr& attr) {
  SetattrRequest req;
  *req.mutable_fid() = fid;
  int rc = BuildSetattrMsg(attr, req.mutable_sattr());
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Setattr: mask 0x%llx selects a field without a value, Fid %llu.%llu.%llu",
               static_cast<ull>(attr.set_mask), static_cast<ull>(fid.cid()),
               static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
    return rc;
  }
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_need_attr(true);

  // A cut (always to 0 bytes) ends what this client wrote past it.
  if (attr.set_mask & kSetTruncate) itab_.NoteTruncation(fid, 0);
  const ChangeTicket ticket = itab_.Ticket();
  SetattrResponse resp;
  // Chosen anew for every try: a server that rejects the newer procedure
  // switches the client to the plain one for the next.
  rc = CallNamespace(
      this,
      [this]() {
        return SuMkdirSetattrEnabled() ? NsProc{SetattrSUProc, "SetattrSUProc"}
                                       : NsProc{SetattrProc, "SetattrProc"};
      },
      fid, true, req, &resp);

  if (rc == 0 && !resp.has_attr()) {
    // Asked for and missing: the inode would keep attributes the change
    // just made wrong.
    VORN_TRACE(TraceLevel::Error, "Setattr: reply without attributes, Fid %llu.%llu.%llu",
               static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
               static_cast<ull>(fid.uniq()));
    itab_.inval(fid, false);
    rc = ErrIo;
  } else if (rc == 0) {
    itab_.RefreshAfterChange(fid, resp.attr(), ticket);
  } else {
    // A failed try may have changed the file all the same.
    itab_.NoteChange(fid);
  }
  // A truncation frees the file's chunks on the server, and one whose reply
  // was lost may have: a cached chunk fid would send the next write or read
  // to a freed object.
  if (attr.set_mask & kSetTruncate) fidMap_.InvalidateFile(fid);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu",
               ErrorString(rc), static_cast<long long>(rc), static_cast<ull>(fid.cid()),
               static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
  }
  VORN_TRACE(TraceLevel::Debug, "Setattr: exit %lld", static_cast<long long>(rc));
  return rc;
}

}  // namespace fs
}  // namespace vorn
