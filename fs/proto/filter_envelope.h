// The row filter envelope as callers hand it in: the serialised FilterMsg
// that Java passes to gets and scans. The library never looks inside it;
// it only needs to know that the bytes form an envelope at all, so that a
// malformed one is refused before any request is built.
#ifndef VORN_FS_PROTO_FILTER_ENVELOPE_H_
#define VORN_FS_PROTO_FILTER_ENVELOPE_H_

#include <cstddef>

#include "fs/proto/dbfilters.pb.h"

namespace vorn {
namespace fs {

// Parses `length` bytes at `bytes` into *out (cleared first). Fields it
// does not know, and fields 1 and 2 sent with another wire type, are
// skipped as the schema's parser skips them. Returns 0, or ErrInvalid for
// bytes that do not parse (a length or value past the end, a bad tag) or a
// null pointer with a non-zero length; *out is then cleared. Pure; any
// thread.
int ParseFilterEnvelope(const void* bytes, size_t length, FilterMsg* out);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_FILTER_ENVELOPE_H_
