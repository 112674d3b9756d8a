// Texts of error numbers.
#ifndef VORN_FS_COMMON_PORT_ERRNO_STRING_H_
#define VORN_FS_COMMON_PORT_ERRNO_STRING_H_

namespace vorn {
namespace port {

// The constant text of an error number 0..131, "Unknown error" otherwise.
const char* ErrnoString(int err);

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_ERRNO_STRING_H_
