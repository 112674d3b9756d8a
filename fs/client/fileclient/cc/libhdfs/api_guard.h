// The boundary of the C API: every exported hdfs* function is defined
// through VORN_HDFS_ENTRY (or VORN_HDFS_VOID_ENTRY), which runs its body
// through Guarded. There, and only there:
//  - a call in a forked child of the process that started the library
//    fails at once with ECHILD: the child inherited the clients but none
//    of the threads that answer their calls, so it would wait for ever;
//  - no exception leaves the library: an allocation that failed gives the
//    function's failure value with ENOMEM, any other exception the same
//    with EINTERNAL.
// The library stays usable after either. Any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_GUARD_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_GUARD_H_

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {

// The errno of the exception being handled (call from a catch block):
// ENOMEM for std::bad_alloc, EINTERNAL for any other (logged).
int CaughtErrno() noexcept;

// body(), or failure with errno set as the file's header says.
template <typename Ret, typename Body>
Ret Guarded(Ret failure, const Body& body) noexcept {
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

}  // namespace fs
}  // namespace vorn

// Defines the exported function `name` (declared in hdfs.h) as the guarded
// call of the body that follows the macro, with the same parameters:
//   VORN_HDFS_ENTRY(int, -1, hdfsExists, (hdfsFS fs, const char* path), (fs, path)) {
//     ...
//   }
#define VORN_HDFS_ENTRY(Ret, failure, name, params, args)                               \
  static Ret name##Body params;                                                         \
  Ret name params {                                                                     \
    return ::vorn::fs::Guarded<Ret>(failure, [&]() -> Ret { return name##Body args; }); \
  }                                                                                     \
  static Ret name##Body params

// The same for a function without a result: in a failure errno alone says so.
#define VORN_HDFS_VOID_ENTRY(name, params, args) \
  static void name##Body params;                 \
  void name params {                             \
    ::vorn::fs::Guarded<int>(0, [&]() -> int {   \
      name##Body args;                           \
      return 0;                                  \
    });                                          \
  }                                              \
  static void name##Body params

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_GUARD_H_
