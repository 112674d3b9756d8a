/* A C program of the library's users, as the README's "Using it" builds it:
 * connects to the default cluster of the cluster list under $VORN_HOME,
 * writes a file, reads it back, describes it and removes it again.
 *   vorn_hello [PATH]        (default /vorn_hello.txt)
 * Exits 0 when the file read back holds what was written.
 */
#include <errno.h>
#include <fcntl.h>
#include <hdfs.h>
#include <stdio.h>
#include <string.h>

static int Fail(const char* what) {
  fprintf(stderr, "vorn_hello: %s failed: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/vorn_hello.txt";
  const char text[] = "hello from a C program of libVornClient\n";
  char back[sizeof(text)];
  tSize got = 0;
  hdfsFS fs;
  hdfsFile f;
  hdfsFileInfo* info;

  fs = hdfsConnect("default", 0);
  if (fs == NULL) return Fail("hdfsConnect");

  f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (f == NULL) return Fail("hdfsOpenFile for writing");
  if (hdfsWrite(fs, f, text, (tSize)strlen(text)) != (tSize)strlen(text)) return Fail("hdfsWrite");
  if (hdfsCloseFile(fs, f) != 0) return Fail("hdfsCloseFile");

  f = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (f == NULL) return Fail("hdfsOpenFile for reading");
  while (got < (tSize)sizeof(back)) {
    tSize n = hdfsRead(fs, f, back + got, (tSize)sizeof(back) - got);
    if (n < 0) return Fail("hdfsRead");
    if (n == 0) break;
    got += n;
  }
  if (hdfsCloseFile(fs, f) != 0) return Fail("hdfsCloseFile");
  if (got != (tSize)strlen(text) || memcmp(back, text, strlen(text)) != 0) {
    fprintf(stderr, "vorn_hello: read back %d bytes that differ from the %d written\n", (int)got,
            (int)strlen(text));
    return 1;
  }

  info = hdfsGetPathInfo(fs, path);
  if (info == NULL) return Fail("hdfsGetPathInfo");
  printf("%s: %lld bytes, owner %s, mode %o; read back as written\n", info->mName,
         (long long)info->mSize, info->mOwner, (unsigned)info->mPermissions);
  hdfsFreeFileInfo(info, 1);

  if (hdfsDelete(fs, path, 0) != 0) return Fail("hdfsDelete");
  if (hdfsDisconnect(fs) != 0) return Fail("hdfsDisconnect");
  return 0;
}
