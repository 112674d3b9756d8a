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
// Threads: any thread; the registry and each free list lock themselves.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGES_H_

namespace vorn {
namespace fs {
namespace jni {

// A page for Java: from the pool when fromPool is set and the pool has a
// free page, else from the heap page list (an empty pool, as without a
// shared-memory segment, must still give Java a usable page). Null only
// when the heap gives nothing.
void* TakeJavaPage(bool fromPool);
// Takes back a page TakeJavaPage gave: 0, or ErrInvalid (nothing changed)
// for an address that is not a page Java holds.
int GiveBackJavaPage(void* page);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_PAGES_H_
