// Loads the library after a SIGILL handler of the JVM's kind is installed
// (by a stand-in JVM library, or by the probe itself) and reports what the
// handler looks like afterwards. The JVM's handler must keep its
// SA_SIGINFO form; a handler of anyone else must be the same function; and
// nothing may replace the SIGILL handler while the library loads, not even
// for a moment (a JVM's periodic check of its handlers would catch that
// moment). The probe's own signal() and sigaction() stand in for the C
// library's (they are exported, so everything loaded later calls them) and
// count the calls that would change SIGILL's handler.
//
//   vorn_sigillprobe libVornClient.so libjvm_sigill_standin.so
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int g_SigillChanges = 0;
bool g_Counting = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) sighandler_t signal(int sig, sighandler_t handler) {
  using Fn = sighandler_t (*)(int, sighandler_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "signal"));
  if (g_Counting && sig == SIGILL) g_SigillChanges++;
  return real(sig, handler);
}

extern "C" __attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  using Fn = int (*)(int, const struct sigaction*, struct sigaction*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sigaction"));
  if (g_Counting && sig == SIGILL && act != nullptr) g_SigillChanges++;
  return real(sig, act, old);
}

namespace {

void OwnHandler(int, siginfo_t*, void*) {}

struct sigaction Current() {
  struct sigaction act;
  sigaction(SIGILL, nullptr, &act);
  return act;
}

// In a child: installs the handler (through the stand-in when given),
// loads the library and checks the handler. Returns the exit status.
int Probe(const char* lib, const char* standin) {
  pid_t pid = fork();
  if (pid == 0) {
    if (standin != nullptr) {
      if (dlopen(standin, RTLD_NOW | RTLD_GLOBAL) == nullptr) _exit(3);
    } else {
      struct sigaction act;
      memset(&act, 0, sizeof act);
      act.sa_sigaction = &OwnHandler;
      act.sa_flags = SA_SIGINFO;
      sigaction(SIGILL, &act, nullptr);
    }
    void* before = reinterpret_cast<void*>(Current().sa_sigaction);
    g_Counting = true;
    if (dlopen(lib, RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(4);
    g_Counting = false;
    if (g_SigillChanges != 0) _exit(7);
    struct sigaction after = Current();
    if (reinterpret_cast<void*>(after.sa_sigaction) != before) _exit(5);
    if (standin != nullptr && (after.sa_flags & SA_SIGINFO) == 0) _exit(6);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libVornClient.so libjvm_sigill_standin.so\n", argv[0]);
    return 2;
  }
  int jvm = Probe(argv[1], argv[2]);
  int own = Probe(argv[1], nullptr);
  // 7: the handler was swapped while the library loaded.
  printf("JVM handler: %s (%d)\n", jvm == 0 ? "left alone" : "touched", jvm);
  printf("other handler: %s (%d)\n", own == 0 ? "left alone" : "touched", own);
  return jvm == 0 && own == 0 ? 0 : 1;
}
