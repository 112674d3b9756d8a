// The boundary of the C API: every exported hdfs* function runs its body
// through Guarded, written as itself:
//   int hdfsExists(hdfsFS fs, const char* path) {
//     return Guarded(-1, [&]() -> int { ... });
//   }
// There, and only there:
//  - a call in a forked child of the process that started the library
//    fails at once with ECHILD: the child inherited the clients but none
//    of the threads that answer their calls, so it would wait for ever;
//  - no exception leaves the library: an allocation that failed gives the
//    function's failure value with ENOMEM, any other exception the same
//    with EINTERNAL.
// The library stays usable after either. Any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_GUARD_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_GUARD_H_

#include <type_traits>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {

// The errno of the exception being handled (call from a catch block):
// ENOMEM for std::bad_alloc, EINTERNAL for any other (logged).
int CaughtErrno() noexcept;

// body(), or failure with errno set as the file's header says. The result
// is the body's own type, so a failure value such as -1 cannot narrow it.
template <typename Body>
std::invoke_result_t<const Body&> Guarded(std::invoke_result_t<const Body&> failure,
                                          const Body& body) noexcept {
  if (StartedInAnotherProcess()) {
    SetErrno(ErrNoChild);
    return failure;
  }
  try {
    return body();
  } catch (...) {
    SetErrno(CaughtErrno());
    return failure;
  }
}

// The same for a function without a result: in a failure errno alone says so.
template <typename Body>
void Guarded(const Body& body) noexcept {
  Guarded(0, [&]() -> int {
    body();
    return 0;
  });
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_GUARD_H_
