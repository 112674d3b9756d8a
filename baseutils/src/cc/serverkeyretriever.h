// The asynchronous retrieval of server keys and server tickets from the
// CLDBs of a cluster (see serverkey.h for the synchronous form).
//
// A retrieval asks the CLDBs in order (procedure 190 for the cluster's
// server key, 192 for a ticket of a key type for a target cluster): an RPC
// error, or status 30 (not the master), moves on to the next CLDB; status
// 3 (becoming master) asks the same CLDB again 3 seconds later, without
// limit; status 0 stores what came and ends the retrieval; any other
// status ends it with that status. When every CLDB was tried the result is
// 30.
//
// The caller provides the work area and keeps it alive until its callback
// has run; the callback runs once, callback(arg, result), on the caller's
// dispatch queue (on the RPC thread for a caller without one). From the
// start on the work area belongs to the RPC thread.
#ifndef VORN_BASEUTILS_SERVERKEYRETRIEVER_H_
#define VORN_BASEUTILS_SERVERKEYRETRIEVER_H_

#include <optional>

#include "fs/proto/cldb.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcworkarea.h"

namespace vorn {
namespace fs {

class RpcBinding;

// callback(arg, result): 0 or an error code.
using ServerKeyDoneFn = DispatchFn;

struct ServerKeyRetrieverWA {
  ServerKeyRetrieverWA() = default;
  ServerKeyRetrieverWA(const ServerKeyRetrieverWA&) = delete;
  ServerKeyRetrieverWA& operator=(const ServerKeyRetrieverWA&) = delete;

  // Queues the work area's steps, its retry timer and its completion.
  DispatchItem item;
  // The call in flight, made for each send and gone when its reply came.
  std::optional<RpcWorkArea> rpcWA;
  // The messages of the form that runs, made when the retrieval starts.
  std::optional<cldb::GetServerKeyRequest> serverKeyReq;
  std::optional<cldb::GetServerKeyResponse> serverKeyResp;
  std::optional<cldb::GetServerTicketRequest> serverTicketReq;
  std::optional<cldb::GetServerTicketResponse> serverTicketResp;
  // A copy of the caller's array of CLDB bindings.
  RpcBinding** bindings = nullptr;
  int numOfBindings = 0;
  // The CLDB being asked.
  int index = 0;
  // Seconds before the same CLDB is asked again.
  int retryDelay = 0;
  // The cluster whose key is fetched, or the target cluster of a ticket.
  char* clusterName = nullptr;
  // The key type of the ticket asked for (ticket form).
  int keyType = 0;
  bool ticketForm = false;
  ServerKeyDoneFn callback = nullptr;
  void* arg = nullptr;
  // The identity asked for: the caller's UserTicketKey ticket's.
  CredentialsMsg credentials;
  int srcCpuQid = 0;
};

// Fetches the cluster's server key, as PopulateServerKeyAndTicket does,
// without waiting: early results (security off, a ServerKey ticket already
// there, no server ticket file, no UserTicketKey ticket, bad arguments) are
// given to the callback at once on the caller's thread.
void PopulateServerKeyAsync(RpcBinding* const* bindings, int numOfBindings, const char* clusterName,
                            ServerKeyDoneFn callback, void* arg, ServerKeyRetrieverWA* wa);

// Asks the local cluster's CLDBs for a ticket of key type keyType for the
// target cluster and stores it under that type and the target's name. 0 at
// once when the local cluster is not secure or such a ticket is stored;
// the error of the look-up of the local UserTicketKey ticket at once. The
// server ticket file is not read.
void PopulateServerTicketAsync(RpcBinding* const* bindings, int numOfBindings,
                               const char* localClusterName, const char* targetClusterName,
                               int keyType, ServerKeyDoneFn callback, void* arg,
                               ServerKeyRetrieverWA* wa);

// The expiry of every ticket this module makes: the largest signed 64-bit
// number divided by 10000, in seconds.
constexpr uint64_t kServerTicketExpiry = 922337203685477ull;
// The wait before a CLDB that is becoming master is asked again.
constexpr int kBecomingMasterRetrySeconds = 3;

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_SERVERKEYRETRIEVER_H_
