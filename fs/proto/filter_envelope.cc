#include "fs/proto/filter_envelope.h"

#include <climits>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

int ParseFilterEnvelope(const void* bytes, size_t length, FilterMsg* out) {
  out->Clear();
  if (length == 0) return 0;
  if (bytes == nullptr || length > static_cast<size_t>(INT_MAX)) return ErrInvalid;
  // Partial: the envelope has no required field, and a parse must never
  // abort on what a caller sends.
  if (!out->ParsePartialFromArray(bytes, static_cast<int>(length))) {
    out->Clear();
    return ErrInvalid;
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
