/* A program that writes to files and ends without closing them, as
 * programs written for the published interface may: its exit flushes the
 * bytes. Arguments: the path, the text, and optionally a count: then
 * COUNT files PATH.0 to PATH.<COUNT-1> get the text. Exits 0 when the
 * opens and writes succeed; what the files hold then is for the caller to
 * see.
 */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  hdfsFS fs;
  hdfsFile f;
  tSize n;
  int count = 1;
  int i;
  char path[4096];

  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s PATH TEXT [COUNT]\n", argv[0]);
    return 2;
  }
  if (argc == 4) count = atoi(argv[3]);
  if (count < 1 || count > 1000 || strlen(argv[1]) > sizeof path - 8) {
    fprintf(stderr, "bad count or path\n");
    return 2;
  }
  fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    fprintf(stderr, "connect failed, errno %d\n", errno);
    return 1;
  }
  for (i = 0; i < count; i++) {
    if (argc == 4) {
      sprintf(path, "%s.%d", argv[1], i);
    } else {
      strcpy(path, argv[1]);
    }
    f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
    if (f == NULL) {
      fprintf(stderr, "open of %s failed, errno %d\n", path, errno);
      return 1;
    }
    n = hdfsWrite(fs, f, argv[2], (tSize)strlen(argv[2]));
    if (n != (tSize)strlen(argv[2])) {
      fprintf(stderr, "write returned %d, errno %d\n", (int)n, errno);
      return 1;
    }
  }
  return EXIT_SUCCESS;
}
