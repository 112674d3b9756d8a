/*
 * Creates and tears down the state that the table client attaches to table inodes and to clients,
 * both made on first use. An owner is noted before its first row, a failed flush leaves its error
 * in that owner's entry, and the owner's next call takes it out again. The TableLock guards these
 * entries, g_PutBufferMutex the client's list of open buffers, and g_LibMutex the start of the
 * periodic flusher. Closing a client takes two steps: the flusher stops and the buffers are
 * flushed, then whatever is still linked is unlinked.
 */
#include "fs/client/fileclient/cc/table/table_state.h"

#include <new>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/periodic_flusher.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::PutBuffer, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

void TableInodeState::Reset(Inode* inode) {
  // Tablets and schema are freed, not forgotten: the tablet entries would
  // answer for the next table and the schema would leak.
  ClearTableState(inode);
  // Every close of the table flushed its put buffers and waited for them.
  if (putbufMap_.Count() != 0 || flushHead_ != nullptr || numPutBuffers_ != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Table inode %p reused with %lld put buffers open, %lld in flight",
               static_cast<void*>(inode), static_cast<long long>(putbufMap_.Count()),
               static_cast<long long>(numPutBuffers_));
  }
  numPutBuffers_ = flushWaiters_ = memWaiters_ = 0;
  maxPutBuf_ = flushHead_ = flushTail_ = nullptr;
  putBytes_ = flushedPutBytes_ = 0;
  ownerErrors_.clear();
  // Stored atomically because TakeFlushError reads the count without the lock. It must go to 0
  // together with the entries it counts.
  __atomic_store_n(&failedOwners_, 0, __ATOMIC_RELAXED);
  schemaBytes_ = nullptr;
  schemaLen_ = schemaVersion_ = 0;
  schemaValid_ = 0;
  cfByName_ = nullptr;
  cfById_ = nullptr;
  families_ = nullptr;
  numFamilies_ = 0;
}

int TableInodeState::FlushOnClose(Inode* inode, VrnClient* client, uint64_t putOwner) {
  // An open that put nothing leaves other opens' rows and failures alone.
  if (putOwner == kNoPutOwner) return 0;
  const int rc = FlushPutBuffers(inode, client, putOwner);
  if (putOwner == kAnyPutOwner) return rc;
  // Comes after the flush, since a failure noted while it runs still needs the entry. It runs even
  // when the flush failed, so the entry of a closed open does not stay behind. With rc 0 and a
  // kept error of 5, the close returns 5.
  const int32_t left = ForgetPutOwner(inode, putOwner);
  return rc != 0 ? rc : left;
}

TableInodeState* TableState(Inode* table) {
  InodeTableState* s = table->tableState();
  // Goes on with the pointer that InstallTableState returns and not with the object just made.
  if (s == nullptr) s = table->InstallTableState(new TableInodeState);
  return static_cast<TableInodeState*>(s);
}

namespace {

// REQUIRES: the table's TableLock. Owner's entry, or null.
TableInodeState::OwnerError* FindOwner(TableInodeState* t, uint64_t owner) {
  for (TableInodeState::OwnerError& e : t->ownerErrors_) {
    if (e.owner == owner) return &e;
  }
  return nullptr;
}

// REQUIRES: the table's TableLock. Takes the entry's error.
int32_t TakeError(TableInodeState* t, TableInodeState::OwnerError* e, const Inode* table) {
  // Accepts null so that callers can pass the result of FindOwner unchecked.
  if (e == nullptr || e->error == 0) return 0;
  const int32_t err = e->error;
  // The error and the count change together, which keeps failedOwners_ equal to the number of
  // entries with an error.
  e->error = 0;
  __atomic_store_n(&t->failedOwners_, t->failedOwners_ - 1, __ATOMIC_RELAXED);
  VORN_TRACE(TraceLevel::Error, "A background flush/put failed for table %s, aborting operation",
             table->path());
  return err;
}

}  // namespace

void NotePutOwner(Inode* table, uint64_t owner) {
  InstallTableStateHook();
  TableInodeState* t = TableState(table);
  port::MutexLock tl(TableLock(table));
  // An owner noted again keeps its one entry, along with any error not yet told.
  if (FindOwner(t, owner) == nullptr) t->ownerErrors_.push_back({owner, 0});
}

void SetFlushError(Inode* table, uint64_t owner, int32_t err) {
  // An err of 0 must not get through: it would be counted as a failure that no take could ever
  // remove.
  if (err == 0 || owner == kNoPutOwner) return;
  TableInodeState* t = TableState(table);
  port::MutexLock tl(TableLock(table));
  TableInodeState::OwnerError* e = FindOwner(t, owner);
  if (e == nullptr) {
    // A flush's owners were noted before their first row; only a failure
    // found outside a flush can come here.
    try {
      t->ownerErrors_.push_back({owner, 0});
    } catch (const std::bad_alloc&) {
      VORN_TRACE(TraceLevel::Error, "Table %s: a failed flush (%lld) could not be kept",
                 table->path(), static_cast<long long>(err));
      return;
    }
    e = &t->ownerErrors_.back();
  }
  // The first failure is kept. Returning here also keeps an owner that fails twice from being
  // counted twice.
  if (e->error != 0) return;
  e->error = err;
  __atomic_store_n(&t->failedOwners_, t->failedOwners_ + 1, __ATOMIC_RELAXED);
}

int32_t TakeFlushError(Inode* table, uint64_t owner) {
  TableInodeState* t = TableState(table);
  // A shortcut read without the lock; the error is taken under it.
  if (__atomic_load_n(&t->failedOwners_, __ATOMIC_RELAXED) == 0) return 0;
  port::MutexLock tl(TableLock(table));
  return TakeError(t, FindOwner(t, owner), table);
}

int32_t ForgetPutOwner(Inode* table, uint64_t owner) {
  TableInodeState* t = TableState(table);
  port::MutexLock tl(TableLock(table));
  TableInodeState::OwnerError* e = FindOwner(t, owner);
  if (e == nullptr) return 0;
  // Taken before the entry is overwritten, or failedOwners_ would go on counting an error that no
  // longer exists.
  const int32_t err = TakeError(t, e, table);
  *e = t->ownerErrors_.back();
  // The last entry has filled the gap, as the order of owners does not matter: forgetting A in A,
  // B, C leaves C, B.
  t->ownerErrors_.pop_back();
  return err;
}

// Defined here and not in the header, where PeriodicFlusher is only declared: the unique_ptr needs
// the complete type to delete it.
TableClientState::TableClientState() = default;
TableClientState::~TableClientState() = default;

void TableClientState::BeginClose(VrnClient* client) {
  // The flusher stops first, so it is no longer at work on the client's buffers while they are
  // flushed for the last time.
  if (flusher_) flusher_->Stop();
  const int open = FlushClientPutBuffers(client);
  if (open > 0) {
    VORN_TRACE(TraceLevel::Error, "VrnClient destroyed with %lld put buffers not flushed",
               static_cast<long long>(open));
  }
}

void TableClientState::EndClose(VrnClient* /*client*/) {
  // The loop ends because each removal moves pbHead_ on. Buffers are only unlinked here, not
  // deleted.
  port::MutexLock l(&g_PutBufferMutex);
  while (pbHead_ != nullptr) PutBufferListRemove(&pbHead_, &pbTail_, pbHead_);
}

TableClientState* ClientTables(VrnClient* client) {
  ClientTableState* s = client->tableState();
  if (s == nullptr) s = client->InstallTableState(new TableClientState);
  return static_cast<TableClientState*>(s);
}

TableClientState* ClientTablesIfAny(const VrnClient* client) {
  return static_cast<TableClientState*>(client->tableState());
}

void AddPutBuffer(VrnClient* client, DbClntPutBuffer* b) {
  TableClientState* t = ClientTables(client);
  port::MutexLock l(&g_PutBufferMutex);
  PutBufferListAppend(&t->pbHead_, &t->pbTail_, b);
}

void RemovePutBuffer(VrnClient* client, DbClntPutBuffer* b) {
  TableClientState* t = ClientTables(client);
  port::MutexLock l(&g_PutBufferMutex);
  PutBufferListRemove(&t->pbHead_, &t->pbTail_, b);
}

void StartPeriodicFlusher(VrnClient* client) {
  // A client of one file server flushes its buffers only when asked to.
  if (client->rootVolumeName() == nullptr) return;
  TableClientState* t = ClientTables(client);
  if (t->flusherStarted_.load(std::memory_order_acquire)) return;
  int rc = 0;
  {
    port::MutexLock l(&g_LibMutex);
    // Checked again under the mutex: two threads can both pass the first check, and the second to
    // get the lock must not start another flusher.
    if (t->flusherStarted_.load(std::memory_order_acquire)) return;
    std::unique_ptr<PeriodicFlusher> f(new PeriodicFlusher(client));
    rc = f->Start();
    if (rc == 0) {
      // The pointer is in place before the flag is released, so a thread that sees the flag also
      // sees the flusher. After a failed start neither is set and f is destroyed, which leaves the
      // next call free to try again.
      t->flusher_ = std::move(f);
      t->flusherStarted_.store(true, std::memory_order_release);
    }
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "StartPeriodicFlusher: Flusher start failed %s (%d)",
               ErrorString(rc), rc);
  } else {
    VORN_TRACE(TraceLevel::Debug, "StartPeriodicFlusher: Flusher started");
  }
}

bool FlusherStarted(const VrnClient* client) {
  const TableClientState* t = ClientTablesIfAny(client);
  // Asks without creating the state, so a client that never used tables stays without it and the
  // answer is false.
  return t != nullptr && t->flusherStarted_.load(std::memory_order_acquire);
}

}  // namespace fs
}  // namespace vorn
