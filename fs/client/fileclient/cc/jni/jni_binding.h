// The common ground of the natives of com.vorn.fs.jni.VornClient (and the
// natives that share its objects: pages, the key-value store client, the
// table tools): the one-time start from Java, the process-wide cache of
// Java classes and member ids, the error-holder protocol, acting as the
// user a Java user-info object names, the uid and gid name tables, the
// registries of the client and open-file handles Java holds, and a few
// small shared operations.
//
// Java objects the natives receive are checked before a cached member id is
// used on them: an id is only valid for the class it was taken from, and a
// holder of another class gets its own look-up (or the native's failure
// value when it lacks the member), never a crash.
//
// Threads: everything runs on the calling Java thread with its own JNIEnv;
// nothing here starts a thread. g_LibMutex (libstart.h) guards the start,
// the creation of the id tables and the first fill of every cached slot;
// the id tables have a mutex of their own, always taken after g_LibMutex.
// No lock of this file is held while a request is sent.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_BINDING_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_BINDING_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "fs/client/fileclient/cc/jni/jni_actas.h"
#include "fs/client/fileclient/cc/jni/jni_classes.h"
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"
#include "fs/client/fileclient/cc/jni/jni_errorholder.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_idtables.h"
#include "fs/client/fileclient/cc/jni/jni_memberids.h"
#include "fs/proto/common.pb.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {
namespace jni {

// Small shared operations.

// Parses a fid text "%u.%u.%u": 0, or 22 (traced) leaving *fid unchanged.
int ParseFid(const char* text, FidMsg* fid);
// True, with *fid set, when path is "/.vorn::fid::" followed by a fid text.
bool ParseFidPath(const char* path, size_t length, FidMsg* fid);
// Whether key lies in [start, end); an empty bound is unbounded.
bool KeyInRange(const KeyBuf& start, const KeyBuf& end, const KeyBuf& key);

// A buffer its owner sized for everything written into it, as the table
// bindings' serialisers fill it.
struct TempBytesSink {
  char* buf = nullptr;
  uint64_t totalLength = 0;
  uint64_t offset = 0;
};
// Appends length bytes at the sink's offset and returns the new offset. An
// append past the capacity is traced and nothing is written (the offset
// stays).
uint64_t CopyTempBytes(TempBytesSink* sink, const void* bytes, uint64_t length);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_BINDING_H_
