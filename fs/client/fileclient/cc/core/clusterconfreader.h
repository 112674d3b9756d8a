// ClusterConfReader: a sequential reader of the cluster list file for the
// security layer, which needs the default cluster (the file's first
// cluster line). Unlike the registry it treats only a "#" in the first
// column as a comment. One use by one thread: construct, read, destroy.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERCONFREADER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERCONFREADER_H_

#include <cstdio>
#include <string>

#include "fs/client/fileclient/cc/core/clusterline.h"

namespace vorn {
namespace fs {

class ClusterConfReader {
 public:
  // Opens path, or the installation's cluster list file when null; a file
  // that does not open is reported on standard error and reads as empty
  // (error() tells whether it was there).
  explicit ClusterConfReader(const char* path = nullptr, HostResolver resolve = nullptr);
  ~ClusterConfReader();
  ClusterConfReader(const ClusterConfReader&) = delete;
  ClusterConfReader& operator=(const ClusterConfReader&) = delete;

  // The next cluster line, valid until the next call; null at the end, or
  // when memory ran out (error() ENOMEM).
  const ClusterLine* NextCluster();
  // The name of the first cluster line (rewinds first); null when none.
  // Valid until the next read.
  const char* GetDefaultCluster();
  // 0, or the errno of why a file that is there could not be opened or
  // read, or of an option that could not be stored (ENOMEM): what was
  // read then may lack lines. A missing file is no error.
  int error() const { return error_; }

 private:
  FILE* file_ = nullptr;
  int error_ = 0;
  HostResolver resolve_;
  ClusterLine current_;
};

// The default cluster's name through the reader, in the form the security
// layer's default-cluster seam takes: 0; 2 without a cluster; 28 when the
// name does not fit len bytes with its NUL. Host names are not looked up
// (a CLDB named by host counts whether or not it resolves). A file that is
// there but cannot be read gives the errno of why, and one with a line
// before the first cluster that could not be taken for memory ENOMEM.
int ReadDefaultClusterName(char* buf, int len);

// Reads the whole installation cluster list, so that every line's options
// are in the security layer's table, host names not looked up, and sets
// *defaultName to its first cluster's name ("" when none). 0, also for a
// missing file (nothing configured), or ClusterConfReader::error() (ENOMEM
// also for memory that ran out outside the reader).
int ReadClusterListOptions(std::string* defaultName);

// ReadClusterListOptions, then the options count as parsed (the defaults
// when there is no list); the security layer's loader of the options. 0 or
// the list's error, which leaves them unparsed.
int LoadClusterListOptions();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERCONFREADER_H_
