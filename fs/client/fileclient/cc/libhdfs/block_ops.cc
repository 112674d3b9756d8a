/*
 * Answers where a path's data lives and how many bytes its container holds. Both operations run
 * their path look-up through RunOnPath, which may move on to another cluster and leaves the client
 * variable pointing at the one that answered. The block look-up then holds an inode open on that
 * client, reads size and chunk size from its attributes, locates offset 0 and, for a regular file,
 * has WalkBlockPieces cut the range so that each piece is located in turn. The size look-up does
 * all its work inside the step instead.
 */
#include "fs/client/fileclient/cc/libhdfs/block_ops.h"

#include <algorithm>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

using ll = long long;
using ull = unsigned long long;

// An open inode of whatever the path names (links followed), without an
// access check: locations are no file's content. Given back by Close.
int HoldInode(VrnClient** client, const std::string& path, Inode** inode) {
  // On success *client is the client that opened the inode, so the later look-ups and Close must
  // go through it and not through the one the caller passed in. The step lists no failed fids, so
  // only a trail path makes it run again.
  return RunOnPath(client, path, [&](VrnClient* c, const std::string& local, StepOutcome* out) {
    int e = 0;
    *inode = c->Open(local.c_str(), &e, false, &out->trail, 0);
    // A null inode with code 0 would pass for success; with ErrIo in its place, callers may take 0
    // to mean an inode is there.
    if (*inode == nullptr && e == 0) e = ErrIo;
    return e;
  });
}

}  // namespace

int ApiGetBlockInfo(VrnClient* client, const std::string& path, uint64_t start, uint64_t length,
                    bool usePri, std::vector<std::vector<std::string>>* pieces) {
  VORN_TRACE(TraceLevel::Debug,
             "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld",
             path.c_str(), static_cast<ull>(start), static_cast<ll>(length),
             static_cast<ll>(usePri));
  pieces->clear();
  Inode* inode = nullptr;
  int rc = HoldInode(&client, path, &inode);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "getBlockInfo failed, Could not open file %s", path.c_str());
    return rc;
  }
  // Let go however this ends: a look-up that throws must not keep the
  // inode held for ever.
  struct Hold {
    // Copied after HoldInode, when client may already have been switched to another cluster's.
    VrnClient* client;
    Inode* inode;
    ~Hold() { client->Close(inode); }
  } hold{client, inode};
  FileAttr attr;
  client->inodeTable()->CopyAttr(inode, &attr);
  const uint64_t chunk = attr.chunksize;
  // The exit trace prints usePri as forced here, which can differ from what the caller passed.
  if (chunk <= kPrimaryRegionBytes) usePri = true;
  const bool regular = attr.IsRegularFile();
  const uint64_t size = regular ? attr.filesize : 0;
  BlockLocation primary;
  // Refusing start >= size also keeps size - start below from wrapping around, as both are
  // unsigned.
  if (regular && (size == 0 || start >= size)) {
    rc = ErrNoEntry;
  } else {
    // Offset 0 is located even when the range starts far behind it: its hosts stand in for pieces
    // that have none of their own and are the whole answer for a directory. If this fails, the
    // walk is not begun.
    rc = LocateBlock(client, inode, 0, &primary);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "getBlockInfo failed for file %s, could not get primary's fidmap", path.c_str());
    }
  }
  if (rc == 0 && !regular) {
    pieces->push_back(primary.hosts);
  } else if (rc == 0) {
    VORN_TRACE(TraceLevel::Debug, "getBlockInfo: %s, fsize %llu", path.c_str(),
               static_cast<ull>(size));
    // Length 0 asks for the piece of the byte at start.
    const uint64_t span = std::min(std::max<uint64_t>(length, 1), size - start);
    // With size 100, start 90 and length 50, span is min(50, 10) = 10. loc serves all pieces and
    // loses its hosts to the list each time, so it may be read only after LocateBlock has filled
    // it for the current piece.
    BlockLocation loc;
    rc = WalkBlockPieces(
        start, span, chunk, size, usePri, -1, [&](int64_t n, const BlockPiece& piece) {
          VORN_TRACE(TraceLevel::Debug,
                     "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu", path.c_str(),
                     static_cast<ll>(n), static_cast<ull>(piece.lookAt),
                     static_cast<ull>(piece.lookAt));
          const int e = LocateBlock(client, inode, piece.lookAt, &loc);
          if (e != 0) {
            VORN_TRACE(TraceLevel::Error, "getBlockInfo failed for file %s, could not get fidmap",
                       path.c_str());
            return e;
          }
          if (loc.hosts.empty()) {
            VORN_TRACE(TraceLevel::Debug,
                       "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to "
                       "pfid's",
                       path.c_str(), static_cast<ll>(n), static_cast<ull>(piece.lookAt));
            // Copied, not moved: several pieces may need the same fallback hosts.
            pieces->push_back(primary.hosts);
          } else {
            VORN_TRACE(TraceLevel::Debug,
                       "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu",
                       path.c_str(), loc.hosts[0].c_str(),
                       static_cast<ll>(loc.ports.empty() ? 0 : loc.ports[0]), static_cast<ll>(n),
                       static_cast<ull>(piece.lookAt));
            pieces->push_back(std::move(loc.hosts));
          }
          return 0;
        });
    // Pieces gathered before the failure are dropped, so an error never comes with a partial list.
    if (rc != 0) pieces->clear();
  }
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld", path.c_str(),
             static_cast<ull>(start), static_cast<ll>(length), static_cast<ll>(usePri));
  return rc;
}

uint64_t ApiGetNameContainerSize(VrnClient* client, const std::string& path) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs getNameContainerSize -- File %s", path.c_str());
  // Set inside the step and returned after it. The error code itself goes only to the trace, so a
  // caller cannot tell a failure from a container of 0 bytes.
  uint64_t size = 0;
  int rc = RunOnPath(
      &client, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        FidMsg fid;
        int r = c->LookupFid(local.c_str(), nullptr, &out->trail, &fid, false, nullptr, nullptr,
                             nullptr);
        if (r != 0) {
          VORN_TRACE(TraceLevel::Debug,
                     "getNameContainerSize: Received LookupFid rpc error for file %s, error = "
                     "%s(%lld)",
                     local.c_str(), ErrorString(r), static_cast<ll>(r));
          return r;
        }
        r = c->GetNameContainerSize(fid, &size);
        if (r != 0) {
          // Naming the fid lets RunAcrossClusters forget a stale cache entry and run the step once
          // more. A failed LookupFid returns earlier and names none, as it gave no fid to work
          // with.
          out->FailedOn(local, fid);
          VORN_TRACE(TraceLevel::Error, "getNameContainerSize failed for file %s, error %s(%lld)",
                     local.c_str(), ErrorString(r), static_cast<ll>(r));
        }
        return r;
      });
  if (rc != 0) size = 0;
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs getNameContainerSize -- File %s, result %lld",
             path.c_str(), static_cast<ll>(size));
  return size;
}

}  // namespace fs
}  // namespace vorn
