// Server keys and server tickets of a secure cluster: fetched from the
// cluster's CLDBs, or set up from the server ticket file of the
// installation ("$VORN_HOME/conf/vornserverticket", VORN_HOME defaulting to
// "/opt/vorn").
//
// A process needs a ticket of key type ServerKey for a secure cluster
// before it can call the cluster's servers. PopulateServerKeyAndTicket gets
// one: it reads the caller's identity from the UserTicketKey ticket of the
// server ticket file, asks the CLDBs one after the other for the cluster's
// server key (CLDB procedure 190), installs it and makes the ticket. The
// asynchronous forms, and the retrieval of a ticket for another cluster
// (procedure 192), are in serverkeyretriever.h.
//
// Results are 0 or errno-style codes. Threads: any thread but the RPC
// thread (the synchronous retrieval waits for it); the file operations take
// g_SecurityMutex themselves.
#ifndef VORN_BASEUTILS_SERVERKEY_H_
#define VORN_BASEUTILS_SERVERKEY_H_

namespace vorn {
namespace fs {

class RpcBinding;

// The path of the server ticket file into buf ("%s/%s" of the install
// directory and "conf/vornserverticket"). 0; 28 when it and its NUL do not
// fit `len` bytes (callers pass at least 256).
int GetServerTicketFilePath(char* buf, int len);

// Makes the server ticket file the process's ticket file: marks the user's
// default ticket file as read (it never is afterwards, even when this load
// fails) and loads the file, its entries replacing stored ones. The load's
// result: 0, 2 for a missing file, or a parse error of the file.
int UseServerTicketFile();
// Loads the server ticket file, keeping entries already stored for the same
// key type and cluster. The load's result.
int LoadServerTicketFile();

// Sets the process up as a holder of the server ticket file at `path`: uses
// it as UseServerTicketFile does, takes the UserTicketKey ticket of the
// default cluster (the first cluster of the cluster list file; the ticket of
// no cluster when there is none), installs its user key as the
// ServerTicketFileKey key and stores a ServerTicketFileKey ticket for its
// identity made with that key. 0; -1 when the file cannot be loaded or
// holds no usable entry (with a message on standard error).
int SetupServerTicketFile(const char* path);
// SetupServerTicketFile of the installation's server ticket file.
int SetupDefaultServerTicketFile();

// 0 when a ticket of the key type is stored for the cluster; else the
// store's code (2 when there is none).
int HasServerTicket(const char* clusterName, int keyType);

// Obtains the cluster's server key and a ServerKey ticket from its CLDBs
// (bindings[0 .. numOfBindings - 1], tried in order; the bindings stay the
// caller's). Returns at once with 0 when the cluster is not secure or a
// ServerKey ticket is already stored. Otherwise 0, or: the load error of
// the server ticket file; 2 without a UserTicketKey ticket for the
// cluster; 1 when a CLDB refused the caller's uid; another status a CLDB
// answered; 30 when every CLDB failed or said it is not the master; 22 for
// no bindings or a null cluster name; 35 on the RPC thread itself. Waits,
// without limit, while a CLDB answers that it is becoming master (asking it
// again every 3 seconds).
int PopulateServerKeyAndTicket(RpcBinding* const* bindings, int numOfBindings,
                               const char* clusterName);

// The name of the default cluster (the first cluster line of the cluster
// list file "$VORN_HOME/conf/vorn-clusters.conf") into buf. 0; 2 when the
// file is missing or names no cluster; the errno when it is there but
// cannot be opened or read; 28 when the name does not fit.
// The cluster list reader of the C API replaces the reading through
// SetDefaultClusterReader.
int GetDefaultClusterName(char* buf, int len);
using DefaultClusterReader = int (*)(char* buf, int len);
void SetDefaultClusterReader(DefaultClusterReader reader);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_SERVERKEY_H_
