// The demo: starts a mini cluster (a CLDB and two file servers on
// 127.0.0.1), then walks the C API's main road as a user's program does,
// finding the cluster through its cluster list (VORN_HOME): connect, make
// a directory, write a file, read it back, list the directory, describe
// the file, rename it, delete it all and disconnect.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "testing/minicluster/minicluster.h"

namespace {

// Run starts the cluster and main stops it, so an early return in Run still gets a shutdown.
vorn::minicluster::MiniCluster g_Cluster;

// Returns ok unchanged so that a call can be tested and reported in one expression. The text comes
// from errno, so nothing that may change errno should run between the failing call and this one.
bool Check(const char* what, bool ok) {
  if (!ok) std::printf("  %s failed: %s\n", what, std::strerror(errno));
  return ok;
}

// A count short of the piece's size is taken as failure and not resumed. Run's 300002 bytes go out
// as 30 pieces of 10000 and a last one of 2; an empty text opens and closes the file without a
// write.
bool WriteFile(hdfsFS fs, const char* path, const std::string& text) {
  hdfsFile f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (!Check("open for writing", f != nullptr)) return false;
  // In pieces, as a program that produces its output bit by bit writes.
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min<size_t>(10000, text.size() - at);
    tSize wrote = hdfsWrite(fs, f, text.data() + at, static_cast<tSize>(n));
    if (!Check("write", wrote == static_cast<tSize>(n))) {
      hdfsCloseFile(fs, f);
      return false;
    }
    at += n;
  }
  // The file counts as written only once the close succeeds too.
  return Check("close", hdfsCloseFile(fs, f) == 0);
}

// Reads until hdfsRead returns 0, the end of the file, so a read that fills only part of buf is no
// error. After a failure *out may hold the part read so far.
bool ReadFile(hdfsFS fs, const char* path, std::string* out) {
  hdfsFile f = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (!Check("open for reading", f != nullptr)) return false;
  char buf[16384];
  out->clear();
  for (;;) {
    tSize n = hdfsRead(fs, f, buf, sizeof(buf));
    // Must come before the cast below, which would turn a negative result into a huge length.
    if (!Check("read", n >= 0)) {
      hdfsCloseFile(fs, f);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return Check("close", hdfsCloseFile(fs, f) == 0);
}

int Run() {
  std::printf("starting a mini cluster (CLDB and two file servers on 127.0.0.1)\n");
  if (g_Cluster.Start() != 0) {
    std::printf("  could not start: %s\n", g_Cluster.error().c_str());
    return 1;
  }
  std::printf("  CLDB on port %u, file servers on %u and %u; cluster list: %s\n", g_Cluster.port(0),
              g_Cluster.port(1), g_Cluster.port(2), g_Cluster.ClusterLine().c_str());
  // A program finds its clusters through VORN_HOME's cluster list.
  setenv("VORN_HOME", g_Cluster.home().c_str(), 1);

  hdfsFS fs = hdfsConnect("default", 0);
  if (!Check("hdfsConnect", fs != nullptr)) return 1;
  std::printf("hdfsConnect(\"default\") -> cluster \"%s\"\n", g_Cluster.cluster_name().c_str());

  if (!Check("hdfsCreateDirectory", hdfsCreateDirectory(fs, "/demo/docs") == 0)) return 1;
  std::printf("hdfsCreateDirectory /demo/docs (and /demo on the way)\n");

  std::string text;
  // Stops at the first whole line that reaches 300000 bytes. Each line is 34 bytes plus the digits
  // of i, so the last one has i = 7923 and the text ends at 300002 bytes.
  for (int i = 0; text.size() < 300000; i++)
    text += "line " + std::to_string(i) + ": hello from the vorn client\n";
  if (!WriteFile(fs, "/demo/docs/hello.txt", text)) return 1;
  std::printf("wrote %zu bytes to /demo/docs/hello.txt\n", text.size());

  std::string back;
  if (!ReadFile(fs, "/demo/docs/hello.txt", &back)) return 1;
  // A mismatch does not end the run here: the remaining steps still execute, and the last return
  // turns it into exit status 1.
  std::printf("read back %zu bytes: %s\n", back.size(), back == text ? "identical" : "DIFFERENT");

  int n = 0;
  hdfsFileInfo* list = hdfsListDirectory(fs, "/demo/docs", &n);
  if (!Check("hdfsListDirectory", list != nullptr)) return 1;
  std::printf("ls /demo/docs:");
  for (int i = 0; i < n; i++)
    std::printf(" %s (%lld bytes)", list[i].mName, static_cast<long long>(list[i].mSize));
  std::printf("\n");
  // Needs the entry count that the listing stored in n, and comes after the last use of the names
  // in list.
  hdfsFreeFileInfo(list, n);

  hdfsFileInfo* info = hdfsGetPathInfo(fs, "/demo/docs/hello.txt");
  if (!Check("hdfsGetPathInfo", info != nullptr)) return 1;
  std::printf("stat %s: %c, %lld bytes, blocks of %lld, mode %o, owner %s, group %s\n", info->mName,
              static_cast<char>(info->mKind), static_cast<long long>(info->mSize),
              static_cast<long long>(info->mBlockSize), static_cast<unsigned>(info->mPermissions),
              info->mOwner, info->mGroup);
  hdfsFreeFileInfo(info, 1);

  // hdfsExists returns 0 when the path is there. The || skips that check when the rename has
  // already failed, so only one failure is printed.
  if (!Check("hdfsRename",
             hdfsRename(fs, "/demo/docs/hello.txt", "/demo/docs/greeting.txt") == 0) ||
      !Check("hdfsExists", hdfsExists(fs, "/demo/docs/greeting.txt") == 0))
    return 1;
  std::printf("renamed to /demo/docs/greeting.txt\n");

  // The 1 asks for a recursive delete, needed because /demo still holds docs and the renamed file.
  if (!Check("hdfsDelete", hdfsDelete(fs, "/demo", 1) == 0)) return 1;
  std::printf("deleted /demo with everything below it: %s\n",
              hdfsExists(fs, "/demo") == 0 ? "STILL THERE" : "gone");
  if (!Check("hdfsDisconnect", hdfsDisconnect(fs) == 0)) return 1;
  std::printf("disconnected\n");
  return back == text ? 0 : 1;
}

}  // namespace

// Stops the cluster whether or not Run succeeded, but only if it is running, as Start may have
// failed. A failure of Run decides the exit status; the result of Stop counts only when Run
// returned 0.
int main() {
  int rc = Run();
  int stop = g_Cluster.running() ? g_Cluster.Stop() : 0;
  std::printf("mini cluster stopped%s\n", stop == 0 ? "" : " (not cleanly)");
  return rc != 0 ? rc : stop;
}
