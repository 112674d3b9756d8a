/* A long-lived user of a secure cluster, for the tests of its ticket: it
 * connects once, prints "connected", then makes one call for each line it
 * reads (a directory of a new name under /tickets) and prints "<rc>
 * <errno>" for it, until its input ends.
 */
#include <errno.h>
#include <hdfs.h>
#include <stdio.h>

int main(void) {
  hdfsFS fs;
  char line[64];
  char path[64];
  int n = 0;

  fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    printf("connect failed, errno %d\n", errno);
    return 1;
  }
  printf("connected\n");
  fflush(stdout);
  while (fgets(line, sizeof(line), stdin) != NULL) {
    int rc;
    int err;
    sprintf(path, "/tickets/call%d", n++);
    errno = 0;
    rc = hdfsCreateDirectory(fs, path);
    err = rc == 0 ? 0 : errno;
    printf("%d %d\n", rc, err);
    fflush(stdout);
  }
  return 0;
}
