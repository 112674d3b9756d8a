/* A program that writes to files and ends without closing them, as
 * programs written for the published interface may: its exit flushes the
 * bytes. Arguments: the path, the text, and optionally a count: then
 * COUNT files PATH.0 to PATH.<COUNT-1> get the text; then optionally
 * BYTES: each file (of 1 MiB chunks, so that the bytes are one buffer)
 * gets that many bytes in one write, the text and after it
 * bytes that do not compress: (x >> 16) & 0xff of x = x * 1103515245 +
 * 12345 (32 bits) from x = 1;
 * then optionally RPCSECS, given to hdfsSetRpcTimeout after the connect.
 * With EXIT_UNCLOSED_LATE set in the environment, a handler registered
 * with atexit before the connect (so that it runs after the library's
 * exit flush) writes that text to the last file and closes it, as a static
 * destructor might; it exits 3 when either fails, and gives up after 60 s.
 * Exits 0 when the opens and writes succeed; what the files hold then is
 * for the caller to see.
 */
#define _POSIX_C_SOURCE 200809L

#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static hdfsFS g_fs;
static hdfsFile g_last;

static void WriteLate(void) {
  const char* late = getenv("EXIT_UNCLOSED_LATE");
  /* A call that never returns ends the program by the alarm's signal. */
  alarm(60);
  if (hdfsWrite(g_fs, g_last, late, (tSize)strlen(late)) != (tSize)strlen(late)) {
    fprintf(stderr, "late write failed, errno %d\n", errno);
    _exit(3);
  }
  if (hdfsCloseFile(g_fs, g_last) != 0) {
    fprintf(stderr, "late close failed, errno %d\n", errno);
    _exit(3);
  }
}

int main(int argc, char** argv) {
  hdfsFS fs;
  hdfsFile f;
  tSize n;
  int count = 1;
  long bytes = 0;
  long at;
  size_t textLen;
  char* data;
  int i;
  char path[4096];

  if (argc < 3 || argc > 6) {
    fprintf(stderr, "usage: %s PATH TEXT [COUNT [BYTES [RPCSECS]]]\n", argv[0]);
    return 2;
  }
  if (argc >= 4) count = atoi(argv[3]);
  if (argc >= 5) bytes = atol(argv[4]);
  textLen = strlen(argv[2]);
  if (bytes <= 0) bytes = (long)textLen;
  if (count < 1 || count > 1000 || strlen(argv[1]) > sizeof path - 8 || textLen == 0 ||
      bytes > 16 * 1024 * 1024) {
    fprintf(stderr, "bad count, size or path\n");
    return 2;
  }
  data = malloc((size_t)bytes);
  if (data == NULL) return 1;
  {
    unsigned int x = 1;
    for (at = 0; at < bytes; at++) {
      x = x * 1103515245u + 12345u;
      data[at] = at < (long)textLen ? argv[2][at] : (char)((x >> 16) & 0xff);
    }
  }
  if (getenv("EXIT_UNCLOSED_LATE") != NULL && atexit(&WriteLate) != 0) return 1;
  fs = hdfsConnect("default", 0);
  if (fs == NULL) {
    fprintf(stderr, "connect failed, errno %d\n", errno);
    return 1;
  }
  if (argc == 6 && hdfsSetRpcTimeout(atoi(argv[5])) != 0) {
    fprintf(stderr, "hdfsSetRpcTimeout failed, errno %d\n", errno);
    return 1;
  }
  for (i = 0; i < count; i++) {
    if (argc >= 4) {
      sprintf(path, "%s.%d", argv[1], i);
    } else {
      strcpy(path, argv[1]);
    }
    f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, argc >= 5 ? 1048576 : 0);
    if (f == NULL) {
      fprintf(stderr, "open of %s failed, errno %d\n", path, errno);
      return 1;
    }
    n = hdfsWrite(fs, f, data, (tSize)bytes);
    if (n != (tSize)bytes) {
      fprintf(stderr, "write returned %d, errno %d\n", (int)n, errno);
      return 1;
    }
    g_fs = fs;
    g_last = f;
  }
  free(data);
  return EXIT_SUCCESS;
}
