// The exported block-location, capacity and container-size functions of
// the C API.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/api_guard.h"
#include "fs/client/fileclient/cc/libhdfs/block_ops.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

// Answers where a file's blocks live, how much the cluster holds and how large a name container
// is, in the plain C types of the API. Each query checks its handle, and its path if it takes one,
// before touching the client; paths are made absolute first. Failures found here leave as -1 or
// null with errno set. The host lists are heap memory that the caller owns and returns through
// hdfsFreeHosts, which relies on the null terminators that ToBlockHosts leaves.
VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

using namespace vorn::fs;

namespace {

// What hdfsGetDefaultBlockSize reports, whatever a file's chunk size is.
constexpr tOffset kDefaultBlockSize = 268435456;

// The C form of the pieces: null-terminated arrays of strdup'ed names,
// in a null-terminated array. Null with errno 12 when memory runs out.
char*** ToBlockHosts(const std::vector<std::vector<std::string>>& pieces) {
  // The extra zeroed slot is the terminator: two pieces take three slots, the last staying null.
  // Zeroing also keeps a half-filled array walkable for the cleanup below.
  char*** out = static_cast<char***>(std::calloc(pieces.size() + 1, sizeof(char**)));
  if (out == nullptr) {
    SetErrno(ErrNoMemory);
    return nullptr;
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    out[i] = static_cast<char**>(std::calloc(pieces[i].size() + 1, sizeof(char*)));
    bool ok = out[i] != nullptr;
    for (size_t j = 0; ok && j < pieces[i].size(); j++) {
      out[i][j] = strdup(pieces[i][j].c_str());
      ok = out[i][j] != nullptr;
    }
    if (!ok) {
      // Slots are filled in order, so the walk stops at the first null, whether a row or a name
      // failed to allocate, and frees just what exists. Errno is set afterwards so that nothing
      // done while freeing can replace it.
      hdfsFreeHosts(out);
      SetErrno(ErrNoMemory);
      return nullptr;
    }
  }
  return out;
}

// The cluster's capacity or use in bytes; -1 when the CLDB does not say.
tOffset ClusterBytes(hdfsFS fs, bool capacity) {
  // The largest 64-bit value marks "no answer": if the call leaves it in place, the result is
  // ErrIo, while a true zero is still reported as 0 bytes.
  constexpr uint64_t kUnset = UINT64_MAX;
  uint64_t value = kUnset;
  // One of the two outputs is null, so a single call asks for either the capacity or the use.
  ClientOf(fs)->cidCache()->GetClusterCapacity(capacity ? &value : nullptr,
                                               capacity ? nullptr : &value);
  if (value == kUnset) {
    SetErrno(ErrIo);
    return -1;
  }
  // Values past the signed range are capped, since a plain cast would turn them negative and look
  // like the -1 of a failure.
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<tOffset>(value);
}

}  // namespace

extern "C" {

char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) {
  return Guarded(nullptr, [&]() -> char*** {
    if (!CheckFs(fs) || !CheckPath(path)) return nullptr;
    if (start < 0) {
      RefuseArgument("start offset cannot be negative");
      return nullptr;
    }
    if (length < 0) {
      RefuseArgument("length cannot be negative");
      return nullptr;
    }
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return nullptr;
    std::vector<std::vector<std::string>> pieces;
    // The casts keep their values because negatives were refused above; a start of -1 would
    // otherwise become the largest unsigned offset.
    int rc = ApiGetBlockInfo(ClientOf(fs), full, static_cast<uint64_t>(start),
                             static_cast<uint64_t>(length), false, &pieces);
    if (rc != 0) {
      FailWith(rc);
      return nullptr;
    }
    return ToBlockHosts(pieces);
  });
}

void hdfsFreeHosts(char*** blockHosts) {
  Guarded([&] {
    if (blockHosts == nullptr) {
      RefuseArgument("NULL blockHosts");
      return;
    }
    for (char*** piece = blockHosts; *piece != nullptr; piece++) {
      // Names go first, then their row, then the outer array, as each level holds the only
      // pointers to the one below. A piece without hosts is a row with just its terminator.
      for (char** host = *piece; *host != nullptr; host++) std::free(*host);
      std::free(*piece);
    }
    std::free(blockHosts);
  });
}

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  return Guarded(-1, [&]() -> tOffset {
    if (!CheckFs(fs)) return -1;
    return kDefaultBlockSize;
  });
}

tOffset hdfsGetCapacity(hdfsFS fs) {
  return Guarded(-1, [&]() -> tOffset {
    if (!CheckFs(fs)) return -1;
    return ClusterBytes(fs, true);
  });
}

tOffset hdfsGetUsed(hdfsFS fs) {
  return Guarded(-1, [&]() -> tOffset {
    if (!CheckFs(fs)) return -1;
    return ClusterBytes(fs, false);
  });
}

int hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s",
               full.c_str());
    uint64_t size = ApiGetNameContainerSize(ClientOf(fs), full);
    // A size past 32 bits reads as the largest, never as a wrapped number.
    int bytes = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    VORN_TRACE(TraceLevel::Debug,
               " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d",
               full.c_str(), bytes);
    return bytes;
  });
}

}  // extern "C"
