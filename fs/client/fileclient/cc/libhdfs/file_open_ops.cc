// Creating, opening and closing files by path for the C API's open files.
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"

#include <memory>
#include <new>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

using ll = long long;

HdfsFileState* NewState(VrnClient* client, Inode* inode, bool forWriting) {
  HdfsFileState* s = new (std::nothrow) HdfsFileState;
  if (s == nullptr || s->callMutex.Init() != 0) {
    delete s;
    client->Close(inode);
    return nullptr;
  }
  s->inode = inode;
  s->client = client;
  // What this handle writes counts for the file's size until it closes.
  if (forWriting) client->inodeTable()->HoldForWriting(inode);
  s->forWriting = forWriting;
  return s;
}

// Cuts an existing file to 0 bytes for an overwrite: new bytes over old
// ones would leave the old tail readable, so a failure fails the open.
int Truncate(VrnClient* c, Inode* inode, const std::string& path) {
  FileAttr t;
  t.set_mask = kSetTruncate;
  t.filesize = 0;
  const int rc = c->Setattr(inode->primaryFid(), t);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Create failed for file %s, truncate error: %s(%lld)",
               path.c_str(), ErrorString(rc), static_cast<ll>(rc));
  }
  return rc;
}

}  // namespace

HdfsFileState* ApiCreate(VrnClient* client, const std::string& path, uint32_t setMask, int32_t mode,
                         bool append, int16_t replication, uint64_t chunkSize,
                         uint64_t* containerSize, int* err) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs Create -- %s", path.c_str());
  if (containerSize != nullptr) *containerSize = 0;
  FileAttr attr;
  attr.replication = replication > 0 ? replication : 0;
  attr.chunksize = chunkSize;
  attr.mode = mode;
  attr.keytype = 0;
  attr.set_mask = setMask;
  Inode* inode = nullptr;
  VrnClient* owner = client;
  int rc = RunOnPath(
      &owner, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        std::string parent, name;
        SplitParent(local, &parent, &name);
        VORN_TRACE(TraceLevel::Debug, "parent = %s, end = %s", parent.c_str(), name.c_str());
        FidMsg pfid;
        std::string trail;
        // Before the parent's look-up: a rename of it meanwhile keeps the
        // new file's old path out of the cache.
        const ChangeTicket nameTicket = c->fidCache()->Ticket();
        const int r = c->TraverseAndCreateDirs(parent.c_str(), nullptr, &trail, setMask, mode,
                                               &pfid, true, chunkSize, true, nullptr);
        if (r != 0) {
          // TraverseAndCreateDirs itself forgets a cached parent that failed.
          if (r == ErrCrossCluster && !trail.empty()) out->trail = TrailWithName(trail, name);
          if (r != ErrCrossCluster) {
            VORN_TRACE(TraceLevel::Error, "Create failed for file %s, parent mkdir error: %s(%lld)",
                       local.c_str(), ErrorString(r), static_cast<ll>(r));
          }
          return r;
        }
        int e = 0;
        FileAttr existing;
        Inode* made =
            c->Create(pfid, name.c_str(), attr, local.c_str(), &e, &existing, containerSize,
                      &nameTicket);
        if (e == 0 && made != nullptr) {
          inode = made;
          return 0;
        }
        if (e == ErrExists) {
          if (!append && made != nullptr && existing.IsRegularFile()) {
            // New bytes over old ones would leave the old tail readable:
            // an overwrite that cannot truncate fails.
            int tr = Truncate(c, made, local);
            if (tr != 0) {
              c->Close(made);
              return tr;
            }
            inode = made;
            return 0;
          }
          VORN_TRACE(TraceLevel::Debug, "Create failed for file %s, it already exists %s",
                     local.c_str(), existing.IsDirectory() ? "as a directory" : "");
          if (made != nullptr) c->Close(made);
          return ErrExists;
        }
        if (made != nullptr) c->Close(made);
        if (e == 0) e = ErrIo;
        out->FailedOn(parent, pfid);
        VORN_TRACE(TraceLevel::Error, "Create failed for file %s, error: %s(%lld)", local.c_str(),
                   ErrorString(e), static_cast<ll>(e));
        return e;
      });
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs Create -- %s", path.c_str());
  HdfsFileState* state = nullptr;
  if (rc == 0) {
    state = NewState(owner, inode, true);
    if (state == nullptr) rc = ErrNoMemory;
  } else if (rc == ErrExists) {
    // Appending to a file that exists, or a path that is no regular file
    // (a link to one is opened and cut like the file): the open for
    // writing decides.
    state = ApiOpen(client, false, path, &rc);
    if (state != nullptr && append) {
      FileAttr a;
      state->client->inodeTable()->CopyAttr(state->inode, &a);
      state->position = a.filesize;
    } else if (state != nullptr) {
      rc = Truncate(state->client, state->inode, path);
      if (rc != 0) {
        ApiClose(state);
        state = nullptr;
      }
    }
  }
  *err = state != nullptr ? 0 : rc;
  return state;
}

HdfsFileState* ApiOpen(VrnClient* client, bool forReading, const std::string& path, int* err) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs Open -- %s", path.c_str());
  Inode* inode = nullptr;
  int rc = RunOnPath(&client, path, [&](VrnClient* c, const std::string& local, StepOutcome* out) {
    int e = 0;
    inode = c->Open(local.c_str(), &e, true, &out->trail, forReading ? 4 : 2);
    if (inode == nullptr && e == 0) e = ErrIo;
    return e;
  });
  VORN_TRACE(TraceLevel::Debug, "-- Exit libhdfs Open -- %s, inode %p, err %lld", path.c_str(),
             static_cast<void*>(inode), static_cast<ll>(rc));
  HdfsFileState* state = nullptr;
  if (rc == 0) {
    state = NewState(client, inode, !forReading);
    if (state == nullptr) rc = ErrNoMemory;
  }
  *err = rc;
  return state;
}

int ApiClose(HdfsFileState* state) {
  // The handle is gone already: whatever fails, the inode is closed and the
  // state freed.
  std::unique_ptr<HdfsFileState> owned(state);
  // The first lost write decides the close's result, whatever the close
  // itself reports.
  int written;
  try {
    state->inode->FlushAndWait(state->client, 0);
    written = -state->inode->writeError();
  } catch (const std::bad_alloc&) {
    written = ErrNoMemory;
  } catch (...) {
    // The guard reports it; the inode still goes back.
    state->client->Close(state->inode, kNoPutOwner, state->forWriting);
    throw;
  }
  const int closed = state->client->Close(state->inode, kNoPutOwner, state->forWriting);
  return written != 0 ? written : closed;
}

}  // namespace fs
}  // namespace vorn
