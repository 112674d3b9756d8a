// Key files and ticket-and-key files: their loaders and the location of the
// user's default ticket file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "baseutils/src/cc/keystore.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/ticketstore.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/host_account.h"
#include "fs/common/settings.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

namespace {

// Line limits: fgets reads one less than the buffer, and a longer line's
// rest comes back as the next line.
constexpr int kKeyFileLineBuf = 256;
constexpr int kKeyBuf = 256;
constexpr int kTicketFileLineBuf = 64 * 1024;
constexpr int kTicketBuf = 64 * 1024;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts the next token (blanks and tabs separate tokens) from *p; "" when
// none is left.
char* NextToken(char** p) {
  char* s = *p;
  while (IsBlank(*s)) s++;
  char* tok = s;
  while (*s != '\0' && !IsBlank(*s)) s++;
  if (*s != '\0') *s++ = '\0';
  *p = s;
  return tok;
}

// Removes a newline that ends the line.
void StripNewline(char* line) {
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

// Empty lines and comments: a "#" in the first column or at the start of
// the first token.
bool IsSkipped(const char* line) {
  if (line[0] == '\0' || line[0] == '\n' || line[0] == '#') return true;
  const char* s = line;
  while (IsBlank(*s)) s++;
  return *s == '#';
}

}  // namespace

int KeyStore::LoadKeyFile(int keyType, const char* path) {
  if (path == nullptr) return kSecInvalid;
  File f(std::fopen(path, "re"));
  if (!f) return errno;
  char line[kKeyFileLineBuf];
  while (std::fgets(line, sizeof(line), f.get()) != nullptr) {
    if (IsSkipped(line)) continue;
    StripNewline(line);
    char* p = line;
    char* text = NextToken(&p);
    uint8_t decoded[kKeyBuf];
    int n = 0;
    int rc = Security::DecodeDataFromKeyFile(text, static_cast<int>(std::strlen(text)), decoded,
                                             sizeof(decoded), &n);
    if (rc != 0) {
      std::fprintf(stderr, "Failed to parse (decode phase) the KeyFile entry for file %s err %u\n",
                   path, static_cast<unsigned>(rc));
      return kSecBadFileContent;
    }
    Key key;
    bool parsed = key.ParseFromArray(decoded, n);
    std::memset(decoded, 0, sizeof(decoded));
    if (!parsed) {
      std::fprintf(stderr,
                   "Failed to parse (parse protobuf phase) the KeyFile entry for file %s err %u\n",
                   path, 0u);
      return kSecBadFileContent;
    }
    // An empty or short key would only fail later, in every encryption.
    if (key.key().size() != static_cast<size_t>(kKeySizeInBytes)) {
      std::fprintf(stderr, "The KeyFile entry for file %s holds a key of %zu bytes, not %d\n", path,
                   key.key().size(), kKeySizeInBytes);
      return kSecBadFileContent;
    }
    return Install(keyType, key);
  }
  // A read that failed is no empty file.
  if (std::ferror(f.get())) return errno != 0 ? errno : EIO;
  // A file without a key must not pass for a loaded one.
  std::fprintf(stderr, "The KeyFile %s holds no key\n", path);
  return kSecNoEntry;
}

int TicketAndKeyStore::LoadFile(const char* path, bool keepExisting) {
  if (path == nullptr) return kSecInvalid;
  File f(std::fopen(path, "re"));
  if (!f) return errno;
  return LoadStream(f.get(), path, keepExisting);
}

int TicketAndKeyStore::LoadDefaultFile(const char* path) { return LoadFile(path, false); }

namespace {

std::atomic<TicketFileOpenFn> g_TicketFileOpen{nullptr};

int OpenTicketFile(const char* path, int flags) {
  TicketFileOpenFn fn = g_TicketFileOpen.load(std::memory_order_acquire);
  return fn != nullptr ? fn(path, flags) : open(path, flags);
}

TicketFileStamp StampOf(const struct stat& st) {
  TicketFileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// Why a file in a shared directory is not trusted (into buf), or null when
// it is a regular file of the effective user closed to writes by others.
const char* Untrusted(const struct stat& st, char* buf, size_t len) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (static_cast<uint32_t>(st.st_uid) != port::HostEffectiveUid()) {
    std::snprintf(buf, len, "it is owned by uid %u, not by uid %u",
                  static_cast<unsigned>(st.st_uid), port::HostEffectiveUid());
    return buf;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
  return nullptr;
}

int Ignored(const char* path, const char* why) {
  std::fprintf(stderr, "Ignoring ticket file %s: %s\n", path, why);
  return kSecNoEntry;
}

// A ticket file that is there but could not be read is no missing one:
// the caller fails with the cause, and tries again later.
int Unreadable(const char* path, int err) {
  std::fprintf(stderr, "Cannot read ticket file %s: %s\n", path, port::ErrnoString(err));
  return err;
}

}  // namespace

void SetTicketFileOpenForTest(TicketFileOpenFn fn) {
  g_TicketFileOpen.store(fn, std::memory_order_release);
}

TicketFileStamp StampOfPath(const char* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0) return TicketFileStamp();
  return StampOf(st);
}

int TicketAndKeyStore::LoadCheckedFile(const char* path, TicketFileStamp* stamp) {
  if (path == nullptr) return kSecNoEntry;
  char owner[96];
  // Never follow a link and never block on a planted FIFO.
  int fd = OpenTicketFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return kSecNoEntry;
    if (err == ELOOP) return Ignored(path, "it is a symbolic link");
    if (err == ENXIO) return Ignored(path, "it is not a regular file");
    struct stat st;
    const char* why = nullptr;
    // A file of another user that this one may not open is one the rules
    // refuse anyway; only the user's own file is a failure to read.
    if (err == EACCES && lstat(path, &st) == 0 &&
        (why = Untrusted(st, owner, sizeof(owner))) != nullptr) {
      return Ignored(path, why);
    }
    return Unreadable(path, err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Unreadable(path, err);
  }
  const char* why = Untrusted(st, owner, sizeof(owner));
  if (why != nullptr) {
    close(fd);
    return Ignored(path, why);
  }
  File f(fdopen(fd, "r"));
  if (!f) {
    int err = errno != 0 ? errno : kSecNoMemory;
    close(fd);
    return Unreadable(path, err);
  }
  int rc = LoadStream(f.get(), path, false);
  if (rc == 0 && stamp != nullptr) *stamp = StampOf(st);
  return rc;
}

int TicketAndKeyStore::LoadStream(void* file, const char* path, bool keepExisting) {
  FILE* f = static_cast<FILE*>(file);
  std::unique_ptr<char[]> line(new (std::nothrow) char[kTicketFileLineBuf]);
  std::unique_ptr<uint8_t[]> decoded(new (std::nothrow) uint8_t[kTicketBuf]);
  if (!line || !decoded) return kSecNoMemory;
  int result = 0;
  while (std::fgets(line.get(), kTicketFileLineBuf, f) != nullptr) {
    if (IsSkipped(line.get())) continue;
    StripNewline(line.get());
    char* p = line.get();
    char* cluster = NextToken(&p);
    char* text = NextToken(&p);
    if (*text == '\0') {
      std::fprintf(stderr, "TicketAndKey file %s parsing failed clusterName %s\n", path, cluster);
      result = kSecInvalid;
      break;
    }
    int n = 0;
    int rc = Security::DecodeDataFromKeyFile(text, static_cast<int>(std::strlen(text)),
                                             decoded.get(), kTicketBuf, &n);
    if (rc != 0) {
      std::fprintf(stderr,
                   "Failed to parse (decode phase) the TicketAndKeyFile entry for file %s err %u\n",
                   path, static_cast<unsigned>(rc));
      // Without the key-file key no line can be read: its error is the
      // loader's, not the text's.
      result = rc == kSecInvalid || rc == kSecNoSpace ? kSecBadFileContent : rc;
      break;
    }
    TicketAndKey tk;
    bool parsed = tk.ParseFromArray(decoded.get(), n);
    std::memset(decoded.get(), 0, static_cast<size_t>(n));
    if (!parsed) {
      std::fprintf(
          stderr,
          "Failed to parse (parse protobuf phase) the TicketAndKeyFile entry for file %s err %u\n",
          path, 0u);
      result = kSecBadFileContent;
      break;
    }
    int keyType = 0;
    const std::string& blob = tk.encrypted_ticket();
    if (blob.empty() || Security::GetTicketKeyType(reinterpret_cast<const uint8_t*>(blob.data()),
                                                   static_cast<int>(blob.size()), &keyType) != 0) {
      std::fprintf(stderr, "Failed to parse ticket in the TicketAndKeyFile entry for file %s\n",
                   path);
      result = kSecBadFileContent;
      break;
    }
    // Tickets made with the server ticket file's key act as server tickets.
    int storeType = keyType == kServerTicketFileKeyType ? kServerKeyType : keyType;
    if (storeType >= kNumLists) continue;  // type 4 has no list
    // Keep-existing looks where the entry would go.
    if (keepExisting && Find(storeType, cluster) != nullptr) continue;
    Store(storeType, cluster, tk);
  }
  // A read that failed is no end of the file.
  if (result == 0 && std::ferror(f)) {
    result = Unreadable(path, errno != 0 ? errno : EIO);
  }
  return result;
}

int Security::GetTicketFilePath(char* buf, int len) const {
  if (buf == nullptr || len <= 0) return kSecNoSpace;
  std::string loc = TicketFileLocation();
  if (!loc.empty()) {
    if (loc.size() > static_cast<size_t>(len) - 1) return kSecNoSpace;
    std::memcpy(buf, loc.c_str(), loc.size() + 1);
    return 0;
  }
  int n =
      std::snprintf(buf, static_cast<size_t>(len), "%s/vornticket_%s", tempDir_.c_str(), userName_);
  if (n < 0 || n >= len) return kSecNoSpace;
  return 0;
}

}  // namespace fs
}  // namespace vorn
