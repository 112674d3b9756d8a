/*
 * Finds the file with the key-file key, checks and reads it, and keeps the key in memory.
 * GetKeyFileKeyBytes does this under a mutex on first use; after a success it copies from memory
 * and no longer looks at the file, while a failure is not remembered and the next call tries
 * again. Reasons for a failure go to stderr, and the caller gets an error number.
 */
#include "baseutils/src/cc/keyfilekey.h"

#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseutils/src/cc/security.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/host_account.h"
#include "fs/common/port/mutex.h"
#include "fs/common/settings.h"

namespace vorn {
namespace fs {

namespace {

port::Mutex g_KeyFileKeyMutex;
bool g_HaveKey = false;  // under g_KeyFileKeyMutex
// Also under the mutex, and meaningful only while g_HaveKey is true.
uint8_t g_Key[kKeySizeInBytes];

// A key file is tiny; anything longer is not one.
constexpr size_t kMaxKeyFileBytes = 256;

bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The 32 key bytes from the file's content: raw, or Base64 text.
bool ParseKey(const uint8_t* data, size_t n, uint8_t* out) {
  // Exactly 32 bytes are taken as a raw key, whatever they look like; padded Base64 of a key has
  // 44 characters. A raw key with a newline behind it is 33 bytes and is treated as text.
  if (n == static_cast<size_t>(kKeySizeInBytes)) {
    std::memcpy(out, data, n);
    return true;
  }
  size_t b = 0;
  size_t e = n;
  while (b < e && IsSpace(data[b])) b++;
  while (e > b && IsSpace(data[e - 1])) e--;
  if (b == e) return false;
  for (size_t i = b; i < e; i++) {
    // The decoder would silently skip foreign characters, so they are refused here, including
    // blanks inside the text.
    if (!IsBase64Char(data[i])) return false;
  }
  uint8_t decoded[kMaxKeyFileBytes];
  CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(decoded, sizeof(decoded));
  CryptoPP::Base64Decoder dec(sink);
  dec.Put(data + b, e - b);
  dec.MessageEnd();
  // At most 256 characters come in and decode to 192 bytes, so the buffer cannot overflow.
  bool ok = sink->TotalPutLength() == static_cast<CryptoPP::lword>(kKeySizeInBytes);
  if (ok) std::memcpy(out, decoded, kKeySizeInBytes);
  std::memset(decoded, 0, sizeof(decoded));
  return ok;
}

int Fail(const char* path, int code, const char* why) {
  std::fprintf(stderr, "Cannot use the key-file key file %s (set %s to name it): %s\n", path,
               kKeyFileKeyEnv, why);
  return code;
}

int ReadKeyFile(const char* path, uint8_t* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // refuses it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return Fail(path, err, port::ErrnoString(err));
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read even
  // if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    return Fail(path, err, port::ErrnoString(err));
  }
  char why[128];
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(path, EACCES, "not a regular file");
  }
  if (static_cast<uint32_t>(st.st_uid) != port::HostEffectiveUid()) {
    close(fd);
    std::snprintf(why, sizeof(why), "owned by uid %u, not by uid %u",
                  static_cast<unsigned>(st.st_uid), port::HostEffectiveUid());
    return Fail(path, EACCES, why);
  }
  // Modes 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    return Fail(path, EACCES, "group or others may read or write it");
  }
  // The extra byte tells a file of exactly 256 bytes from a longer one.
  uint8_t data[kMaxKeyFileBytes + 1];
  size_t n = 0;
  for (;;) {
    ssize_t r = read(fd, data + n, sizeof(data) - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      close(fd);
      return Fail(path, err, port::ErrnoString(err));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
    if (n == sizeof(data)) break;
  }
  close(fd);
  bool ok = n <= kMaxKeyFileBytes && ParseKey(data, n, out);
  std::memset(data, 0, sizeof(data));
  if (!ok) return Fail(path, EINVAL, "it holds neither 32 key bytes nor their Base64 text");
  return 0;
}

}  // namespace

int GetKeyFileKeyPath(char* buf, size_t len) {
  std::string path = KeyFileKeyFile();
  if (path.empty()) path = VornConfPath(kKeyFileKeyDefaultName);
  int n = std::snprintf(buf, len, "%s", path.c_str());
  // snprintf returns the full length wanted, so a value equal to len already means a cut path.
  if (n < 0 || static_cast<size_t>(n) >= len) return kSecNoSpace;
  return 0;
}

int GetKeyFileKeyBytes(uint8_t out[32]) {
  port::MutexLock l(&g_KeyFileKeyMutex);
  if (!g_HaveKey) {
    char path[4096];
    if (GetKeyFileKeyPath(path, sizeof(path)) != 0) {
      std::fprintf(stderr, "Cannot use the key-file key file: its path is too long\n");
      return ENAMETOOLONG;
    }
    int rc = ReadKeyFile(path, g_Key);
    if (rc != 0) return rc;
    // Set only after a complete read, so a failed attempt never passes for a key.
    g_HaveKey = true;
  }
  std::memcpy(out, g_Key, kKeySizeInBytes);
  return 0;
}

// Makes the next request read the file again, from whatever path is then configured.
void ResetKeyFileKeyForTest() {
  port::MutexLock l(&g_KeyFileKeyMutex);
  g_HaveKey = false;
  std::memset(g_Key, 0, sizeof(g_Key));
}

}  // namespace fs
}  // namespace vorn
