// The operating-system account that runs the process, as the host knows it.
//
// Unlike the identity of userdb.h, which a Java initialisation may
// configure, these answer what the kernel and the host's user database say:
// file ownership checks and per-user file names need the real account.
#ifndef VORN_FS_COMMON_PORT_HOST_ACCOUNT_H_
#define VORN_FS_COMMON_PORT_HOST_ACCOUNT_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace port {

// The effective user id of the process. Any thread.
uint32_t HostEffectiveUid();

// Copies the name of the account of the effective user id into buf,
// NUL-terminated. Returns 0; 2 when the host does not know the account;
// 34 (ERANGE) when the name and its NUL do not fit. On an error buf holds
// the empty string (when buflen > 0). Any thread.
int HostUserName(char* buf, size_t buflen);

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_HOST_ACCOUNT_H_
