// What the table client keeps of each client (its open put buffers of all
// its tables, oldest first, and its periodic flusher) and of each table
// inode (put buffers, schema, tablets). The core holds both
// (VrnClient::tableState, Inode::tableState) and calls them as a client
// goes, a table closes and an inode is reused.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLE_TABLE_STATE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLE_TABLE_STATE_H_

#include <atomic>
#include <memory>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/port/mutex.h"
#include "fs/server/db/rangemap.h"

namespace vorn {
namespace fs {

class DbClntPutBuffer;
class PeriodicFlusher;
class SchemaFamily;
class SchemaFamilyByName;
class SchemaFamilyById;
class TabletEntry;

// A table inode's state; each part under the lock its code names.
class TableInodeState final : public InodeTableState {
 public:
  void Reset(Inode* inode) override;
  // Hands the put buffers that hold rows of putOwner to the flush, waits
  // for them and takes that owner's failure (kAnyPutOwner: every buffer).
  int FlushOnClose(Inode* inode, VrnClient* client, uint64_t putOwner) override;

  // Put-buffer bookkeeping.
  int32_t numPutBuffers_ = 0;
  int32_t flushWaiters_ = 0;
  int32_t memWaiters_ = 0;
  RangeMap<DbClntPutBuffer> putbufMap_;
  DbClntPutBuffer* maxPutBuf_ = nullptr;  // the buffer being filled
  DbClntPutBuffer* flushHead_ = nullptr;  // buffers in flight
  DbClntPutBuffer* flushTail_ = nullptr;
  uint64_t putBytes_ = 0;
  uint64_t flushedPutBytes_ = 0;
  port::CondVar putCond_;  // wakes writers waiting for flushedPutBytes_ to fall
  // The failures of background flushes, kept for the owner of the failed
  // rows (an open that put them, see kAnyPutOwner), one entry for each
  // owner that put rows. Guarded by the TableLock; failedOwners_ counts
  // the entries with an error and is also read without it.
  struct OwnerError {
    uint64_t owner;
    int32_t error;
  };
  std::vector<OwnerError> ownerErrors_;
  int32_t failedOwners_ = 0;
  // The schema.
  uint8_t* schemaBytes_ = nullptr;
  uint64_t schemaLen_ = 0;
  uint64_t schemaVersion_ = 0;
  uint8_t schemaValid_ = 0;
  SchemaFamilyByName* cfByName_ = nullptr;
  SchemaFamilyById* cfById_ = nullptr;
  SchemaFamily* families_ = nullptr;
  int32_t numFamilies_ = 0;
  // The tablets.
  RangeMap<TabletEntry> tabletMap_;
};

// The inode's table state, made the first time it is asked for.
TableInodeState* TableState(Inode* table);

// --- Failures of background flushes, by the owner of the failed rows. An
// owner hears of its failure once, at its next put, flush or close; no
// other owner's call takes it. The TableLock is taken inside (it may be
// with a buffer's pbLock_ held).

// Makes room for owner's failures before it puts its first row (throws
// std::bad_alloc when there is none): the flush that fails never has to
// allocate to tell it.
void NotePutOwner(Inode* table, uint64_t owner);
// Keeps err for owner unless an earlier failure is still untold (an owner
// never noted gets an entry, when there is memory for one).
void SetFlushError(Inode* table, uint64_t owner, int32_t err);
// Owner's untold failure once, then 0.
int32_t TakeFlushError(Inode* table, uint64_t owner);
// As TakeFlushError, and owner's entry goes: its open is closing, its
// rows are all flushed.
int32_t ForgetPutOwner(Inode* table, uint64_t owner);

class TableClientState final : public ClientTableState {
 public:
  TableClientState();
  ~TableClientState() override;

  // Stops the flusher (its sleep wakes on the stop flag) and hands every
  // open put buffer of the client to the flush.
  void BeginClose(VrnClient* client) override;
  // Unlinks what is left: only a buffer its table no longer knows.
  void EndClose(VrnClient* client) override;

  // Guarded by g_PutBufferMutex.
  DbClntPutBuffer* pbHead_ = nullptr;
  DbClntPutBuffer* pbTail_ = nullptr;
  std::unique_ptr<PeriodicFlusher> flusher_;  // set once, under g_LibMutex
  std::atomic<bool> flusherStarted_{false};
};

// The client's table state, made the first time it is asked for.
TableClientState* ClientTables(VrnClient* client);
// The client's table state, or null when the table client never needed one.
TableClientState* ClientTablesIfAny(const VrnClient* client);

// Appends a buffer to / unlinks it from the client's open buffers.
void AddPutBuffer(VrnClient* client, DbClntPutBuffer* b);
void RemovePutBuffer(VrnClient* client, DbClntPutBuffer* b);

// Starts the client's periodic put flusher the first time it is called (a
// client bound to a single file server has none); later calls do nothing.
// A failed start is traced and tried again at the next call.
void StartPeriodicFlusher(VrnClient* client);
bool FlusherStarted(const VrnClient* client);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLE_TABLE_STATE_H_
