#include "fs/proto/row_constraint.h"

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

int BuildRowConstraint(const RowConstraintInput& in, RowConstraint* out) {
  out->Clear();
  if (in.numFamilies < 0 || in.numColumns < 0) return ErrInvalid;
  if (in.numFamilies > 0 && (in.familyIds == nullptr || in.columnsPerFamily == nullptr))
    return ErrInvalid;
  if (in.numColumns > 0 && in.columns == nullptr) return ErrInvalid;
  // The counts come from the caller: they must account for the column list
  // exactly before a single column is read.
  int64_t total = 0;
  for (int32_t j = 0; j < in.numFamilies; ++j) {
    if (in.columnsPerFamily[j] < 0) return ErrInvalid;
    total += in.columnsPerFamily[j];
  }
  if (total != in.numColumns) return ErrInvalid;

  if (in.withVersions) out->set_max_versions(in.maxVersions);
  if (in.minTimestamp != kNoMinTimestamp) out->set_min_timestamp(in.minTimestamp);
  if (in.maxTimestamp != kNoMaxTimestamp) out->set_max_timestamp(in.maxTimestamp);
  int32_t next = 0;
  for (int32_t j = 0; j < in.numFamilies; ++j) {
    Qualifier* q = out->add_qualifiers();
    q->set_family_id(in.familyIds[j]);
    for (int32_t c = 0; c < in.columnsPerFamily[j]; ++c) q->add_columns(in.columns[next++]);
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
