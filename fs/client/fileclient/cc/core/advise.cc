// Access advice for a byte range of an open file: one request per piece of
// the range, each to the first listed server of its chunk's container, sent
// once. Advice is best effort: nothing here fails the caller.
#include <algorithm>
#include <cstdint>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/gtrace.h"
#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

}  // namespace

int VrnClient::AdviseFile(Inode* inode, int advice, uint64_t offset, uint64_t length) {
  if (inode == nullptr || !AdviseFileType_IsValid(advice)) return 0;
  AdviseFileRequest req;
  req.set_advise_type(static_cast<AdviseFileType>(advice));
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // One consistent copy: writers of the file change the attributes
  // meanwhile.
  FileAttr a;
  itab_.CopyAttr(inode, &a);
  const uint64_t c = a.chunksize;
  const uint64_t size = a.filesize;
  const char* name = a.name;
  // Never past the end of the file, nor past what 64 bits can say.
  const AdviceRange range = ClampAdviceRange(offset, length, size);
  offset = range.start;
  const uint64_t end = range.end;
  uint64_t remaining = end - offset;

  AdviseFileResponse resp;
  while (offset < end) {
    uint64_t start, len;
    if (c == 0) {
      start = offset;
      len = remaining;
    } else if (offset < kPrimaryRegionBytes) {
      start = offset;
      len = std::min(kPrimaryRegionBytes - offset, remaining);
    } else {
      start = offset % c;
      len = remaining + start > c ? c - start : remaining;
    }
    FidMsg fid;
    int rc = GetFidForOffset(&fidMap_, this, inode, offset, false, &fid, nullptr);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld", name,
                 static_cast<ll>(offset), static_cast<ll>(remaining), static_cast<ll>(rc));
      break;
    }
    // A hole has no chunk to advise.
    if (fid.cid() != 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld "
                 "len %lld",
                 name, static_cast<ll>(offset), static_cast<ll>(remaining),
                 static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
                 static_cast<ull>(fid.uniq()), static_cast<ll>(start), static_cast<ll>(len));
      *req.mutable_fid() = fid;
      req.set_offset(start);
      req.set_length(len);
      resp.Clear();
      int32_t index = 0;
      RpcBinding* b = cidCache_.GetBinding(fid.cid(), false, &index);
      if (b == nullptr) {
        VORN_TRACE(TraceLevel::Debug,
                   "AdviseFile: Failed for file %s, no server found for cid %llu", name,
                   static_cast<ull>(fid.cid()));
      } else {
        rc = caller_->Call(b, kFileServerProg, AdviseFileProc, req, &resp);
        if (rc == 0) rc = resp.status();
        if (rc != 0) {
          VORN_TRACE(TraceLevel::Debug,
                     "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld "
                     "len %lld",
                     name, ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(fid.cid()),
                     static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()),
                     static_cast<ll>(start), static_cast<ll>(len));
        }
      }
    }
    offset += len;
    remaining -= len;
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
