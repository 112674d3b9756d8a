/* A program that writes to a file and ends without closing it, as programs
 * written for the published interface may: its exit flushes the bytes.
 * Arguments: the path and the text. Exits 0 when the open and the write
 * succeed; what the file holds then is for the caller to see.
 */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  hdfsFS fs;
  hdfsFile f;
  tSize n;

  if (argc != 3) {
    fprintf(stderr, "usage: %s PATH TEXT\n", argv[0]);
    return 2;
  }
  fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    fprintf(stderr, "connect failed, errno %d\n", errno);
    return 1;
  }
  f = hdfsOpenFile(fs, argv[1], O_WRONLY, 0, 0, 0);
  if (f == NULL) {
    fprintf(stderr, "open failed, errno %d\n", errno);
    return 1;
  }
  n = hdfsWrite(fs, f, argv[2], (tSize)strlen(argv[2]));
  if (n != (tSize)strlen(argv[2])) {
    fprintf(stderr, "write returned %d, errno %d\n", (int)n, errno);
    return 1;
  }
  return EXIT_SUCCESS;
}
