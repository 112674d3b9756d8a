// The natives' result code for a failed Java look-up, the Java names they
// look up, and the classes they keep global references to. Part of the
// natives' common ground (jni_binding.h), which includes it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLASSES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLASSES_H_

#include <jni.h>

namespace vorn {
namespace fs {
namespace jni {

// Result codes of the natives (beside the client core's errno-style codes).

// A Java look-up failed: a class, a member or a string's characters.
constexpr int kJavaLookupFailed = -1;

// The Java names the natives look up.
constexpr char kFileStatusClass[] = "com/vorn/fs/jni/JNIFileStatus";
constexpr char kBlockLocationClass[] = "com/vorn/fs/jni/JNIBlockLocation";
constexpr char kInodeAttrClass[] = "com/vorn/fs/jni/InodeAttributes";
constexpr char kStringClass[] = "java/lang/String";
constexpr char kFsStatusClass[] = "com/vorn/fs/jni/JNIFsStatus";

// Cached classes (global references, kept until ReleaseClassRefs).

// Fills the class slots that are empty: the four required classes, then
// the optional JNIFsStatus (a failure there is traced and cleared), then
// the security natives' error-holder class. 0, or 1 with the failed
// FindClass's exception pending. Caller holds g_LibMutex.
int CacheAndRef(JNIEnv* env);
// Deletes the global references of the class slots (and the security
// holder's) and empties them. After a failed CacheAndRef only.
void ReleaseClassRefs(JNIEnv* env);

// The cached classes; null until CacheAndRef filled them (JNIFsStatus may
// stay null for good).
jclass FileStatusClass();
jclass BlockLocationClass();
jclass InodeAttrClass();
jclass StringClass();
jclass FsStatusClass();

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLASSES_H_
