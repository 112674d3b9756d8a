// Building the RowConstraint of a read (get, scan) or of an increment or
// append from the caller's values: the timestamp bounds, the most versions
// and the families with the columns chosen in each, given as the Java row
// constraint holds them (family ids, a column count per family and one flat
// list of columns).
#ifndef VORN_FS_PROTO_ROW_CONSTRAINT_H_
#define VORN_FS_PROTO_ROW_CONSTRAINT_H_

#include <cstdint>
#include <limits>
#include <string>

#include "fs/proto/dbserver.pb.h"

namespace vorn {
namespace fs {

// The bounds that stand for "no bound": neither is sent.
constexpr int64_t kNoMinTimestamp = 0;
constexpr int64_t kNoMaxTimestamp = std::numeric_limits<int64_t>::max();

struct RowConstraintInput {
  int64_t minTimestamp = kNoMinTimestamp;
  int64_t maxTimestamp = kNoMaxTimestamp;
  // Sent only when withVersions is set (gets and scans); increments and
  // appends leave the field to its default.
  bool withVersions = false;
  int32_t maxVersions = 1;
  // numFamilies ids and as many column counts; the counts take their
  // columns in turn from columns[0 .. numColumns).
  const int32_t* familyIds = nullptr;
  const int32_t* columnsPerFamily = nullptr;
  int32_t numFamilies = 0;
  const std::string* columns = nullptr;
  int32_t numColumns = 0;
};

// Fills *out (cleared first). Returns 0, or ErrInvalid, leaving *out
// cleared, when the counts do not describe the lists: a negative count,
// columns without families, or per-family counts that do not add up to
// numColumns. Pure; any thread.
int BuildRowConstraint(const RowConstraintInput& in, RowConstraint* out);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_ROW_CONSTRAINT_H_
