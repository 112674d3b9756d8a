// What the bulk-load natives (jni_tablebulk.cc) offer the other natives.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLEBULK_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLEBULK_H_

#include <jni.h>

namespace vorn {
namespace fs {
namespace jni {

// Closes every loader of the client handle, as BulkLoaderClose does (each
// load finishes; its result is traced), once the appends in it have left.
// Returns how many loads failed. Allocates nothing
// of its own. The client must stay alive until this returns. Any thread.
int CloseClientLoaders(jlong client) noexcept;

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLEBULK_H_
