// Loads the library given on the command line into a child process and
// reports what loading it, and then exiting, did: threads started, files
// and sockets opened, environment variables read, output written, files
// left behind. Exits 0 when it did none of these.
//
// The probe defines pthread_create, the open family, socket and getenv
// itself (exported, so that the loaded library binds to them); they count
// the calls made while the probe watches and forward to the C library.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "testing/testutil/temp_dir.h"

namespace {

std::atomic<bool> g_Watch{false};
int g_ReportFd = -1;

// Notes a watched call on the report pipe (write(2) only: this may run in
// the middle of anything).
void Note(const char* what, const char* arg) {
  if (!g_Watch.load() || g_ReportFd < 0) return;
  char line[512];
  int n = snprintf(line, sizeof line, "CALL %s %s\n", what, arg != nullptr ? arg : "");
  if (n > 0) {
    ssize_t w = write(g_ReportFd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    (void)w;
  }
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

void Report(const std::string& s) {
  ssize_t w = write(g_ReportFd, s.data(), s.size());
  (void)w;
}

}  // namespace

// Visible to the loaded library (the build hides symbols by default).
#define VORN_PROBE_EXPORT __attribute__((visibility("default")))

extern "C" {

VORN_PROBE_EXPORT int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*),
                                     void* arg) {
  Note("pthread_create", "");
  using F = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static F next = Next<F>("pthread_create");
  return next(t, a, fn, arg);
}

#define VORN_PROBE_OPEN(name)                                    \
  VORN_PROBE_EXPORT int name(const char* path, int flags, ...) { \
    Note(#name, path);                                           \
    mode_t mode = 0;                                             \
    if (flags & (O_CREAT | O_TMPFILE)) {                         \
      va_list ap;                                                \
      va_start(ap, flags);                                       \
      mode = static_cast<mode_t>(va_arg(ap, int));               \
      va_end(ap);                                                \
    }                                                            \
    using F = int (*)(const char*, int, ...);                    \
    static F next = Next<F>(#name);                              \
    return next(path, flags, mode);                              \
  }
VORN_PROBE_OPEN(open)
VORN_PROBE_OPEN(open64)

VORN_PROBE_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  Note("openat", path);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  using F = int (*)(int, const char*, int, ...);
  static F next = Next<F>("openat");
  return next(dirfd, path, flags, mode);
}

VORN_PROBE_EXPORT int __open_2(const char* path, int flags) {
  Note("__open_2", path);
  using F = int (*)(const char*, int);
  static F next = Next<F>("__open_2");
  return next(path, flags);
}

VORN_PROBE_EXPORT FILE* fopen(const char* path, const char* mode) {
  Note("fopen", path);
  using F = FILE* (*)(const char*, const char*);
  static F next = Next<F>("fopen");
  return next(path, mode);
}

VORN_PROBE_EXPORT FILE* fopen64(const char* path, const char* mode) {
  Note("fopen64", path);
  using F = FILE* (*)(const char*, const char*);
  static F next = Next<F>("fopen64");
  return next(path, mode);
}

VORN_PROBE_EXPORT int socket(int domain, int type, int protocol) {
  Note("socket", "");
  using F = int (*)(int, int, int);
  static F next = Next<F>("socket");
  return next(domain, type, protocol);
}

VORN_PROBE_EXPORT char* getenv(const char* name) {
  Note("getenv", name);
  using F = char* (*)(const char*);
  static F next = Next<F>("getenv");
  return next(name);
}

VORN_PROBE_EXPORT char* secure_getenv(const char* name) {
  Note("secure_getenv", name);
  using F = char* (*)(const char*);
  static F next = Next<F>("secure_getenv");
  return next(name);
}

}  // extern "C"

namespace {

// The child: loads the library while watching, reports, and exits while
// still watching (the library's exit-time work is watched too).
[[noreturn]] void LoadAndExit(const char* lib) {
  int tasks = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");
  g_Watch = true;
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  g_Watch = false;
  if (h == nullptr) {
    Report(std::string("ERROR dlopen ") + dlerror() + "\n");
    _exit(2);
  }
  int tasksAfter = CountEntries("/proc/self/task");
  int fdsAfter = CountEntries("/proc/self/fd");
  Report("LOADED threads " + std::to_string(tasksAfter - tasks) + " fds " +
         std::to_string(fdsAfter - fds) + "\n");
  g_Watch = true;
  exit(0);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s libVornClient.so\n", argv[0]);
    return 2;
  }
  std::string dirPath = vorn::fs::testutil::MakeTempDir("vorn-loadprobe-");
  const char* dir = dirPath.c_str();
  if (dirPath.empty()) {
    perror("mkdtemp");
    return 2;
  }
  int report[2], output[2];
  if (pipe(report) != 0 || pipe(output) != 0) {
    perror("pipe");
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(output[0]);
    dup2(output[1], 1);
    dup2(output[1], 2);
    close(output[1]);
    g_ReportFd = report[1];
    if (chdir(dir) != 0) _exit(3);
    LoadAndExit(argv[1]);
  }
  close(report[1]);
  close(output[1]);
  std::string out = ReadAll(output[0]);
  std::string rep = ReadAll(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  int left = CountEntries(dir) - 2;  // "." and ".."
  rmdir(dir);

  bool good = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.empty() && left == 0 &&
              rep == "LOADED threads 0 fds 0\n";
  printf("%s", rep.c_str());
  if (!out.empty()) printf("output of the process:\n%s\n", out.c_str());
  if (left != 0) printf("%d files left in the working directory\n", left);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printf("exit status %d\n", status);
  printf("%s\n", good ? "load probe: nothing started, opened or read" : "load probe: FAILED");
  return good ? 0 : 1;
}
