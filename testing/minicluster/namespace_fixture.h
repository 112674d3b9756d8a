// Namespace shapes made straight in a file server's state, for tests that
// need more of a tree than is worth building with client requests: chains
// of symbolic links, links into other volumes and clusters, directories of
// thousands of entries. The control program's MakeEntriesProc runs this.
//
// Entries are made as the super-user and owned by the owner of the
// directory they go into, so the test's own user may change them later.
#ifndef VORN_TESTING_MINICLUSTER_NAMESPACE_FIXTURE_H_
#define VORN_TESTING_MINICLUSTER_NAMESPACE_FIXTURE_H_

#include <cstdint>

#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/fileserver_state.h"

namespace vorn {
namespace minicluster {

// More entries than one item may ask for: a typo, not a fixture.
constexpr uint32_t kMaxEntryCount = 200000;

// Makes the entries of req in order, stopping at the first that fails.
// Sets reply->status (0, or the state's code with the failing entry in
// reply->message) and one fid per NamespaceEntry made. Returns reply->status.
int MakeEntries(FileServerState* st, const MakeEntriesRequest& req, MakeEntriesReply* reply);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_NAMESPACE_FIXTURE_H_
