/* A C program of the library's users: connects through the public header
 * alone and checks what a caller can see. Run with VORN_HOME naming a
 * cluster list; arguments: the CLDB port of the default cluster and the
 * CLDB port of another cluster of the list, both on 127.0.0.1.
 * Exits 0 when every check holds; otherwise prints the first that failed.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <hdfs.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CHECK(cond)                                                                        \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "check failed at line %d: %s (errno %d)\n", __LINE__, #cond, errno); \
      return 1;                                                                            \
    }                                                                                      \
  } while (0)

int main(int argc, char** argv) {
  tPort defaultPort;
  tPort otherPort;
  hdfsFS fs;
  hdfsFS other;
  struct hdfsBuilder* b;
  struct passwd* pw;
  char dir[4096];
  char small[4];
  char want[4200];

  if (argc != 3) {
    fprintf(stderr, "usage: %s DEFAULT_PORT OTHER_PORT\n", argv[0]);
    return 2;
  }
  defaultPort = (tPort)atoi(argv[1]);
  otherPort = (tPort)atoi(argv[2]);
  pw = getpwuid(geteuid());
  CHECK(pw != NULL);

  /* Tuning before the start. */
  CHECK(hdfsSetThreads(3) == 0);
  CHECK(hdfsSetThreads(4) == 3);
  errno = 0;
  CHECK(hdfsSetThreads(0) == -1 && errno == EINVAL);

  /* "default" in any case, whatever the port; one handle per cluster. */
  fs = hdfsConnect("default", 9999);
  CHECK(fs != NULL);
  CHECK(hdfsConnect("DEFAULT", 0) == fs);
  CHECK(hdfsConnectNewInstance("default", 0) == fs);
  CHECK(hdfsConnect("127.0.0.1", defaultPort) == fs);

  other = hdfsConnect("127.0.0.1", otherPort);
  CHECK(other != NULL);
  CHECK(other != fs);
  CHECK(hdfsConnectNewInstance("127.0.0.1", otherPort) == other);

  /* The builder; its configuration entries change nothing. */
  b = hdfsNewBuilder();
  CHECK(b != NULL);
  CHECK(hdfsBuilderConnect(b) == NULL); /* no name node */
  hdfsBuilderSetNameNode(b, "127.0.0.1");
  hdfsBuilderSetNameNodePort(b, otherPort);
  CHECK(hdfsBuilderConfSetStr(b, "dfs.replication", "2") == 0);
  CHECK(hdfsBuilderConfSetStr(b, "fs.vorn.threads", "64") == 0);
  hdfsBuilderSetForceNewInstance(b);
  hdfsBuilderSetKerbTicketCachePath(b, "/nonexistent");
  CHECK(hdfsBuilderConnect(b) == other);
  CHECK(hdfsBuilderConnect(b) == other); /* still usable */
  hdfsBuilderSetNameNode(b, "default");
  hdfsBuilderSetUserName(b, pw->pw_name);
  CHECK(hdfsBuilderConnect(b) == fs);
  hdfsBuilderSetUserName(b, "vorn-no-such-user");
  errno = 0;
  CHECK(hdfsBuilderConnect(b) == NULL && errno == EPERM);
  hdfsFreeBuilder(b);

  /* Users: none, empty or the process's own; another is refused. */
  CHECK(hdfsConnectAsUser("default", 0, NULL) == fs);
  CHECK(hdfsConnectAsUser("default", 0, "") == fs);
  CHECK(hdfsConnectAsUser("default", 0, pw->pw_name) == fs);
  CHECK(hdfsConnectAsUserNewInstance("127.0.0.1", otherPort, pw->pw_name) == other);
  errno = 0;
  CHECK(hdfsConnectAsUser("default", 0, "vorn-no-such-user") == NULL && errno == EPERM);
  errno = 0;
  CHECK(hdfsConnectAsUserNewInstance("default", 0, "vorn-no-such-user") == NULL && errno == EPERM);
  CHECK(hdfsConnect(NULL, 0) == NULL);

  /* The working directory, always NUL-terminated. */
  snprintf(want, sizeof(want), "/user/%s", pw->pw_name);
  CHECK(hdfsGetWorkingDirectory(fs, dir, sizeof(dir)) == dir);
  CHECK(strcmp(dir, want) == 0);
  errno = 0;
  CHECK(hdfsGetWorkingDirectory(fs, small, sizeof(small)) == NULL && errno == ERANGE);
  CHECK(hdfsSetWorkingDirectory(other, "/tmp/$USERNAME") == 0);
  snprintf(want, sizeof(want), "/tmp/%s", pw->pw_name);
  CHECK(hdfsGetWorkingDirectory(fs, dir, sizeof(dir)) == dir); /* process-wide */
  CHECK(strcmp(dir, want) == 0);
  errno = 0;
  CHECK(hdfsSetWorkingDirectory(NULL, "/x") == -1 && errno == EINVAL);

  /* Disconnect frees nothing: the handle keeps working. */
  CHECK(hdfsDisconnect(fs) == 0);
  errno = 0;
  CHECK(hdfsDisconnect(NULL) == -1 && errno == EINVAL);
  CHECK(hdfsConnect("default", 0) == fs);

  /* The cluster's root is there; copies are refused. */
  CHECK(hdfsExists(fs, "/") == 0);
  errno = 0;
  CHECK(hdfsCopy(fs, "/", other, "/") == -1 && errno == EOPNOTSUPP);

  printf("ok\n");
  return 0;
}
