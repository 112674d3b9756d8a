// Small operations the natives share: fid texts, key ranges, copies into
// a Java byte buffer.
#include "fs/client/fileclient/cc/jni/jni_binding.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

// Four independent helpers that keep no state between calls; refused input shows only in the
// return value, with a trace for a bad fid text or a full sink.
VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

int ParseFid(const char* text, FidMsg* fid) {
  // The null test comes first because strlen needs a real string.
  if (text != nullptr && fs::ParseFid(text, std::strlen(text), fid)) return 0;
  VORN_TRACE(TraceLevel::Error, "Could not parse fid %s", text != nullptr ? text : "(null)");
  return ErrInvalid;
}

bool ParseFidPath(const char* path, size_t length, FidMsg* fid) {
  if (path == nullptr) return false;
  return fs::ParseFidPath(std::string(path, length), fid);
}

bool KeyInRange(const KeyBuf& start, const KeyBuf& end, const KeyBuf& key) {
  // Without the empty() test, an empty end would sort at or before every key and refuse them all.
  if (!end.empty() && key.cmp(end) >= 0) return false;
  if (!start.empty() && key.cmp(start) < 0) return false;
  return true;
}

uint64_t CopyTempBytes(TempBytesSink* sink, const void* bytes, uint64_t length) {
  // Comparing with the room left avoids a sum that wraps: at offset 6 of 6, adding UINT64_MAX
  // gives 5 and would pass. The first test keeps the subtraction from going below zero.
  if (sink->offset > sink->totalLength || length > sink->totalLength - sink->offset) {
    VORN_TRACE(TraceLevel::Error,
               "CopyTempBytes buffer overflow off = %lld, len = %lld, totalLength = %lld",
               static_cast<long long>(sink->offset), static_cast<long long>(length),
               static_cast<long long>(sink->totalLength));
    return sink->offset;
  }
  // memcpy must not be given a null pointer even for zero bytes, so an empty append skips it.
  if (length > 0) std::memcpy(sink->buf + sink->offset, bytes, length);
  sink->offset += length;
  return sink->offset;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
