// MiniCluster: starts a CLDB and file servers as processes on 127.0.0.1 and
// stops them again. The fixture of end-to-end tests and the cluster of the
// demo; not part of the library.
//
// Start writes the cluster list file "conf/vorn-clusters.conf" under the
// cluster's VORN_HOME (a new temporary directory unless one is given):
//   <cluster name> 127.0.0.1:<CLDB port>
// so that a client pointed at that home finds the cluster, and
// "minicluster.servers", one "<server> 127.0.0.1:<port>" line per server
// (0 the CLDB, then the file servers). Each process logs to
// <home>/logs/<role><index>.log.
//
// The processes end with their launcher: each reads a pipe from it as
// standard input and exits when the pipe closes, whatever ended the
// launcher. Not thread-safe: one thread starts, uses and stops a cluster.
//
// Secure mode (MiniClusterOptions::secure): every process of the cluster
// serves only callers that authenticate with a ticket of the cluster
// (program 4001) and talks encrypted; the CLDB hands out the server key
// (190) and issues tickets (192). The launcher makes the cluster's keys and
// writes under <home>/conf/:
//   vorn-clusters.conf   "<name> secure=true 127.0.0.1:<CLDB port>"
//   vornticket           the calling user's ticket-and-key file: a ticket of
//                        key type ServerKey for the cluster (point
//                        VORN_TICKETFILE_LOCATION at it)
//   vornserverticket     the server ticket file: the user's UserTicketKey
//                        ticket and a ticket made with its key, from which
//                        a process fetches the server key
//   serverkey, userticketkey, serverticketfilekey
//                        the key files of key types 1, 0 and 2, which the
//                        servers load
//   keyfilekey           the key-file key with which all of these are
//                        encrypted, made only when VORN_KEYFILE_KEY_FILE is
//                        unset; the launcher then sets that variable in its
//                        own environment (the servers inherit it) until
//                        Stop. A set variable names the key to use instead.
// Secrets are files of mode 0600 in a home of mode 0700; nothing prints them.
#ifndef VORN_TESTING_MINICLUSTER_MINICLUSTER_H_
#define VORN_TESTING_MINICLUSTER_MINICLUSTER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/minicluster/call_router.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/rpc_client.h"

namespace vorn {
namespace fs {
class RpcBinding;
}  // namespace fs

namespace minicluster {

// The local file server's fixed endpoint (see fixed_endpoint).
constexpr uint16_t kFixedEndpointPort = 5660;

struct MiniClusterOptions {
  int fileservers = 2;
  // VORN_HOME of the cluster; empty: a new directory under $TMPDIR (or
  // /tmp), removed again by Stop.
  std::string home;
  std::string cluster_name = "minicluster";
  // The server program; empty: the one built beside this fixture.
  std::string server_binary;
  // Owner of the volumes' root directories; defaults to this process's
  // effective user and group.
  int64_t owner_uid = -1;
  int64_t owner_gid = -1;
  // How long Start waits for every process to serve.
  int start_timeout_ms = 20000;
  // The cluster runs secure (see above).
  bool secure = false;
  // Secure mode: this process loads the user ticket file it wrote (its
  // tickets replace stored ones of the cluster; the user's default ticket
  // file is not read afterwards), so that its bindings, the control
  // calls included, authenticate. Off: it holds no ticket of the cluster
  // until it gets one itself.
  bool load_ticket = true;
  // File server i listens on 127.0.0.(i+1) instead of 127.0.0.1 (the
  // whole 127.0.0.0/8 is local on Linux), so that each has its own host.
  bool own_addresses = false;
  // File server 1 listens on 127.0.0.1:kFixedEndpointPort, the local file
  // server's fixed endpoint, and also holds container 1 (the volume
  // kLocalVolumeName), for clients bound to that endpoint without a CLDB.
  // Start fails with EADDRINUSE when something else holds the port.
  bool fixed_endpoint = false;
  // Topology paths of file servers 1, 2, ... (missing or empty: the
  // default "/default-rack/fs<i>"), and the one the CLDB tells clients
  // (empty: "/default-rack/client").
  std::vector<std::string> topologies;
  std::string client_topology;
  // For throughput runs, so that the file servers are not what a benchmark
  // measures; tests keep the defaults. data_threads > 0: file data calls
  // are served on that many threads of each file server (they may finish
  // in any order). keep_data false: file servers drop written bytes and
  // read back FillPattern's (data_pattern.h) at the same file offsets.
  int data_threads = 0;
  bool keep_data = true;
};

class MiniCluster {
 public:
  MiniCluster();
  MiniCluster(const MiniCluster&) = delete;
  MiniCluster& operator=(const MiniCluster&) = delete;
  // Stops the cluster if it still runs.
  ~MiniCluster();

  // Starts the CLDB, then the file servers (server 1 holds the cluster's
  // root volume, server i > 1 the volume "vol<i>"), and waits until all
  // serve. Returns 0, or an errno-style code with the cause in error();
  // nothing is left running on failure.
  int Start(const MiniClusterOptions& options = MiniClusterOptions());
  // Stops every process (SIGTERM, then SIGKILL after a bounded wait) and
  // reaps it. Returns 0 when every process ended by itself.
  int Stop();
  bool running() const { return !procs_.empty(); }

  const std::string& home() const { return home_; }
  const std::string& cluster_name() const { return options_.cluster_name; }
  bool secure() const { return options_.secure; }
  // Secure mode: the files of the cluster (empty otherwise).
  std::string ticket_file() const;         // <home>/conf/vornticket
  std::string server_ticket_file() const;  // <home>/conf/vornserverticket
  std::string server_key_file() const;     // <home>/conf/serverkey
  // Secure mode: writes path as a ticket-and-key file holding a new ticket
  // of the cluster for this process's user, valid until `expiry` (seconds
  // since the epoch), as a user's ticket of a shorter life or a renewed one
  // would be. The file is written aside and renamed into place, so that a
  // reader sees the old file or the new one whole. 0 or an error.
  int WriteUserTicket(const std::string& path, uint64_t expiry) const;
  // The key-file key's file: VORN_KEYFILE_KEY_FILE as Start found or set it.
  const std::string& keyfile_key_file() const { return keyfile_key_file_; }
  const std::string& error() const { return error_; }
  int fileservers() const { return static_cast<int>(procs_.size()) - 1; }
  // Server 0 is the CLDB, 1.. the file servers.
  uint16_t port(int server) const { return procs_[server].port; }
  // Its address, host byte order.
  uint32_t ip(int server) const;
  pid_t pid(int server) const { return procs_[server].pid; }
  // The "vorn-clusters.conf" line of the cluster.
  std::string ClusterLine() const;

  // The RPC binding of a server (this process's RPC layer starts on first
  // use), and its control program. On a secure cluster the binding belongs
  // to the cluster and authenticates with this process's ticket of it.
  fs::RpcBinding* Binding(int server);
  ControlClient Control(int server) const;
  // Shorthands of the control program. Return 0 or an error.
  int AddFault(int server, uint32_t program, uint32_t procedure, FaultAction action,
               int32_t status = 0, uint32_t times = 1);
  int AddFault(int server, const FaultSpec& desc);
  int ClearFaults(int server);
  // Calls a kHold fault holds at the server now (negative: an error); with
  // release, they and every later one go on until the faults are cleared.
  int HeldCalls(int server, bool release = false);
  // Lets the calls held now go on; a later call a fault holds waits again.
  // The held count before, or a negative error.
  int ReleaseHeldCalls(int server);
  int SetOption(int server, const std::string& name, int64_t value);
  // The CLDB's connect answers list another CLDB of the cluster (ip in
  // host byte order) after itself, from now on.
  int AddCldbPeer(uint32_t ip, uint16_t port);
  int ClearCldbPeers();
  // Lists servers (indices, master first) as holding container cid at the
  // CLDB; has_master false leaves the container without a master. A file
  // server asked about a container it does not hold answers 19.
  int SetContainerServers(uint32_t cid, const std::vector<uint32_t>& servers,
                          bool has_master = true);
  // Secure mode: the CLDB's server-key replies carry the user blacklist
  // entry (uid, time in ms since 1970) from now on.
  int AddCldbBlacklistEntry(uint32_t uid, uint64_t time_ms);
  // Makes namespace entries in a file server's volume (namespace_fixture.h);
  // reply may be null. Returns 0, the failing entry's status, or an error.
  int MakeEntries(int server, const MakeEntriesRequest& req, MakeEntriesReply* reply = nullptr);
  // Lists another running cluster after this one in this cluster's list
  // file, so that one client home knows both (this one stays the default).
  // EEXIST when a cluster of that name is listed already.
  int ListCluster(const MiniCluster& other);

  // Whole-process faults. Kill ends a server at once: its port refuses
  // connections from then on. Pause and Resume stop and continue it (the
  // kernel still accepts connections; nothing answers); Pause returns once
  // the process is stopped. Restart starts a
  // killed server again on its old port, with fresh state: a file server
  // makes its volumes anew, empty, and registers again; the fids it hands
  // out are never those of its earlier runs. Return 0 or an errno-style
  // code.
  int Kill(int server);
  int Pause(int server);
  int Resume(int server);
  int Restart(int server);

 private:
  int StartOnce(const MiniClusterOptions& options);
  // Whether this process already has a binding to a server's port that
  // the system picked.
  bool PickedPortIsBound() const;

  struct Proc {
    pid_t pid = 0;
    uint16_t port = 0;
    int stdin_fd = -1;  // our end of the child's standard input
    int ready_fd = -1;  // our end of the child's ready pipe
    uint32_t starts = 0;  // times started before (its incarnation)
    std::string name;
  };

  int Spawn(const std::string& name, const std::vector<std::string>& args, Proc* p);
  std::vector<std::string> ServerArgsFor(int server, uint16_t port) const;
  int WaitReady(Proc* p, int64_t deadline_ms);
  int Fail(int code, const std::string& why);
  int WriteSecurityFiles();
  std::string Conf(const char* name) const;
  const std::string& BindingCluster() const;

  MiniClusterOptions options_;
  std::string home_;
  bool own_home_ = false;
  std::string error_;
  std::vector<Proc> procs_;
  std::string keyfile_key_file_;
  bool set_keyfile_env_ = false;  // Start set VORN_KEYFILE_KEY_FILE
  std::string no_cluster_;
};

// The server program built beside the fixture.
std::string DefaultServerBinary();

// Appends a cluster's line ("<name> ... <CLDB address>") to the cluster
// list file under home. 0, EEXIST when a cluster of that name is listed
// already, EINVAL for an empty line, or EIO.
int AppendClusterLine(const std::string& home, const std::string& line);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_MINICLUSTER_H_
