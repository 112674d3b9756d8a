// Orders candidate servers and mirror volumes so that the nearest to this
// client come first.
//
// A topology path is a slash-separated byte string such as /zone/rack/host,
// from the widest grouping down to the node. It is valid when present, at
// least one byte long and starting with '/'. The distance between the
// client's path and a candidate's is the number of the client's components
// below the deepest grouping the two share; kUnknownDistance when either
// path is missing or invalid.
//
// Equally near candidates at the head of a list are put in random order so
// that load spreads over them. The randomness comes from the calling
// thread's ThreadRandom (baseutils/src/cc/thread_random.h), so tests fix it
// with SetRandomSourceForTest.
//
// Pure functions without state. They take no lock: the caller guards the
// client's path and the message it passes in.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TOPOLOGY_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TOPOLOGY_H_

#include <cstdint>

#include "fs/proto/cldb.pb.h"

namespace vorn {
namespace fs {

// Nothing is known about nearness.
constexpr int32_t kUnknownDistance = 1000;
// A mirror that lags too far behind the freshest to be chosen.
constexpr int32_t kStaleMirrorDistance = 1001;

// Distance from the client's path a (lenA bytes) to a candidate's path b
// (lenB bytes). Examples, client first: /r1/h1 and /r1/h1 give 0, /r1/h1 and
// /r1/h2 give 1, /r1/h1 and /r2/h3 give 2, /r1 and /r1/h1 give 0, /r1/h1 and
// /r1 give 1, /r1/h1 and /r1/h give 1. Either pointer may be null.
int32_t TopologyDistance(const char* a, int lenA, const char* b, int lenB);

// Sorts distances[0..n) ascending, moving indexes[] with them (not stable),
// then puts the indexes of the leading group of equal distances in random
// order, unless that group's distance is kUnknownDistance or more, in which
// case the order the sort left stays. Nothing when n < 2.
void SortByDistance(int n, int32_t* distances, int32_t* indexes);

// Reorders info->servers() nearest first for the client at path (len
// bytes); a server without a topology counts as unknown. The master and the
// other fields are left alone. Nothing when there are fewer than two
// servers.
void OrderServersByTopology(cldb::ContainerInfo* info, const char* path, int len);

// Reorders the parallel lists resp->mirror_container_infos() and
// resp->mirror_volume_properties() nearest first, and drops every mirror
// whose last mirror time is older than the freshest mirror's by more than
// VornClusterDefaults.mirror_max_lag_sec (a mirror without mirror
// information counts as time 0). The freshest mirror always stays, so the
// first entry afterwards is the mirror to use. Nothing when there are
// fewer than two mirrors. When the two lists differ in length the response
// is not one the CLDB sends: both lists are left untouched, so they never
// fall out of step.
void OrderMirrorsByTopology(cldb::ContainerRootLookupResponse* resp, const char* path, int len);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TOPOLOGY_H_
