// The main road of a client, as raw requests through the RPC layer against
// a running mini cluster: find the root volume, make a directory and a
// file, write the file in pieces of several blocks, read it back. Payloads
// are encrypted as a client encrypts them: when the binding is secure and
// the file's attributes mark its data for wire encryption; encrypted read
// replies are decrypted with the key they carry.
//
// For tests and the shell's "client" command. Blocks the calling thread
// (never the RPC thread); any thread.
#ifndef VORN_TESTING_MINICLUSTER_MAIN_ROAD_H_
#define VORN_TESTING_MINICLUSTER_MAIN_ROAD_H_

#include <cstddef>
#include <string>

namespace vorn {
namespace fs {
class RpcBinding;
}  // namespace fs

namespace minicluster {

struct MainRoadReport {
  int writes = 0;            // write requests sent
  int encrypted_writes = 0;  // ... with an encrypted payload
  int reads = 0;             // read replies received
  int encrypted_reads = 0;   // ... with an encrypted payload
  std::string step;          // the step that failed; empty on success
};

struct MainRoadSpec {
  std::string dir;  // made in the root directory of the root volume
  std::string file = "data";
  std::string data;      // at most 65536 bytes: the file's primary fid
  size_t piece = 20000;  // bytes per write and per read request
  // The file is made with chunk size 0, so that its primary fid holds every
  // byte: data up to 4 MiB, pieces of any size.
  bool unchunked = false;
};

// Runs the main road with the CLDB binding cldb. fileserver is the binding
// of the file server that holds the root volume; null: the address the
// CLDB names, bound for `cluster` (empty: no cluster, see BindingTo). Every
// request carries this process's effective uid and gid. Returns 0; the RPC
// error or the reply's status of the first step that failed (report->step
// names it); 5 when data came back different, 22 for a bad description.
int RunMainRoad(fs::RpcBinding* cldb, fs::RpcBinding* fileserver, const std::string& cluster,
                const MainRoadSpec& desc, MainRoadReport* report);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_MAIN_ROAD_H_
