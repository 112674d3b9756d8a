/* Another process's change of a file, as a test's own process cannot
 * make it: its caches would hear of it. Arguments: "write" or "append",
 * the path, and the number of bytes; "write" rewrites the file to that
 * many bytes of 'o', "append" adds that many bytes of 'a'. Exits 0 once
 * the file is closed with them.
 */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  hdfsFS fs;
  hdfsFile f;
  int append;
  long count;
  char* bytes;

  if (argc != 4 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "append") != 0)) {
    fprintf(stderr, "usage: %s write|append PATH COUNT\n", argv[0]);
    return 2;
  }
  append = strcmp(argv[1], "append") == 0;
  count = atol(argv[3]);
  if (count < 1 || count > (1L << 20)) {
    fprintf(stderr, "bad count\n");
    return 2;
  }
  bytes = malloc((size_t)count);
  if (bytes == NULL) return 1;
  memset(bytes, append ? 'a' : 'o', (size_t)count);
  fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    fprintf(stderr, "connect failed, errno %d\n", errno);
    return 1;
  }
  f = hdfsOpenFile(fs, argv[2], append ? O_WRONLY | O_APPEND : O_WRONLY, 0, 0, 0);
  if (f == NULL) {
    fprintf(stderr, "open of %s failed, errno %d\n", argv[2], errno);
    return 1;
  }
  if (hdfsWrite(fs, f, bytes, (tSize)count) != (tSize)count) {
    fprintf(stderr, "write failed, errno %d\n", errno);
    return 1;
  }
  if (hdfsCloseFile(fs, f) != 0) {
    fprintf(stderr, "close failed, errno %d\n", errno);
    return 1;
  }
  free(bytes);
  return EXIT_SUCCESS;
}
