// Stands in for the JVM's library (the file is named lib<something with
// "jvm">): installs a SIGILL handler with SA_SIGINFO, as the JVM does.
#include <signal.h>

#include <cstring>

namespace {

void Handler(int, siginfo_t*, void*) {}

__attribute__((constructor)) void Install() {
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_sigaction = &Handler;
  act.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&act.sa_mask);
  sigaction(SIGILL, &act, nullptr);
}

}  // namespace
