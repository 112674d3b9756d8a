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
  // that does not open is reported on standard error and reads as empty.
  explicit ClusterConfReader(const char* path = nullptr, HostResolver resolve = nullptr);
  ~ClusterConfReader();
  ClusterConfReader(const ClusterConfReader&) = delete;
  ClusterConfReader& operator=(const ClusterConfReader&) = delete;

  // The next cluster line, valid until the next call; null at the end.
  const ClusterLine* NextCluster();
  // The name of the first cluster line (rewinds first); null when none.
  // Valid until the next read.
  const char* GetDefaultCluster();

 private:
  FILE* file_ = nullptr;
  HostResolver resolve_;
  ClusterLine current_;
};

// The default cluster's name through the reader, in the form the security
// layer's default-cluster seam takes: 0; 2 without a cluster; 28 when the
// name does not fit len bytes with its NUL. Host names are not looked up
// (a CLDB named by host counts whether or not it resolves).
int ReadDefaultClusterName(char* buf, int len);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERCONFREADER_H_
