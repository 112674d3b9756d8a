// Changes of one row sent straight to the table service, past the put
// buffers: increment counters, put or delete on a condition, append to
// cells. Each finds the key's tablet through the tablet cache and follows
// a moved tablet (34: look the key up again; 116: only when the look-up
// names another tablet) at most kMaxTabletRelookups times.
//
// Results: 0, ErrInvalid for a request that cannot be built or a reply
// that does not match it (nothing sent, or the reply refused), ErrIo for a
// table whose background put flush failed (the error is taken), the
// tablet look-up's code, or the service's. The caller's thread; no lock is
// held across a call. Any thread except the RPC thread.
//
// With `flush`, the puts buffered for the key's range are sent and awaited
// once the request is built, so that the change sees them. A flush that
// fails ends an increment or an append with ErrIo before anything is sent
// (the error is taken); a check-and-put goes on and leaves the error for
// the next operation of the table.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLE_ROWOPS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLE_ROWOPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

// Adds deltas[i] to the i-th column the constraint names (families in
// order, each with its columns; its time range is sent, a version limit is
// not). On success *newValues holds one value per delta and *timestamp the
// row's time stamp; a column the service refused makes its status the
// result (the last such). No deltas, or not one per column: ErrInvalid.
// *own, when given, tells whether a failure is this client's (a request
// it refused, a pending or failed put flush, a reply that does not answer
// the request) rather than the service's or the transport's. The flush
// failures it hears of are owner's (the open it is called through, see
// kAnyPutOwner).
int IncrementRow(VrnClient* client, Inode* table, const KeyBuf& key, const RowConstraint& columns,
                 const std::vector<int64_t>& deltas, std::vector<int64_t>* newValues,
                 int64_t* timestamp, bool flush = false, bool* own = nullptr,
                 uint64_t owner = kAnyPutOwner);

// The cell a check-and-put compares; absent parts are not sent.
struct CheckCell {
  bool hasFamily = false;
  int32_t family = 0;
  const std::string* qualifier = nullptr;
  const std::string* value = nullptr;  // null: the cell must be absent
};
// One family's cells as a mutation stream.
struct FamilyCells {
  int32_t family = 0;
  std::string stream;
};

// Applies the row (its families' streams, or with timestampOnly a row
// delete without payload) when the cell holds the value. *executed is set
// when the reply says the put was done, whatever the result, and left as
// it was otherwise. *own as for IncrementRow: it tells this client's
// ErrIo for a failed background flush from a service's or the transport's
// 5.
int CheckAndPutRow(VrnClient* client, Inode* table, const KeyBuf& key, const CheckCell& cell,
                   bool timestampOnly, const std::vector<FamilyCells>& families, bool* executed,
                   bool flush = false, bool* own = nullptr, uint64_t owner = kAnyPutOwner);

struct AppendCell {
  int32_t family = 0;
  std::string qualifier;
  std::string value;
};

// Appends each cell's value. putType must be 0 (a plain put row). With
// returnResults the cells' new values go to *values and the row's time
// stamp to *timestamp; a reply with another number of values is
// ErrInvalid. *own as for IncrementRow.
int AppendRow(VrnClient* client, Inode* table, const KeyBuf& key, int32_t putType,
              const std::vector<AppendCell>& cells, bool returnResults,
              std::vector<std::string>* values, int64_t* timestamp, bool flush = false,
              bool* own = nullptr, uint64_t owner = kAnyPutOwner);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLE_ROWOPS_H_
