// The requests that fill the chunk-fid map, and the block-location query
// that reads it.
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fileserver.pb.h"

// Turns gaps in the chunk-fid map into file-server requests, and answers where a chunk's data
// live. FetchFids asks for a run of chunk fids and reports through a bit mask which slots the
// reply covered; AllocateFid obtains a fid for one chunk and records its container's location in
// cidCache_ when the reply carries one. Both send credentials, address the file's primary fid and
// return 0 or a positive error code. GetFidMap goes the other way: it resolves an offset through
// GetFidForOffset, then has cidCache_ name the servers of the resulting container.
VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

// The trace formats use %llu and %lld, and variadic arguments are not converted to match, so
// narrower values such as a 32-bit cid are widened here first.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long L(int64_t v) { return static_cast<long long>(v); }

// 0.0.0 stands for a hole, a chunk without a fid.
void SetEmpty(FidMsg* f) {
  f->set_cid(0);
  f->set_cinum(0);
  f->set_uniq(0);
}

}  // namespace

// Fills slots[i] with the fid of chunk firstChunk + i and sets bit i of the mask for it. The mask
// is cleared before anything can fail, so an early error return reports no slot as covered. The
// slots array must have room for the smaller of count and kChunksPerGroup.
int VrnClient::FetchFids(Inode* inode, uint64_t firstChunk, uint32_t count, FidMsg* slots,
                         uint32_t* mask) {
  const FidMsg& primary = inode->primaryFid();
  const char* path = inode->path();
  *mask = 0;
  GetFidMapRequest req;
  *req.mutable_fid() = primary;
  req.set_chunk_index(firstChunk);
  req.set_count(count);
  GetFidMapResponse resp;
  // If the credentials cannot be added, no request is sent and the caller gets ErrInvalid.
  int rc = AddCredentials(req.mutable_creds(), nullptr, nullptr) == 0 ? 0 : ErrInvalid;
  if (rc == 0) rc = CallFileServer(kFileServerProg, GetFidMapProc, primary, false, req, &resp);
  // This case is traced twice: here with the container that has no server, then below with the
  // file's path.
  if (rc == ErrNoServer) {
    VORN_TRACE(TraceLevel::Error,
               "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
               L(kFileServerProg), L(GetFidMapProc), U(primary.cid()), U(primary.cid()),
               U(primary.cinum()), U(primary.uniq()));
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Getfidmap failed for file %s, rpc error %s(%lld) for fid %llu.%llu.%llu", path,
               ErrorString(rc), L(rc), U(primary.cid()), U(primary.cinum()), U(primary.uniq()));
    return rc;
  }
  // The eof value is traced and has no effect on the slots or the mask.
  if (resp.has_eof()) {
    VORN_TRACE(TraceLevel::Debug, "GetFidMap: File %s, eof: %lld", path, L(resp.eof()));
  }
  VORN_TRACE(TraceLevel::Debug, "GetFidMap: File %s, numfids %lld", path, L(resp.fids_size()));
  // Chunks the reply does not cover stay holes; a longer reply than asked
  // for fills only the slots there are.
  for (uint32_t i = 0; i < count && i < kChunksPerGroup; ++i) SetEmpty(&slots[i]);
  const int n = resp.fids_size();
  for (int i = 0; i < n && i < static_cast<int>(count) && i < static_cast<int>(kChunksPerGroup);
       ++i) {
    // The bit says that the server answered for this chunk, not that the chunk has a fid: a 0.0.0
    // in the reply sets it too. With firstChunk 4, count 4 and two fids in the reply, slots 0 and
    // 1 are filled and the mask is 3; chunks 6 and 7 stay 0.0.0 with their bits clear, which tells
    // them apart from holes the server reported.
    slots[i] = resp.fids(i);
    *mask |= 1u << i;
    VORN_TRACE(TraceLevel::Debug, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld", L(i),
               U(slots[i].cid()), U(slots[i].cinum()), U(slots[i].uniq()),
               L(static_cast<int64_t>(firstChunk + i)));
  }
  return resp.status();
}

// Writes *slot only after the reply has passed every check, so on an error the slot keeps its
// former value.
int VrnClient::AllocateFid(Inode* inode, uint64_t chunkIndex, FidMsg* slot) {
  const FidMsg& primary = inode->primaryFid();
  const char* path = inode->path();
  VORN_TRACE(TraceLevel::Debug, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu", path,
             U(primary.cid()), U(primary.cinum()), U(primary.uniq()), U(chunkIndex));
  AllocateFidRequest req;
  *req.mutable_primary_fid() = primary;
  req.set_chunk_index(chunkIndex);
  req.set_opt_flag_4(true);
  AllocateFidResponse resp;
  int rc = AddCredentials(req.mutable_creds(), nullptr, nullptr) == 0 ? 0 : ErrInvalid;
  if (rc == 0) rc = CallFileServer(kFileServerProg, AllocateFidProc, primary, true, req, &resp);
  if (rc == ErrNoServer) {
    VORN_TRACE(TraceLevel::Error,
               "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
               L(kFileServerProg), L(AllocateFidProc), U(primary.cid()), U(primary.cid()),
               U(primary.cinum()), U(primary.uniq()));
  }
  // A chunk fid in container 0 names nothing: writing to it would lose the
  // data, so such a reply counts as a failure.
  if (rc == 0 && (!resp.has_fid() || resp.fid().cid() == 0)) rc = ErrIo;
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld", path,
               ErrorString(rc), L(rc), L(primary.cid()), L(primary.cinum()), L(primary.uniq()));
    return rc;
  }
  const FidMsg& fid = resp.fid();
  VORN_TRACE(TraceLevel::Debug, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", path,
             U(fid.cid()), U(fid.cinum()), U(fid.uniq()));
  *slot = fid;
  // The chunk's container is this cluster's own: naming a source cluster
  // here would turn later volume-link crossings from it into mirror
  // look-ups.
  if (resp.has_container_info())
    cidCache_.AddContainerInfo(fid.cid(), resp.container_info(), true, nullptr);
  return 0;
}

int VrnClient::GetFidMap(Inode* inode, uint64_t offset, std::vector<std::string>* hosts,
                         std::vector<uint16_t>* ports) {
  const FidMsg& primary = inode->primaryFid();
  const char* path = inode->path();
  VORN_TRACE(TraceLevel::Debug, "GetFidMap: %s, %llu.%llu.%llu  getting fid for offset %llu", path,
             U(primary.cid()), U(primary.cinum()), U(primary.uniq()), U(offset));
  FidMsg fid;
  // Looked up as a read, so asking for the location of a hole does not allocate a chunk. No hint
  // is passed, since there is no open-file handle here to keep one.
  int rc = GetFidForOffset(&fidMap_, this, inode, offset, false, &fid, nullptr);
  VORN_TRACE(TraceLevel::Debug, "GetFidMap: %s, %llu.%llu.%llu  looking up offset %llu", path,
             U(fid.cid()), U(fid.cinum()), U(fid.uniq()), U(offset));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "GetFidMap failed for file %s, Could not get fid for offset %llu, err "
               "%lldfor fid %llu.%llu.%llu",
               path, U(offset), L(rc), U(primary.cid()), U(primary.cinum()), U(primary.uniq()));
    return rc;
  }
  // Success with both vectors left as they were, so a caller that reuses them must clear them
  // first to recognise a hole.
  if (fid.cid() == 0) return 0;  // a hole: no server holds it
  // GetServerNames also reports a master, which this query does not pass on.
  std::string master;
  uint16_t masterPort = 0;
  return cidCache_.GetServerNames(fid.cid(), hosts, ports, &master, &masterPort);
}

}  // namespace fs
}  // namespace vorn
