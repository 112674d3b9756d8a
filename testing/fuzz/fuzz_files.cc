/*
 * Keeps one temporary directory per process and puts every file in it: WriteTempFile gets its path
 * from TempDir, and UseTestKeyFileKey writes its key through WriteTempFile before naming it in the
 * environment. g_dir is null until the first use, which also registers the exit handler that
 * removes the tree.
 */
#include "testing/fuzz/fuzz_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "baseutils/src/cc/keyfilekey.h"
#include "fs/common/settings.h"
#include "testing/testutil/security_helpers.h"

namespace vorn {
namespace fuzz {
namespace {

std::string* g_dir = nullptr;

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveDir() {
  // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not empty.
  // FTW_PHYS keeps the walk from following symbolic links.
  if (g_dir != nullptr) nftw(g_dir->c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& TempDir() {
  if (g_dir == nullptr) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-fuzz-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    g_dir = new std::string(tmpl);
    std::atexit(&RemoveDir);
  }
  return *g_dir;
}

std::string WriteTempFile(const std::string& name, const void* data, size_t n, mode_t mode) {
  std::string path = TempDir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // open applies the umask and ignores the mode when the file already exists; fchmod sets exactly
  // the mode asked for.
  if (fd < 0 || fchmod(fd, mode) != 0) {
    std::perror("fuzz: open");
    std::abort();
  }
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) {
      std::perror("fuzz: write");
      std::abort();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  close(fd);
  return path;
}

void UseTestKeyFileKey() {
  static const bool done = [] {
    std::string key = fs::testutil::TestKey(200);
    std::string path = WriteTempFile("keyfilekey", key.data(), key.size());
    setenv(fs::kKeyFileKeyEnv, path.c_str(), 1);
    fs::ResetKeyFileKeyForTest();
    return true;
  }();
  (void)done;
}

}  // namespace fuzz
}  // namespace vorn
