// The pages behind Java's com/vorn/fs/jni/Page objects: each is one 8 KiB
// page wrapped in a direct ByteBuffer, from the page pool or from the heap
// page list (pagepool.h), so that the file natives can move file data
// between Java and the client core without copying.
//
// Java chooses a source when it allocates; the page goes back to where its
// address says it came from, whatever Java claims on release. Every page
// handed to Java is registered until it comes back, so that a buffer Java
// made itself, or a page released twice, never reaches a free list (two
// Java buffers would then share one page, or the heap's memory would be
// handed out again).
//
// A read or write touches only pages Java holds for the whole call: each
// page of the call is pinned, so that a releaseMemory meanwhile (from
// another thread) only marks the page given back, and the page reaches its
// free list when the last call in it leaves. A buffer is accepted only as
// the very ByteBuffer allocateByteBuf made over a page still lent: one Java
// made itself (whose memory the collector may free mid-call) or one kept
// after its page was given back (and perhaps lent to another Page) is
// refused before a byte moves.
//
// Threads: any thread; the registry and each free list lock themselves.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGES_H_

#include <jni.h>

namespace vorn {
namespace fs {
namespace jni {

// A page for Java: from the pool when fromPool is set and the pool has a
// free page, else from the heap page list (an empty pool, as without a
// shared-memory segment, must still give Java a usable page). Null only
// when the heap gives nothing.
void* TakeJavaPage(bool fromPool);
// Remembers the buffer made over a lent page (a weak reference), so that
// only that buffer names the page from now on. 0, or ErrInvalid for a page
// that is not lent; ErrNoMemory when no reference can be had.
int BindJavaPage(JNIEnv* env, void* page, jobject buffer);
// Takes back a page TakeJavaPage gave: 0, or ErrInvalid (nothing changed)
// for an address that is not a page Java holds, or, with a buffer, for a
// buffer other than the one bound to the page. A page in a call goes to
// its free list when the call leaves. env may be null only for a page
// never bound.
int GiveBackJavaPage(void* page, JNIEnv* env = nullptr, jobject buffer = nullptr);
// The page of a buffer for one call, pinned: its address, or null for a
// buffer that is not the one bound to a page Java still holds.
char* PinJavaPage(JNIEnv* env, jobject buffer);
// Ends a call PinJavaPage began on the page.
void UnpinJavaPage(JNIEnv* env, void* page);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGES_H_
