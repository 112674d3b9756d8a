// Reads of whole rows by key: the rows of one call go to the table service
// in requests of at most 100 rows, each request holding consecutive rows of
// one tablet; rows answered on the wrong tablet (34) or too large for their
// reply (27) go again in later requests, a vanished tablet (116) is looked
// up again once it is known to be another one.
//
// The returned bytes stay in the caller's arena (the transport places each
// reply there), so the results are valid as long as the arena. The
// caller's thread; no lock is held across a call. Any thread except the
// RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLE_GET_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLE_GET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fs/proto/dbserver.pb.h"

namespace vorn {
namespace fs {

class Arena;
class Inode;
class VrnClient;

struct GetRowQuery {
  std::string key;
  RowConstraint constraint;
  FilterMsg filter;
};

struct GetRowResult {
  // 0 found, ErrNoEntry not found, ErrInvalid a row the service refused;
  // -1 while not answered.
  int32_t status = -1;
  const char* data = nullptr;  // the families' streams one after the other
  uint64_t length = 0;
  std::vector<FamilyValueIndex> families;
};

// How often one row may be sent again after a 34 or 27 before the call
// ends with that status.
constexpr int kMaxGetRowResends = 16;

// Reads rows[i] into (*out)[i]. 0; the tablet look-up's code; the
// service's code for a whole request (116 only once the look-up finds the
// same tablet again); ErrInvalid for a reply with another number of rows
// than asked; 27 when every row of a request was too large; any other row
// status the service gave, which ends the call. Rows answered before a
// failure keep their results. *fromRows (when given) tells the codes that
// come from the rows of a reply (their number, every row 27, a row's own
// status) from those of a look-up or of the call as a whole.
int GetRows(VrnClient* client, Inode* table, const std::vector<GetRowQuery>& rows, Arena* arena,
            std::vector<GetRowResult>* out, bool* fromRows = nullptr);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLE_GET_H_
