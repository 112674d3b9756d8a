/*
 * Turns result codes into Java's numbers through ShownCode, which CoreCode reaches only for the
 * two no-server codes, negating the answer.
 */
#include "fs/client/fileclient/cc/jni/jni_status.h"

#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace jni {

int HolderCode(int code) { return ShownCode(code); }

int NegatedCode(int code) { return -HolderCode(code); }

int CoreCode(int code) {
  return code == ErrNoServer || code == ErrNoServerForData ? -HolderCode(code) : code;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
