// One mini-cluster process: the CLDB or a file server, serving through the
// library's RPC server until it is told to stop.
//
// The launcher starts it with a pipe as standard input: the end of that
// pipe (the launcher closed it, or died) ends the process, as do SIGTERM,
// SIGINT and the control program's shutdown. When it serves, it writes
// "READY <port>\n" to the descriptor ready_fd.
//
// A secure process serves only callers that authenticate with a ticket of
// its cluster and talks encrypted; it calls other processes of the cluster
// with a ticket it makes itself with the server key.
#ifndef VORN_TESTING_MINICLUSTER_SERVER_H_
#define VORN_TESTING_MINICLUSTER_SERVER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace minicluster {

struct ServerArgs {
  std::string role;    // "cldb" or "fileserver"
  uint32_t index = 0;  // file servers: 1, 2, ...
  uint32_t ip = 0x7f000001;
  uint16_t port = 0;
  uint32_t cldb_ip = 0x7f000001;
  uint16_t cldb_port = 0;
  std::vector<std::string> volumes;  // file servers: the volumes they hold
  uint32_t owner_uid = 0;
  uint32_t owner_gid = 0;
  int ready_fd = -1;
  // File servers: the topology path registered with the CLDB (empty:
  // "/default-rack/fs<index>"). The CLDB: the topology it tells clients
  // (empty: its default).
  std::string topology;
  std::string client_topology;
  // File servers: the times this server was started before; its fids then
  // start past those of its earlier runs.
  uint32_t incarnation = 0;
  // File servers, for throughput runs (MiniClusterOptions): threads that
  // serve file data calls (0: the RPC thread), and whether file bytes are
  // kept.
  uint32_t data_threads = 0;
  bool keep_data = true;
  // Secure mode: the cluster whose security option the process sets, and
  // the key files it loads, by key type (1, the server key, is required).
  std::string secure_cluster;
  std::vector<std::pair<int, std::string>> keys;
};

// Parses "--role R --index N --ip A --port P --cldb A:P --volume V ...
// --owner U:G --ready-fd F [--topology T] [--client-topology T] [--data-threads N]
// [--keep-data 0|1] [--secure CLUSTER --key TYPE PATH ...]". Returns false
// with a message on bad input.
bool ParseServerArgs(int argc, char** argv, ServerArgs* out, std::string* error);

// The calls a server can hold at once (each held call keeps a worker).
constexpr int kBlockingWorkers = 16;

// Runs the process; returns its exit status (it normally ends the process
// itself).
int RunServer(const ServerArgs& args);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_SERVER_H_
