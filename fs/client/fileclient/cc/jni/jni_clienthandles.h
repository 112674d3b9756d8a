// The client and open-file handles Java holds. Part of the
// natives' common ground (jni_binding.h), which includes it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLIENTHANDLES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLIENTHANDLES_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "fs/client/fileclient/cc/core/flushall.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

namespace jni {

// Handles Java holds (jni_handles.h): numbers never handed out twice, each
// naming one client or one open; a closed, stale or made-up handle is
// refused and never reaches another object.

// A client made by OpenClient: its new handle.
jlong RegisterClient(VrnClient* client);

// One native call on a client handle: get() is the client, kept alive until
// the holder goes even when CloseClient runs meanwhile; null for 0, a
// closed or a made-up handle.
class ClientCall {
 public:
  explicit ClientCall(jlong handle);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  VrnClient* get() const { return client_; }
  jlong handle() const { return client_ != nullptr ? handle_ : 0; }

 private:
  jlong handle_;
  VrnClient* client_;
};

// Closes a client handle and waits for the calls in it to leave: the client
// is then the caller's, and so are the inodes of its open files (their
// handles are closed, and so are its bulk loaders). Null for a handle that
// is not live. For clients made outside OpenClient (tests).
VrnClient* TakeClient(jlong handle);

// Closes a client handle: false when it is not live, or when a put
// completion of one of its tables runs on this thread (nothing is closed
// then). Throws (bad_alloc) only before anything is closed: the client is
// then whole for another close. Later calls are refused at once, and the
// client's requests in progress end after one more try with their cause
// (VrnClient::BeginClose). Its open files are closed all at once (each
// once the calls in it have left: VrnClient::Close flushes what they
// wrote), and so are its bulk loaders (their loads finish once the
// appends in them have left), waiting at most FlushAllBoundMs() for all of
// them (one try's time-out and room for its retry); *notWritten (when
// given) is the number of files whose close failed or had not ended by
// then, and one more when a load failed or had not finished (traced at
// ERROR). The client is destroyed when the last call in it, or the last
// close still running past the bound, leaves (now when there is none).
bool CloseClientHandle(jlong handle, size_t* notWritten = nullptr);

// An open file (a referenced Inode of the client), as create and open hand
// it out: a new handle for this open alone. 0 when the client is not live
// or its close has begun: the inode then stays the caller's to close.
jlong RegisterOpenFile(const ClientCall& client, Inode* inode);

// Open-file handles that are live, of every client (for tests).
size_t OpenFileHandles();

// Counts a refused call on a client handle (closed or made up) and tells
// whether to trace it: the number of this refusal for the first three of
// each handle and then whenever the number is a power of two, else 0. A
// close racing a busy Java thread would otherwise trace every call. At
// most kRefusalHandlesCounted handles are counted at once (then the
// counts start anew). Any thread.
constexpr size_t kRefusalHandlesCounted = 1024;
unsigned long long RefusalToTrace(jlong handle);

// The one trace of a call refused because a handle it was given is closed
// (or never was one), counted by RefusalToTrace: a Java thread that keeps
// calling a closed client writes a few lines, not one a call. `native`
// names the call, `kind` the handle ("client", "table", ...), `what` (may
// be null) what the call was for, a path say; `state` why the handle was
// refused.
void TraceRefusal(const char* native, const char* kind, jlong handle, const char* what = nullptr,
                  const char* state = "closed or unknown");

// One native call on an open-file handle of the client: get() is the
// inode, or null for any handle that is not a live open of that client.
class FileCall {
 public:
  FileCall(const ClientCall& client, jlong handle);
  ~FileCall();
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

  Inode* get() const { return inode_; }
  jlong handle() const { return inode_ != nullptr ? handle_ : 0; }

 private:
  jlong handle_;
  Inode* inode_;
};

// Whether neither the client nor this open of it has begun to close. A
// call checks it before Java sees what points into memory the close frees:
// the close waits for the call, then frees it.
bool OpenStillLive(const ClientCall& client, jlong handle);

// Ends one open: the handle is closed at once (later calls are refused)
// and, once the calls in it have left, its inode is the caller's to close.
// Null for a handle that is not a live open of the client (a second close).
// closeFile refuses, before it, an open of the table whose put completion
// runs on this thread: that close would wait for the completion itself.
Inode* TakeOpenFile(const ClientCall& client, jlong handle);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLIENTHANDLES_H_
