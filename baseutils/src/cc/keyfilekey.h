// The key-file key: the AES key with which key files and ticket-and-key
// files are encrypted. It is a setting, never built in: every process that
// shares such files reads the same key from a file of its installation.
//
// The file is named by $VORN_KEYFILE_KEY_FILE, else
// "$VORN_HOME/conf/keyfilekey" (VORN_HOME defaults to "/opt/vorn"). It
// holds the 32 key bytes, raw or as their Base64 text (surrounding white
// space ignored), and must be a regular file owned by the effective user
// that group and others can neither read nor write. The key is read on
// first use and kept; a failed read is tried again on the next use.
// Any thread.
#ifndef VORN_BASEUTILS_KEYFILEKEY_H_
#define VORN_BASEUTILS_KEYFILEKEY_H_

#include <cstddef>
#include <cstdint>

#include "fs/common/settings.h"

namespace vorn {
namespace fs {

// The file's name in the installation's configuration folder when
// kKeyFileKeyEnv (fs/common/settings.h) names none.
constexpr char kKeyFileKeyDefaultName[] = "keyfilekey";

// The path of the setting's file into buf. 0; 28 when it does not fit.
int GetKeyFileKeyPath(char* buf, size_t len);

// Copies the key-file key into out (32 bytes). 0; 2 when the file is
// missing; 13 when its owner or mode is wrong; 22 when it does not hold a
// 32-byte key; another errno when it cannot be read. Every failure prints
// one line on standard error naming the file and the reason (never any
// key bytes).
int GetKeyFileKeyBytes(uint8_t out[32]);

// Forgets the kept key, so the next use reads the file again. For tests.
void ResetKeyFileKeyForTest();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_KEYFILEKEY_H_
