#include "fs/client/fileclient/cc/libhdfs/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

// A handle's record: what the C caller opened and through which fs.
struct FileRef::Record {
  HdfsFileState* state;
  int32_t type;
  hdfsFS fs;
  int calls;  // FileRefs holding it, guarded by g_FilesMutex
};

namespace {

using ll = long long;
using ull = unsigned long long;

// The live records by handle. Guarded by g_FilesMutex, with the calls in
// progress of each; g_FilesCv wakes a close waiting for them.
port::Mutex g_FilesMutex;
port::CondVar g_FilesCv;
uintptr_t g_LastHandle = 0;  // guarded by g_FilesMutex
std::unordered_map<uintptr_t, FileRef::Record*>& Files() {
  static auto* files = new std::unordered_map<uintptr_t, FileRef::Record*>;
  return *files;
}

uintptr_t HandleValue(hdfsFile file) { return reinterpret_cast<uintptr_t>(file); }

// The live record of file opened through fs (null: any); g_FilesMutex held.
FileRef::Record* FindLocked(hdfsFS fs, hdfsFile file) {
  auto it = Files().find(HandleValue(file));
  if (it == Files().end()) return nullptr;
  if (fs != nullptr && it->second->fs != fs) return nullptr;
  return it->second;
}

// The vectors of one piece: one per page it touches.
int PieceVectors(std::vector<struct iovec>* iov, void* buf, uint64_t offset, uint32_t piece) {
  const int n = static_cast<int>(NumPagesSpanned(offset, piece));
  iov->resize(static_cast<size_t>(n));
  return FillIov(iov->data(), n, buf, offset, piece);
}

}  // namespace

int FillIov(struct iovec* iov, int niov, void* buf, uint64_t offset, uint64_t length) {
  VORN_TRACE(TraceLevel::Debug, "libhdfs fillIov: numIov: %lld, startOff: %llu, length: %lld",
             static_cast<ll>(niov), static_cast<ull>(offset), static_cast<ll>(length));
  char* p = static_cast<char*>(buf);
  int filled = 0;
  while (length > 0 && filled < niov) {
    const uint64_t room = kPageSize - (offset & kPageMask);
    const uint64_t n = std::min(room, length);
    iov[filled].iov_base = p;
    iov[filled].iov_len = static_cast<size_t>(n);
    filled++;
    p += n;
    offset += n;
    length -= n;
  }
  return filled;
}

Transfer ApiRead(HdfsFileState* state, void* buf, uint64_t offset, int32_t length) {
  Inode* inode = state->inode;
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld",
             inode->path(), static_cast<ull>(offset), static_cast<ll>(length));
  Transfer t;
  if (length <= 0) return t;
  if (!inode->IsValid()) {
    VORN_TRACE(TraceLevel::Error,
               "read failed for file %s, startOff: %llu, length: %lld, error: Invalid inode ",
               inode->path(), static_cast<ull>(offset), static_cast<ll>(length));
    t.stopped = ErrStale;
    return t;
  }
  state->position = offset;
  const uint64_t readEnd = offset + static_cast<uint64_t>(length) - 1;
  const uint64_t start = offset;
  char* p = static_cast<char*>(buf);
  uint64_t remaining = static_cast<uint64_t>(length);
  int64_t total = 0;
  uint64_t local = 0;
  std::vector<struct iovec> iov;
  while (remaining > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, kMaxTransferPiece));
    const int niov = PieceVectors(&iov, p, offset, piece);
    // Bytes this file still holds in its write buffers must reach the
    // servers before they can be read back.
    inode->FlushAndWait(state->client, offset + piece);
    bool eof = false;
    uint64_t localBytes = 0;
    int r = state->client->ReadRPC(inode, offset, static_cast<int32_t>(piece), readEnd, niov,
                                   iov.data(), &eof, &state->chunkHint, &localBytes, nullptr,
                                   nullptr, 0, nullptr);
    if (r < 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld",
                 inode->path(), ErrorString(r), static_cast<ll>(r), static_cast<ull>(start),
                 static_cast<ll>(length));
      // What earlier pieces moved stays moved; only a call that moved
      // nothing fails.
      t.stopped = -r;
      break;
    }
    VORN_TRACE(TraceLevel::Debug, "libhdfs read: File %s, bytesRead: %d", inode->path(), r);
    offset += static_cast<uint64_t>(r);
    state->position = offset;
    total += r;
    local += localBytes;
    remaining -= static_cast<uint64_t>(r);
    p += r;
    if (eof || r == 0) break;
  }
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %lld",
             inode->path(), static_cast<ull>(start), static_cast<ull>(length),
             static_cast<ll>(total));
  state->bytesRead += static_cast<uint64_t>(total);
  state->localBytesRead += local;
  t.bytes = total;
  return t;
}

Transfer ApiWrite(HdfsFileState* state, const void* buf, uint64_t offset, int32_t length) {
  Inode* inode = state->inode;
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu",
             inode->path(), static_cast<ull>(offset), static_cast<ull>(length));
  Transfer t;
  if (length <= 0) return t;
  if (!inode->IsValid()) {
    VORN_TRACE(TraceLevel::Error,
               "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ",
               inode->path(), static_cast<ull>(offset), static_cast<ull>(length));
    t.stopped = ErrStale;
    return t;
  }
  const uint64_t start = offset;
  // The client core reads the caller's bytes only; the vectors just do not
  // say so.
  char* p = static_cast<char*>(const_cast<void*>(buf));
  uint64_t remaining = static_cast<uint64_t>(length);
  int64_t total = 0;
  std::vector<struct iovec> iov;
  while (remaining > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, kMaxTransferPiece));
    const int niov = PieceVectors(&iov, p, offset, piece);
    int r = state->client->Write(inode, offset, static_cast<int32_t>(piece), niov, iov.data());
    if (r < 0) {
      VORN_TRACE(TraceLevel::Error, "write failed, file %s, error: %s(%lld)", inode->path(),
                 ErrorString(r), static_cast<ll>(r));
      t.stopped = -r;
      break;
    }
    if (static_cast<uint32_t>(r) != piece) {
      VORN_TRACE(TraceLevel::Error, "write failed, file %s, toWrite = %lld, wrote = %lld bytes",
                 inode->path(), static_cast<ll>(piece), static_cast<ll>(r));
      total += r;
      offset += static_cast<uint64_t>(r);
      state->position = offset;
      // The client core keeps what stopped it as the file's write error
      // when it knows one.
      const int32_t sticky = inode->writeError();
      t.stopped = sticky != 0 ? (sticky < 0 ? -sticky : sticky) : ErrIo;
      break;
    }
    VORN_TRACE(TraceLevel::Debug, "libhdfs write: File %s, bytesWritten: %d", inode->path(), r);
    total += r;
    offset += piece;
    state->position = offset;
    remaining -= piece;
    p += piece;
  }
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %lld",
             inode->path(), static_cast<ull>(start), static_cast<ull>(length),
             static_cast<ll>(total));
  t.bytes = total;
  return t;
}

hdfsFile NewFileRecord(hdfsFS openedOn, HdfsFileState* state, int32_t type) {
  auto* record = new (std::nothrow) FileRef::Record{state, type, openedOn, 0};
  if (record == nullptr) return nullptr;
  port::MutexLock l(&g_FilesMutex);
  // 64 bits of handles are not used up while a process lives; 0 stays the
  // null handle.
  const uintptr_t handle = ++g_LastHandle;
  Files()[handle] = record;
  return reinterpret_cast<hdfsFile>(handle);
}

FileRef::FileRef(hdfsFS fs, hdfsFile file) {
  if (file == nullptr) return;
  port::MutexLock l(&g_FilesMutex);
  record_ = FindLocked(fs, file);
  if (record_ != nullptr) record_->calls++;
}

FileRef::~FileRef() {
  if (record_ == nullptr) return;
  port::MutexLock l(&g_FilesMutex);
  if (--record_->calls == 0) g_FilesCv.Broadcast();
}

HdfsFileState* FileRef::state() const { return record_->state; }
int32_t FileRef::type() const { return record_->type; }

HdfsFileState* TakeFileRecord(hdfsFS fs, hdfsFile file) {
  if (file == nullptr) return nullptr;
  FileRef::Record* record = nullptr;
  {
    port::MutexLock l(&g_FilesMutex);
    record = FindLocked(fs, file);
    if (record == nullptr) return nullptr;
    Files().erase(HandleValue(file));
    while (record->calls > 0) g_FilesCv.Wait(&g_FilesMutex);
  }
  HdfsFileState* state = record->state;
  delete record;
  return state;
}

}  // namespace fs
}  // namespace vorn
