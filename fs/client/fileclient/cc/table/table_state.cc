#include "fs/client/fileclient/cc/table/table_state.h"

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/periodic_flusher.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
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
  flushError_ = 0;
  schemaBytes_ = nullptr;
  schemaLen_ = schemaVersion_ = 0;
  schemaValid_ = 0;
  cfByName_ = nullptr;
  cfById_ = nullptr;
  families_ = nullptr;
  numFamilies_ = 0;
}

int TableInodeState::FlushOnClose(Inode* inode, VrnClient* client) {
  return FlushPutBuffers(inode, client);
}

TableInodeState* TableState(Inode* table) {
  InodeTableState* s = table->tableState();
  if (s == nullptr) s = table->InstallTableState(new TableInodeState);
  return static_cast<TableInodeState*>(s);
}

TableClientState::TableClientState() = default;
TableClientState::~TableClientState() = default;

void TableClientState::BeginClose(VrnClient* client) {
  if (flusher_) flusher_->Stop();
  const int open = FlushClientPutBuffers(client);
  if (open > 0) {
    VORN_TRACE(TraceLevel::Error, "VrnClient destroyed with %lld put buffers not flushed",
               static_cast<long long>(open));
  }
}

void TableClientState::EndClose(VrnClient* /*client*/) {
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
    if (t->flusherStarted_.load(std::memory_order_acquire)) return;
    std::unique_ptr<PeriodicFlusher> f(new PeriodicFlusher(client));
    rc = f->Start();
    if (rc == 0) {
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
  return t != nullptr && t->flusherStarted_.load(std::memory_order_acquire);
}

}  // namespace fs
}  // namespace vorn
