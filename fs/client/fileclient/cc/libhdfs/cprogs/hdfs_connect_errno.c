/* A program's first connect, in a process of its own: what errno says when
 * it fails. Arguments: the host, the port, and the errno expected ("0": the
 * connect succeeds). Exits 0 when the connect ends as expected; otherwise
 * prints what it got.
 */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  hdfsFS fs;
  int want;
  int got;

  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT ERRNO\n", argv[0]);
    return 2;
  }
  want = atoi(argv[3]);
  errno = 0;
  fs = hdfsConnect(argv[1], (tPort)atoi(argv[2]));
  got = errno;
  if (want == 0 && fs == NULL) {
    fprintf(stderr, "connect failed, errno %d\n", got);
    return 1;
  }
  if (want != 0 && (fs != NULL || got != want)) {
    fprintf(stderr, "connect gave %s, errno %d; expected NULL, errno %d\n",
            fs != NULL ? "a handle" : "NULL", got, want);
    return 1;
  }
  return EXIT_SUCCESS;
}
