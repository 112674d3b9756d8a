/* A program written against the published interface alone: it includes
 * nothing but hdfs.h and the two C headers below, and takes the open
 * flags, errno and its codes from hdfs.h as such programs do. Run with
 * VORN_HOME naming a cluster list; argument: a directory of the default
 * cluster to work in (made when missing). Exits 0 when every check holds;
 * otherwise prints the first that failed.
 */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>

#define CHECK(cond)                                                                        \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "check failed at line %d: %s (errno %d)\n", __LINE__, #cond, errno); \
      return 1;                                                                            \
    }                                                                                      \
  } while (0)

int main(int argc, char** argv) {
  hdfsFS fs;
  hdfsFile f;
  char path[512];
  char missing[512];
  char small[2];
  char got[8];
  const char data[] = "public";
  const tSize len = (tSize)(sizeof(data) - 1);

  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  CHECK(EINTERNAL == 255);
  CHECK(O_RDONLY != O_WRONLY);
  sprintf(path, "%s/f", argv[1]);
  sprintf(missing, "%s/missing", argv[1]);

  fs = hdfsConnect("default", 0);
  CHECK(fs != NULL);

  f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  CHECK(f != NULL);
  CHECK(hdfsWrite(fs, f, data, len) == len);
  CHECK(hdfsCloseFile(fs, f) == 0);

  f = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  CHECK(f != NULL);
  CHECK(hdfsRead(fs, f, got, (tSize)sizeof(got)) == len);
  CHECK(got[0] == 'p' && got[len - 1] == 'c');
  CHECK(hdfsCloseFile(fs, f) == 0);

  /* Failures speak through errno and the codes of errno.h. */
  errno = 0;
  CHECK(hdfsOpenFile(fs, missing, O_RDONLY, 0, 0, 0) == NULL && errno == ENOENT);
  errno = 0;
  CHECK(hdfsOpenFile(fs, path, O_WRONLY | O_CREAT | O_EXCL, 0, 0, 0) == NULL &&
        errno == EOPNOTSUPP);
  errno = 0;
  CHECK(hdfsGetWorkingDirectory(fs, small, sizeof(small)) == NULL && errno == ERANGE);
  errno = 0;
  CHECK(hdfsSetThreads(0) == -1 && errno == EINVAL);

  CHECK(hdfsDelete(fs, argv[1], 1) == 0);
  printf("ok\n");
  return EXIT_SUCCESS;
}
