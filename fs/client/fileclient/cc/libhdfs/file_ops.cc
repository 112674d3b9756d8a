/*
 * Keeps the table of live file handles and moves bytes between a caller's buffer and the client
 * core. NewFileRecord puts a state in the table under a fresh number, a FileRef pins that record
 * while a call uses it, and TakeFileRecord removes it and gives the state back once the last
 * FileRef is gone. g_FilesMutex is held just for table look-ups and pin counts, not during a
 * transfer, so a slow read on one handle does not block the others. ApiRead and ApiWrite don't
 * touch the table: they work on a state whose call lock the caller holds, and leave its position
 * after the bytes moved.
 */
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

// A handle's record: what the C caller opened and through which fs.
struct FileRef::Record {
  // Not owned by the record: TakeFileRecord deletes the record and hands this pointer on.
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
// The map is never deleted, so handlers and static destructors that run late in the exit can still
// look handles up.
std::unordered_map<uintptr_t, FileRef::Record*>& Files() {
  static auto* files = new std::unordered_map<uintptr_t, FileRef::Record*>;
  return *files;
}

uintptr_t HandleValue(hdfsFile file) { return reinterpret_cast<uintptr_t>(file); }

// The live record of file opened through fs (null: any); g_FilesMutex held.
FileRef::Record* FindLocked(hdfsFS fs, hdfsFile file) {
  // The handle is only compared as a number and never dereferenced, so a stale or made-up one is a
  // plain miss.
  auto it = Files().find(HandleValue(file));
  if (it == Files().end()) return nullptr;
  if (fs != nullptr && it->second->fs != fs) return nullptr;
  return it->second;
}

}  // namespace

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
  std::vector<struct iovec> iov;
  const std::vector<TransferPiece> pieces =
      CutFlatRange(buf, offset, static_cast<uint64_t>(length), &iov);
  ReadTarget target;
  target.inode = inode;
  target.hint = &state->chunkHint;
  // The last argument is the offset of the last byte wanted: offset 8000 and length 1000 give
  // 8999. The early return for length <= 0 keeps the subtraction from wrapping.
  const ReadOutcome r =
      ReadPieces(state->client, target, pieces.data(), static_cast<int>(pieces.size()),
                 offset + static_cast<uint64_t>(length) - 1);
  if (r.error < 0) {
    VORN_TRACE(TraceLevel::Error,
               "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld",
               inode->path(), ErrorString(r.error), static_cast<ll>(r.error),
               static_cast<ull>(offset), static_cast<ll>(length));
    // What earlier pieces moved stays moved; only a call that moved
    // nothing fails.
    t.stopped = -r.error;
  }
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %lld",
             inode->path(), static_cast<ull>(offset), static_cast<ull>(length),
             static_cast<ll>(r.bytes));
  // Follows what moved, not what was asked: 1000 bytes of a 4096-byte read at 100 leave the
  // position at 1100.
  state->position = offset + static_cast<uint64_t>(r.bytes);
  state->bytesRead += static_cast<uint64_t>(r.bytes);
  state->localBytesRead += r.localBytes;
  t.bytes = r.bytes;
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
  // The client core reads the caller's bytes only; the vectors just do not
  // say so.
  std::vector<struct iovec> iov;
  const std::vector<TransferPiece> pieces =
      CutFlatRange(const_cast<void*>(buf), offset, static_cast<uint64_t>(length), &iov);
  const WriteOutcome w =
      WritePieces(state->client, inode, pieces.data(), static_cast<int>(pieces.size()), true);
  // The core's codes are negative and Transfer's are positive. A partial write sets both fields,
  // so a caller must look at bytes as well as stopped.
  t.stopped = -w.error;
  t.bytes = w.bytes;
  state->position = offset + static_cast<uint64_t>(w.bytes);
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %lld",
             inode->path(), static_cast<ull>(offset), static_cast<ull>(length),
             static_cast<ll>(w.bytes));
  return t;
}

hdfsFile NewFileRecord(hdfsFS openedOn, HdfsFileState* state, int32_t type) {
  auto* record = new (std::nothrow) FileRef::Record{state, type, openedOn, 0};
  if (record == nullptr) return nullptr;
  port::MutexLock l(&g_FilesMutex);
  // 64 bits of handles are not used up while a process lives; 0 stays the
  // null handle.
  const uintptr_t handle = ++g_LastHandle;
  // A failed insert leaves the table as it was. The number drawn is spent, which does no harm,
  // since handles need only be unique and rising.
  try {
    Files()[handle] = record;
  } catch (const std::bad_alloc&) {
    delete record;
    return nullptr;
  }
  return reinterpret_cast<hdfsFile>(handle);
}

std::vector<hdfsFile> OpenOutputFiles() {
  std::vector<hdfsFile> out;
  port::MutexLock l(&g_FilesMutex);
  for (const auto& e : Files()) {
    if (e.second->type == kOutputStream) out.push_back(reinterpret_cast<hdfsFile>(e.first));
  }
  return out;
}

// Finds the smallest output handle above the given number by scanning the whole table, as the map
// has no order. With output handles 3 and 9 and input handle 7, null gives 3, 3 gives 9 and 9
// gives null. The given handle may have been closed since, because only its value is compared.
hdfsFile NextOpenOutputFile(hdfsFile after) {
  const uintptr_t from = HandleValue(after);
  uintptr_t next = 0;
  port::MutexLock l(&g_FilesMutex);
  for (const auto& e : Files()) {
    if (e.second->type != kOutputStream || e.first <= from) continue;
    if (next == 0 || e.first < next) next = e.first;
  }
  return reinterpret_cast<hdfsFile>(next);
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
  // The count drops and the wake-up is sent under the mutex, because a waiting close may delete
  // the record as soon as it gets the lock. All waiters are woken, since closes of different
  // handles share this condition variable and each checks its own count.
  if (--record_->calls == 0) g_FilesCv.Broadcast();
}

// Call only on a non-empty FileRef. No lock is needed: the pin keeps the record alive and its
// state and type do not change after creation.
HdfsFileState* FileRef::state() const { return record_->state; }
int32_t FileRef::type() const { return record_->type; }

HdfsFileState* TakeFileRecord(hdfsFS fs, hdfsFile file) {
  if (file == nullptr) return nullptr;
  FileRef::Record* record = nullptr;
  {
    port::MutexLock l(&g_FilesMutex);
    record = FindLocked(fs, file);
    if (record == nullptr) return nullptr;
    // Erased before the wait, so no new FileRef can find the record and its count can only fall; a
    // second close of the same handle gets null. A thread that still holds a FileRef to this
    // handle must not call this, as it would wait for itself.
    Files().erase(HandleValue(file));
    while (record->calls > 0) g_FilesCv.Wait(&g_FilesMutex);
  }
  HdfsFileState* state = record->state;
  delete record;
  return state;
}

}  // namespace fs
}  // namespace vorn
