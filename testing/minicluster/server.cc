/*
 * Runs one mini cluster process, a CLDB or a file server according to its role argument.
 * ParseServerArgs checks the command line, then RunServer sets up security, builds the state and
 * services, registers them with the router and starts the RPC host. Only then is the real port
 * known, so the CLDB service gets its address afterwards, and a file server creates its volumes
 * and registers them with the CLDB. The READY line comes last, once all of that has succeeded. The
 * main thread then waits for a signal or for the shutdown flag, while a watcher thread ends the
 * process when standard input closes.
 */
#include "testing/minicluster/server.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkeyretriever.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/ipv4.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/cldb_service.h"
#include "testing/minicluster/cldb_state.h"
#include "testing/minicluster/control_service.h"
#include "testing/minicluster/fileserver_service.h"
#include "testing/minicluster/fileserver_state.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/minicluster/rpc_host.h"
#include "testing/minicluster/table_service.h"
#include "testing/minicluster/table_state.h"

namespace vorn {
namespace minicluster {

namespace {

// Set by the shutdown callback given to the control service and polled by the loop at the end of
// RunServer; atomic because the two may be on different threads.
std::atomic<bool> g_shutdown{false};

// Takes the whole string or nothing: "" and "12x" fail, and 4294967296 fails the range check.
// errno is cleared first because strtoul reports overflow through it. *out is written only on
// success.
bool ParseU32(const char* s, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v > 0xffffffffUL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseAddr(const std::string& s, uint32_t* ip, uint16_t* port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  uint32_t p = 0;
  if (!fs::ParseIpv4(s.substr(0, colon), ip) || !ParseU32(s.c_str() + colon + 1, &p) || p == 0 ||
      p > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(p);
  return true;
}

// Standard input is the launcher's pipe: its end ends the process.
void* WatchStdin(void*) {
  char buf[256];
  for (;;) {
    ssize_t n = read(0, buf, sizeof(buf));
    // Bytes that do arrive are dropped; end of file or an error other than EINTR ends the process
    // at once. _exit runs no static destructors, so the other threads never see the services torn
    // down.
    if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
  }
  return nullptr;
}

// The caller decides is_root: only the start-up loop in RunServer can set it, by comparing the
// name with kRootVolumeName.
VolumeReg ToReg(const VolumeSpec& v, bool is_root) {
  VolumeReg r;
  r.set_name(v.name);
  r.set_id(v.id);
  r.set_root_cid(v.root_cid);
  for (uint32_t c : v.data_cids) r.add_data_cids(c);
  r.set_is_root(is_root);
  return r;
}

}  // namespace

// argv starts at the first option, not at the program name. A value that fails its condition falls
// through the chain to the last else, so "--port 70000" is reported as a bad argument just like an
// unknown option. Repeating an option overwrites the earlier value, except --volume and --key,
// which add up. On failure *out may be partly filled.
bool ParseServerArgs(int argc, char** argv, ServerArgs* out, std::string* error) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      *error = "missing value after " + a;
      return false;
    }
    std::string v = argv[++i];
    uint32_t n = 0;
    if (a == "--role") {
      out->role = v;
    } else if (a == "--index" && ParseU32(v.c_str(), &n)) {
      out->index = n;
    } else if (a == "--ip" && fs::ParseIpv4(v, &out->ip)) {
    } else if (a == "--port" && ParseU32(v.c_str(), &n) && n <= 65535) {
      out->port = static_cast<uint16_t>(n);
    } else if (a == "--cldb" && ParseAddr(v, &out->cldb_ip, &out->cldb_port)) {
    } else if (a == "--volume" && !v.empty()) {
      out->volumes.push_back(v);
    } else if (a == "--owner") {
      size_t c = v.find(':');
      if (c == std::string::npos || !ParseU32(v.substr(0, c).c_str(), &out->owner_uid) ||
          !ParseU32(v.c_str() + c + 1, &out->owner_gid)) {
        *error = "bad --owner " + v;
        return false;
      }
    } else if (a == "--incarnation" && ParseU32(v.c_str(), &n)) {
      out->incarnation = n;
    } else if (a == "--data-threads" && ParseU32(v.c_str(), &n) && n <= 64) {
      out->data_threads = n;
    } else if (a == "--keep-data" && (v == "0" || v == "1")) {
      out->keep_data = v == "1";
    } else if (a == "--topology" && !v.empty()) {
      out->topology = v;
    } else if (a == "--client-topology" && !v.empty()) {
      out->client_topology = v;
    } else if (a == "--ready-fd" && ParseU32(v.c_str(), &n)) {
      out->ready_fd = static_cast<int>(n);
    } else if (a == "--secure" && !v.empty()) {
      out->secure_cluster = v;
    } else if (a == "--key" && ParseU32(v.c_str(), &n) &&
               n < static_cast<uint32_t>(fs::kNumKeyTypes) && i + 1 < argc) {
      // This option takes two values: in "--key 1 PATH", v is "1" and the path is consumed here.
      // The i + 1 < argc test in the condition keeps this read inside argv.
      out->keys.emplace_back(static_cast<int>(n), argv[++i]);
    } else {
      *error = "bad argument " + a + " " + v;
      return false;
    }
  }
  // Checks that involve the final values wait until all options are read, so the order of options
  // on the command line does not matter.
  if (out->role != "cldb" && out->role != "fileserver") {
    *error = "--role must be cldb or fileserver";
    return false;
  }
  if (!fs::IsLoopbackIpv4(out->ip)) {
    *error = "--ip must be a loopback address";
    return false;
  }
  // ParseAddr never accepts port 0, so a zero cldb_port here means that no --cldb was given.
  if (out->role == "fileserver" && (out->index == 0 || out->cldb_port == 0)) {
    *error = "a file server needs --index and --cldb";
    return false;
  }
  // SetUpSecurity makes the process's own ticket with the server key, so a secure start without
  // that key is refused here.
  bool server_key = false;
  for (const auto& k : out->keys) server_key = server_key || k.first == fs::kServerKeyType;
  if (!out->secure_cluster.empty() && !server_key) {
    *error = "--secure needs the server key (--key 1 PATH)";
    return false;
  }
  return true;
}

namespace {

// Makes the process secure for its cluster: the cluster's option, the
// keys, and a ticket of its own for its calls to the other processes.
// Returns 0, or an error with a message on standard error.
int SetUpSecurity(const ServerArgs& args, CldbSecurity* cldb) {
  fs::Security* sec = fs::Security::GetInstance();
  const char* cluster = args.secure_cluster.c_str();
  int rc = sec->SetClusterOption(cluster, "secure", "true");
  if (rc != 0) return rc;
  sec->SetParsingDone();
  cldb->cluster = args.secure_cluster;
  cldb->admin_uid = geteuid();
  for (const auto& k : args.keys) {
    // The key is read back after loading so that the CLDB service can be handed its own set by
    // type. A file server fills this set too, but RunServer passes it on only for the CLDB.
    rc = sec->LoadKeyFile(k.first, k.second.c_str());
    fs::Key key;
    if (rc == 0) rc = sec->GetKey(k.first, &key);
    if (rc != 0) {
      std::fprintf(stderr, "minicluster: cannot load the key file %s (type %d): %d\n",
                   k.second.c_str(), k.first, rc);
      return rc;
    }
    cldb->keys[k.first] = key;
  }
  uint32_t gid = getegid();
  fs::TicketAndKey own;
  // Must come after the loop above, since the ticket is made with the server key loaded there. It
  // carries the effective uid and a single gid, and is then installed under the cluster's name.
  rc = sec->GenerateTicketAndKey(fs::kServerKeyType, nullptr, 0, geteuid(), &gid, 1,
                                 fs::kServerTicketExpiry, 0, false, &own);
  if (rc == 0) rc = sec->SetTicketAndKey(fs::kServerKeyType, cluster, own);
  if (rc != 0) std::fprintf(stderr, "minicluster: cannot make the process's ticket: %d\n", rc);
  return rc;
}

}  // namespace

// Returns 1 when start-up fails. A successful start never returns: the process ends through _exit.
int RunServer(const ServerArgs& args) {
  // Signals are taken by this thread alone: every thread made from here on
  // inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Started before anything that can take long, so that the launcher's end also stops a process
  // still trying to register. Detached, as nobody joins it.
  port::Thread watcher;
  port::ThreadAttr attr;
  port::ThreadAttrInit(&attr);
  port::ThreadAttrSetDetachState(&attr, port::kThreadDetached);
  port::ThreadCreate(&watcher, &attr, &WatchStdin, nullptr);

  // These are static because RPC and worker threads keep using them, and RpcHost needs its router
  // to outlive the process.
  static CallRouter router;
  static CldbState cldb_state;
  static FileServerState fs_state;
  fs_state.SetIncarnation(args.incarnation);
  fs_state.set_keep_data(args.keep_data);
  static std::unique_ptr<CldbService> cldb_service;
  static std::unique_ptr<RpcCldbLink> link;
  static std::unique_ptr<FileServerService> fs_service;
  static TableState table_state;
  static std::unique_ptr<TableService> table_service;
  static std::unique_ptr<ControlService> control;
  static RpcHost host(&router);
  const bool is_cldb = args.role == "cldb";

  ControlTargets t;
  t.role = args.role;
  t.index = args.index;
  t.router = &router;
  t.shutdown = [] { g_shutdown.store(true); };
  // Each program listed here also needs a router.Register call, and both must be done before
  // host.Start, which takes the list once.
  std::vector<uint32_t> programs{kControlProgram};
  CldbSecurity security;
  // Keys and ticket must be in place before the host starts with secure bindings and before the
  // first call to the CLDB.
  if (!args.secure_cluster.empty() && SetUpSecurity(args, &security) != 0) return 1;
  if (is_cldb) {
    cldb_service = std::make_unique<CldbService>(&cldb_state, args.ip, args.port);
    if (!args.secure_cluster.empty()) cldb_service->EnableSecurity(security);
    if (!args.client_topology.empty())
      cldb_service->options()->client_topology = args.client_topology;
    router.Register(fs::Cldb, cldb_service.get());
    t.cldb_state = &cldb_state;
    t.cldb_service = cldb_service.get();
    programs.push_back(fs::Cldb);
  } else {
    link = std::make_unique<RpcCldbLink>(args.cldb_ip, args.cldb_port, args.secure_cluster);
    ServerIdentity id;
    id.index = args.index;
    id.ip = args.ip;
    id.topology =
        args.topology.empty() ? "/default-rack/fs" + std::to_string(args.index) : args.topology;
    fs_service = std::make_unique<FileServerService>(&fs_state, link.get(), id);
    router.Register(fs::FileServer, fs_service.get());
    t.fs_state = &fs_state;
    t.fs_service = fs_service.get();
    // Runs later, on request of the control service. args is held by reference, which works
    // because RunServer does not return while serving. The ordinal continues after the existing
    // volumes: with two from the command line (0 and 1), the next gets 2.
    t.create_volume = [&args](const std::string& name, VolumeReg* out) {
      uint32_t ordinal = static_cast<uint32_t>(fs_state.Volumes().size());
      VolumeSpec v = LayoutVolume(args.index, ordinal, name, args.owner_uid, args.owner_gid);
      v.wire_encrypt = !args.secure_cluster.empty();
      int rc = fs_state.CreateVolume(v);
      if (rc != kOk) return rc;
      RegisterRequest reg;
      // Read at call time, because the port is filled in only after host.Start.
      const ServerIdentity self = fs_service->identity();
      reg.set_index(self.index);
      reg.set_ip(self.ip);
      reg.set_port(self.port);
      reg.set_topology(self.topology);
      *reg.add_volumes() = ToReg(v, false);
      rc = link->Register(reg);
      if (rc == kOk) *out = ToReg(v, false);
      return rc;
    };
    programs.push_back(fs::FileServer);
    // The tables whose objects this server holds are served here too.
    table_service = std::make_unique<TableService>(&fs_state, &table_state);
    router.Register(kTableProgram, table_service.get());
    t.table_service = table_service.get();
    programs.push_back(kTableProgram);
  }
  // Built last, when t holds the pointers for this role.
  control = std::make_unique<ControlService>(t);
  router.Register(kControlProgram, control.get());

  host.set_data_workers(static_cast<int>(args.data_threads));
  if (args.data_threads > 0) {
    // Throughput runs: the blocks of every call come from the heap and go
    // back to it, rather than being mapped and unmapped (and faulted in)
    // call after call.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  }
  // Calls that may block (held by a fault) each take a worker: enough for
  // a test to hold as many calls at once as a client sends together.
  int port = host.Start(args.ip, args.port, programs, kBlockingWorkers, args.secure_cluster);
  if (port <= 0) {
    std::fprintf(stderr, "minicluster %s: RPC start failed: %d\n", args.role.c_str(), port);
    return 1;
  }
  if (is_cldb) {
    cldb_service->set_address(args.ip, static_cast<uint16_t>(port));
  } else {
    // args.port may be 0, so the identity is updated with the port really bound before it goes
    // into the registration.
    ServerIdentity id = fs_service->identity();
    id.port = static_cast<uint16_t>(port);
    fs_service->set_identity(id);
    RegisterRequest reg;
    reg.set_index(id.index);
    reg.set_ip(id.ip);
    reg.set_port(id.port);
    reg.set_topology(id.topology);
    for (size_t k = 0; k < args.volumes.size(); ++k) {
      VolumeSpec v = LayoutVolume(args.index, static_cast<uint32_t>(k), args.volumes[k],
                                  args.owner_uid, args.owner_gid);
      // A secure cluster's files travel encrypted unless a client says not.
      v.wire_encrypt = !args.secure_cluster.empty();
      // Volumes are created before the registration is sent, so the CLDB never learns of one that
      // this server does not hold yet.
      if (fs_state.CreateVolume(v) != kOk) {
        std::fprintf(stderr, "minicluster fileserver %u: bad volume %s\n", args.index,
                     v.name.c_str());
        return 1;
      }
      *reg.add_volumes() = ToReg(v, v.name == kRootVolumeName);
    }
    // The CLDB was started first; it may still be coming up.
    int rc = -1;
    // Up to 50 tries with 100 ms after each failure: about 5 seconds of waiting, plus the time of
    // the calls. Any error is retried, not just a failed connection.
    for (int tries = 0; tries < 50 && rc != kOk; ++tries) {
      rc = link->Register(reg);
      if (rc != kOk) port::SleepMicros(100 * 1000);
    }
    if (rc != kOk) {
      std::fprintf(stderr, "minicluster fileserver %u: registration failed: %d\n", args.index, rc);
      return 1;
    }
  }
  if (args.ready_fd >= 0) {
    char line[32];
    // Port 7222 gives "READY 7222" and a newline, 11 bytes. A short or failed write counts as a
    // failed start.
    int n = std::snprintf(line, sizeof(line), "READY %d\n", port);
    if (write(args.ready_fd, line, static_cast<size_t>(n)) != n) return 1;
    close(args.ready_fd);
  }
  for (;;) {
    // The signals are blocked, so they stay pending until taken here. The 50 ms timeout makes the
    // loop look at g_shutdown regularly, as setting that flag does not wake the wait.
    struct timespec tick = {0, 50 * 1000 * 1000};
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig > 0) break;
    if (g_shutdown.load()) {
      // Give the shutdown's own reply time to leave.
      port::SleepMicros(100 * 1000);
      break;
    }
  }
  // _exit flushes no stdio buffers and skips the destructors of the statics above, which other
  // threads may still be using.
  std::fflush(stderr);
  _exit(0);
}

}  // namespace minicluster
}  // namespace vorn
