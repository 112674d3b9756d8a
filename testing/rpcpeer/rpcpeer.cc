// The peer process of the transport's two-process tests: serves the test
// program on 127.0.0.1, prints "PORT <n>" once it listens, and exits when
// its standard input closes.
//
//   vorn_rpcpeer [port]     (0 or none: the system chooses)
//   vorn_rpcpeer 0 client   starts the RPC layer as a client does instead
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

int main(int argc, char** argv) {
  using namespace vorn::fs;
  int port = argc > 1 ? atoi(argv[1]) : 0;
  static testing::TestProgram program;
  RpcProgram* programs[] = {&program};
  bool client = argc > 2 && strcmp(argv[2], "client") == 0;
  int p = client ? RpcInitLocal()
                 : RpcStartWithPrograms(static_cast<uint16_t>(port), nullptr, programs, 1);
  if (p <= 0) {
    printf("ERROR %d\n", p);
    fflush(stdout);
    return 1;
  }
  printf("PORT %d\n", p);
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  _exit(0);
}
