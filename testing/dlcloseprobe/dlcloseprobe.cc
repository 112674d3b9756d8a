// Loads libVornClient.so by path in fresh processes, connects to a mini
// cluster, writes a file of 1 MiB + 3 bytes (closed, left open, or written
// by a thread that has ended), disconnects, unloads the library and exits;
// also loads and unloads it 20 times in one process. Each process must
// exit with 0 and find the library still loaded after the unload: a
// library thread still running code that the unload took away ends it
// with SIGSEGV instead.
//   vorn_dlcloseprobe LIBRARY MINICLUSTER
// Exits 0 when every case did.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "testing/testutil/temp_dir.h"

namespace {

constexpr size_t kFileBytes = (1u << 20) + 3;
constexpr int kRounds = 20;

// The calls the cases make, looked up in one loading of the library.
struct Api {
  const char* lib = nullptr;
  void* handle = nullptr;
  decltype(&hdfsConnect) connect = nullptr;
  decltype(&hdfsDisconnect) disconnect = nullptr;
  decltype(&hdfsOpenFile) open = nullptr;
  decltype(&hdfsWrite) write = nullptr;
  decltype(&hdfsCloseFile) close = nullptr;
};

// Child exit codes that say which step failed.
enum Step { kLoad = 10, kConnect, kOpen, kWrite, kClose, kDisconnect, kUnload, kUnmapped };

[[noreturn]] void Fail(Step step, const char* what) {
  fprintf(stderr, "dlcloseprobe: %s failed (errno %d)\n", what, errno);
  _exit(step);
}

Api Load(const char* lib) {
  Api a;
  a.lib = lib;
  a.handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (a.handle == nullptr) {
    fprintf(stderr, "dlcloseprobe: %s\n", dlerror());
    _exit(kLoad);
  }
  a.connect = reinterpret_cast<decltype(a.connect)>(dlsym(a.handle, "hdfsConnect"));
  a.disconnect = reinterpret_cast<decltype(a.disconnect)>(dlsym(a.handle, "hdfsDisconnect"));
  a.open = reinterpret_cast<decltype(a.open)>(dlsym(a.handle, "hdfsOpenFile"));
  a.write = reinterpret_cast<decltype(a.write)>(dlsym(a.handle, "hdfsWrite"));
  a.close = reinterpret_cast<decltype(a.close)>(dlsym(a.handle, "hdfsCloseFile"));
  if (a.connect == nullptr || a.disconnect == nullptr || a.open == nullptr ||
      a.write == nullptr || a.close == nullptr) {
    Fail(kLoad, "dlsym");
  }
  return a;
}

// Writes the file; closes it when asked.
void WriteFile(const Api& a, hdfsFS fs, const std::string& path, bool close) {
  hdfsFile f = a.open(fs, path.c_str(), O_WRONLY, 0, 0, 0);
  if (f == nullptr) Fail(kOpen, "hdfsOpenFile");
  std::vector<char> bytes(kFileBytes, 'd');
  if (a.write(fs, f, bytes.data(), static_cast<tSize>(bytes.size())) !=
      static_cast<tSize>(bytes.size())) {
    Fail(kWrite, "hdfsWrite");
  }
  if (close && a.close(fs, f) != 0) Fail(kClose, "hdfsCloseFile");
}

void Unload(const Api& a, hdfsFS fs) {
  if (a.disconnect(fs) != 0) Fail(kDisconnect, "hdfsDisconnect");
  if (dlclose(a.handle) != 0) Fail(kUnload, "dlclose");
  // Still mapped after its last handle closed: whether a thread of it
  // would have met the unmapped code before the exit need not be luck.
  if (dlopen(a.lib, RTLD_NOW | RTLD_NOLOAD) == nullptr) Fail(kUnmapped, "staying loaded");
}

// One case, in this (fresh) process; returns only by exiting.
[[noreturn]] void RunCase(const std::string& name, const char* lib) {
  const std::string path = "/dlclose-" + name + "-" + std::to_string(getpid());
  const int rounds = name == "rounds" ? kRounds : 1;
  for (int i = 0; i < rounds; i++) {
    Api a = Load(lib);
    hdfsFS fs = a.connect("default", 0);
    if (fs == nullptr) Fail(kConnect, "hdfsConnect");
    const std::string file = path + "." + std::to_string(i);
    if (name == "thread") {
      std::thread writer([&] { WriteFile(a, fs, file, true); });
      writer.join();
    } else {
      WriteFile(a, fs, file, name != "open");
    }
    Unload(a, fs);
  }
  exit(0);
}

// Runs argv to its end with its output dropped; its exit status, or -1.
int RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--case") == 0) RunCase(argv[2], argv[3]);
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY MINICLUSTER\n", argv[0]);
    return 2;
  }
  const char* lib = argv[1];
  const std::string minicluster = argv[2];
  vorn::fs::testutil::TempDir home("vorn-dlclose-");
  if (home.path().empty()) {
    perror("mkdtemp");
    return 2;
  }
  if (RunTool({minicluster, "start", "--home", home.path(), "--fileservers", "1"}) != 0) {
    fprintf(stderr, "dlcloseprobe: the mini cluster did not start\n");
    return 2;
  }
  setenv("VORN_HOME", home.path().c_str(), 1);
  int failed = 0;
  for (const char* name : {"closed", "open", "thread", "rounds"}) {
    // A fresh process: the library meets it as a plug-in host's.
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", argv[0], "--case", name, lib, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      fprintf(stderr, "dlcloseprobe: %s: could not run\n", name);
      failed++;
      continue;
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%s: %s\n", name, ok ? "ok" : Describe(status).c_str());
    if (!ok) failed++;
  }
  RunTool({minicluster, "stop", "--home", home.path()});
  if (failed != 0) fprintf(stderr, "dlcloseprobe: %d of 4 cases failed\n", failed);
  return failed == 0 ? 0 : 1;
}
