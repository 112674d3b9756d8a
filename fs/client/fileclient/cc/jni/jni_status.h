// The one place where the natives turn a result code of the client core or
// the table client into the number Java sees. Callers hand the code
// positive, as the core gives it (a byte count's failure negated back
// first); each function below is one convention of the Java side.
//
// No server known for the container reaches Java as the number the core
// used for it before it had a code of its own (ErrNoServer 2, the data
// paths' ErrNoServerForData 1), with the sign each convention has always
// given it. Any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_JNI_STATUS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_JNI_STATUS_H_

namespace vorn {
namespace fs {
namespace jni {

// For an error holder, a result object's error field or an exception: the
// code positive (0 stays 0).
int HolderCode(int code);

// For a native that returns its failure negated: the negated HolderCode.
int NegatedCode(int code);

// For a native that has always returned the core's code as it came: other
// codes positive, and no server negative (-2, -1), as the core gave it.
int CoreCode(int code);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_JNI_STATUS_H_
