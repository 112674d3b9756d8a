// Acting as the user a Java user-info object names. Part of the
// natives' common ground (jni_binding.h), which includes it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_ACTAS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_ACTAS_H_

#include <jni.h>

namespace vorn {
namespace fs {

class VrnClient;

namespace jni {

// Decides under which uid and groups the calling thread's following
// requests on `client` run: the process user for a null object, an object
// that is not impersonated, or a process without a client of a secure
// cluster (ProcessImpersonationEnabled); else the object's uid and groups,
// checked by the client when its cluster does not check tickets (where
// only the process user passes). 0; kJavaLookupFailed when the object
// lacks a method (or a call of it threw; the exception is cleared);
// ErrImpersonationDenied, leaving the thread as it was; ErrNoMemory when
// the thread's record cannot be made.
int SetThreadUser(JNIEnv* env, VrnClient* client, jobject userInfo);

// Whether requests may be sent on `client` as the user a Java argument
// names: 0 for no name (the thread's own user); ErrInvalid for a name that
// does not resolve; ErrImpersonationDenied for a user the client may not
// act as (on a cluster that checks no ticket, only the process user).
int CheckNamedUser(VrnClient* client, const char* userName);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_ACTAS_H_
