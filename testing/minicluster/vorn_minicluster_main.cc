// vorn_minicluster: the mini cluster from the shell.
//
//   vorn_minicluster start [--home DIR] [--fileservers N] [--name NAME] [--secure]
//       starts a CLDB and N file servers (default 2) in the background,
//       writes DIR/conf/vorn-clusters.conf and prints VORN_HOME and the
//       CLDB's address. Without --home a new temporary directory is used
//       (and removed again by stop). --secure runs the cluster secure and
//       also prints VORN_TICKETFILE_LOCATION and VORN_KEYFILE_KEY_FILE, the
//       user's ticket file and the key-file key a client needs.
//   vorn_minicluster stop [--home DIR]      (or VORN_HOME, default /opt/vorn)
//       stops the cluster started with that home and waits until it ended.
//   vorn_minicluster run [--home DIR] [--fileservers N] [--name NAME]
//       as start, in the foreground, until standard input closes or a
//       SIGTERM or SIGINT arrives. --fixed-endpoint (start and run): file
//       server 1 listens on 127.0.0.1:5660 and holds container 1.
//       --data-threads N and --discard-data (start and run), for
//       throughput runs: file data calls served on N threads, written
//       bytes dropped and a fixed pattern read back.
//   vorn_minicluster ctl [--home DIR] SERVER COMMAND ...
//       drives server SERVER (0 the CLDB, 1.. the file servers) of a running
//       cluster through its control program:
//         fault PROGRAM PROCEDURE ACTION [STATUS [TIMES]]
//         clear
//         held [release]          (the calls a hold fault holds now, as
//                                 "held N"; with release, they and every
//                                 later one go on until the next clear)
//         log PROGRAM PROCEDURE   (the logged calls, one "call SEQ PROGRAM
//                                 PROCEDURE status STATUS" line each;
//                                 procedure 0: every procedure)
//         option NAME VALUE
//         blacklist UID TIME_MS   (the CLDB of a secure cluster: an entry
//                                 its server-key replies carry)
//         entry file|dir PATH [COUNT]
//         entry symlink PATH TARGET [COUNT]
//         entry vollink PATH VOLUME [VTYPE]
//                                 (a file server: namespace entries in its
//                                 first volume, PATH below the volume's
//                                 root; COUNT entries PATH0, PATH1, ...)
//         tablesplit CID.CINUM.UNIQ KEY   (a file server: splits the table's
//                                 tablet that holds KEY at KEY)
//         tabledump CID.CINUM.UNIQ        (its tablets and every stored cell)
//         tablefill CID.CINUM.UNIQ FAMILIES PREFIX COUNT VERSIONS [numbers]
//                                 (rows PREFIX%05d for 0 to COUNT-1; in each
//                                 family of the comma list the columns "a"
//                                 and "b" with VERSIONS versions at 1000,
//                                 2000, ...; values "KEY/FAMILY/COLUMN/TS",
//                                 or with "numbers" three numbers each)
//         kvput CID.CINUM.UNIQ KEYTYPE COUNT [BYTES]   (a file server: keys
//                                 0 to COUNT-1 into the key-value store, as
//                                 numbers for key types 1 and 2, else as
//                                 "key%05d"; values "value-<i>", or BYTES
//                                 bytes each when given)
//       ACTION is a number of FaultAction (call_router.h) or its name:
//       status reject drop noreply close closeafter delay corruptcrc partial
//       repeatcookie rowstatus count schemachanged badlength encrypt badblocks; rowstatus takes a
//       comma-separated list of row statuses in the place of STATUS.
//   vorn_minicluster pause|resume [--home DIR] SERVER
//       stops (SIGSTOP) or continues server SERVER (1.. the file servers)
//       of a cluster begun with start: a paused server still accepts
//       connections but answers nothing. pause returns once it is stopped.
//   vorn_minicluster addcluster [--home DIR] OTHER_HOME
//       lists the cluster of OTHER_HOME's cluster list file (its first
//       line) after those of DIR's, so that clients of DIR know both.
//   vorn_minicluster client [--home DIR] [--dir NAME]
//       a client of the cluster: finds the root volume, makes directory
//       NAME (default client-<pid>) and a file in it, writes and reads it
//       back; prints "OK ..." with the counts of (encrypted) writes and
//       reads, or "FAILED <step> <code>", and exits with 0 or 1.
// ctl and client are clients of the cluster of DIR's cluster list file. On
// a secure cluster they use the ticket file VORN_TICKETFILE_LOCATION names
// and the key-file key VORN_KEYFILE_KEY_FILE names, each, when unset, the
// one the launcher wrote under DIR/conf.
//   vorn_minicluster server ...
//       one process of the cluster (the launcher starts these).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/clusteroptions.h"
#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "fs/common/port/time.h"
#include "fs/common/settings.h"
#include "fs/proto/ipv4.h"
#include "testing/minicluster/main_road.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/minicluster/server.h"

using vorn::minicluster::MiniCluster;
using vorn::minicluster::MiniClusterOptions;

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: vorn_minicluster start|run [--home DIR] [--fileservers N] [--name NAME] [--secure]\n"
      "           [--fixed-endpoint] [--data-threads N] [--discard-data]\n"
      "       vorn_minicluster stop [--home DIR]\n"
      "       vorn_minicluster ctl [--home DIR] SERVER fault PROGRAM PROCEDURE ACTION [STATUS "
      "[TIMES]]\n"
      "       vorn_minicluster ctl [--home DIR] SERVER clear | held [release] | option NAME VALUE |\n"
      "           blacklist UID TIME_MS\n"
      "       vorn_minicluster ctl [--home DIR] SERVER entry KIND PATH [TARGET] [COUNT|VTYPE]\n"
      "       vorn_minicluster pause|resume [--home DIR] SERVER\n"
      "       vorn_minicluster addcluster [--home DIR] OTHER_HOME\n"
      "       vorn_minicluster ctl [--home DIR] SERVER tablesplit TABLE_FID KEY | tabledump "
      "TABLE_FID\n"
      "       vorn_minicluster ctl [--home DIR] SERVER tablefill TABLE_FID FAMILIES PREFIX COUNT "
      "VERSIONS [numbers]\n"
      "       vorn_minicluster ctl [--home DIR] SERVER log PROGRAM PROCEDURE | kvput FID KEYTYPE "
      "COUNT [BYTES]\n"
      "       vorn_minicluster client [--home DIR] [--dir NAME]\n");
  return 2;
}

bool ParseLauncherArgs(int argc, char** argv, MiniClusterOptions* o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--secure") {
      o->secure = true;
      continue;
    }
    if (a == "--fixed-endpoint") {
      o->fixed_endpoint = true;
      continue;
    }
    if (a == "--discard-data") {
      o->keep_data = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--home") {
      o->home = v;
    } else if (a == "--fileservers") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < 1 || n > 16) return false;
      o->fileservers = static_cast<int>(n);
    } else if (a == "--data-threads") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < 0 || n > 64) return false;
      o->data_threads = static_cast<int>(n);
    } else if (a == "--name") {
      if (v.empty() || v.find_first_of(" \t\n") != std::string::npos) return false;
      o->cluster_name = v;
    } else {
      return false;
    }
  }
  return true;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

std::string PidFile(const std::string& home) { return home + "/minicluster.pid"; }
// "INDEX PID" lines of the cluster's server processes, for pause and resume.
std::string ServerPidFile(const std::string& home) { return home + "/minicluster.pids"; }

// The state letter of process pid ("pid (comm) state ..."; the name may
// hold blanks and parentheses), or 0 when it is gone.
char ProcState(int pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char line[512];
  char state = 0;
  if (std::fgets(line, sizeof(line), f) != nullptr) {
    const char* close = std::strrchr(line, ')');
    if (close != nullptr && close[1] == ' ') state = close[2];
  }
  std::fclose(f);
  return state;
}

// Whether process pid has ended: gone, or a zombie that nobody reaped yet
// (the supervisor's parent is whatever adopted it).
bool Ended(int pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  const char state = ProcState(pid);
  return state == 0 || state == 'Z';
}

// The launcher pid a home's pid file records while that launcher still
// runs; 0 when there is none (no file, or a launcher that has ended).
int RunningLauncher(const std::string& home) {
  FILE* pf = std::fopen(PidFile(home).c_str(), "r");
  if (pf == nullptr) return 0;
  int pid = 0;
  const bool got = std::fscanf(pf, "%d", &pid) == 1 && pid > 1;
  std::fclose(pf);
  return got && !Ended(pid) ? pid : 0;
}

// A second cluster on a home would take over its pid and cluster list
// files, leaving the first one's processes running where stop cannot find
// them. False, with a message, while the recorded cluster runs.
bool HomeIsFree(const std::string& home) {
  if (home.empty()) return true;  // a new temporary home
  const int pid = RunningLauncher(home);
  if (pid == 0) return true;
  std::fprintf(stderr,
               "vorn_minicluster: a cluster already runs with home %s (launcher pid %d); "
               "stop it first\n",
               home.c_str(), pid);
  return false;
}

void PrintStarted(FILE* out, const MiniCluster& mc, int64_t ms) {
  std::fprintf(out, "VORN_HOME=%s\n", mc.home().c_str());
  std::fprintf(out, "CLDB=127.0.0.1:%u\n", mc.port(0));
  for (int i = 1; i <= mc.fileservers(); ++i)
    std::fprintf(out, "FILESERVER%d=127.0.0.1:%u\n", i, mc.port(i));
  if (mc.secure()) {
    std::fprintf(out, "VORN_TICKETFILE_LOCATION=%s\n", mc.ticket_file().c_str());
    std::fprintf(out, "VORN_KEYFILE_KEY_FILE=%s\n", mc.keyfile_key_file().c_str());
  }
  std::fprintf(out, "started in %lld ms\n", static_cast<long long>(ms));
  std::fflush(out);
}

void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
  sigprocmask(SIG_BLOCK, set, nullptr);
}

int Run(int argc, char** argv) {
  MiniClusterOptions o;
  if (!ParseLauncherArgs(argc, argv, &o)) return Usage();
  if (!HomeIsFree(o.home)) return 1;
  o.server_binary = SelfPath();
  sigset_t stop;
  BlockStopSignals(&stop);
  int64_t t0 = vorn::port::NowMs();
  MiniCluster mc;
  int rc = mc.Start(o);
  if (rc != 0) {
    std::fprintf(stderr, "vorn_minicluster: %s (%s)\n", mc.error().c_str(), std::strerror(rc));
    return 1;
  }
  PrintStarted(stdout, mc, vorn::port::NowMs() - t0);
  for (;;) {
    struct timespec tick = {0, 50 * 1000 * 1000};
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[256];
      if (read(0, buf, sizeof(buf)) <= 0) break;
    }
  }
  return mc.Stop() == 0 ? 0 : 1;
}

int Start(int argc, char** argv) {
  MiniClusterOptions o;
  if (!ParseLauncherArgs(argc, argv, &o)) return Usage();
  if (!HomeIsFree(o.home)) return 1;
  o.server_binary = SelfPath();
  int64_t t0 = vorn::port::NowMs();
  int report[2];
  // Close-on-exec: the servers must not hold it, or its end never comes.
  if (pipe2(report, O_CLOEXEC) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // The supervisor: it owns the cluster's processes until stop.
    close(report[0]);
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    sigset_t stop;
    BlockStopSignals(&stop);
    MiniCluster mc;
    int rc = mc.Start(o);
    FILE* out = fdopen(report[1], "w");
    if (rc != 0) {
      std::fprintf(out, "ERROR %s (%s)\n", mc.error().c_str(), std::strerror(rc));
      std::fclose(out);
      _exit(1);
    }
    FILE* pf = std::fopen(PidFile(mc.home()).c_str(), "w");
    if (pf != nullptr) {
      std::fprintf(pf, "%d\n", static_cast<int>(getpid()));
      std::fclose(pf);
    }
    FILE* sf = std::fopen(ServerPidFile(mc.home()).c_str(), "w");
    if (sf != nullptr) {
      for (int i = 0; i <= mc.fileservers(); ++i)
        std::fprintf(sf, "%d %d\n", i, static_cast<int>(mc.pid(i)));
      std::fclose(sf);
    }
    PrintStarted(out, mc, vorn::port::NowMs() - t0);
    std::fclose(out);
    std::string log = mc.home() + "/logs/launcher.log";
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (logfd >= 0) {
      dup2(logfd, 1);
      dup2(logfd, 2);
    }
    int sig = 0;
    sigwait(&stop, &sig);
    std::string pidfile = PidFile(mc.home());
    unlink(ServerPidFile(mc.home()).c_str());
    rc = mc.Stop();
    unlink(pidfile.c_str());
    _exit(rc == 0 ? 0 : 1);
  }
  close(report[1]);
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = read(report[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  if (text.compare(0, 10, "VORN_HOME=") != 0) {
    std::fprintf(stderr, "vorn_minicluster: %s\n",
                 text.empty() ? "the launcher failed" : text.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

bool ParseNum(const char* s, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "cid.cinum.uniq".
bool ParseFid(const char* s, vorn::fs::FidMsg* fid) {
  unsigned c = 0, i = 0, u = 0;
  char tail = 0;
  if (std::sscanf(s, "%u.%u.%u%c", &c, &i, &u, &tail) != 3) return false;
  fid->set_cid(c);
  fid->set_cinum(i);
  fid->set_uniq(u);
  return true;
}

// Bytes as text: printable ASCII as it is, the rest (and the backslash) as
// \xNN.
std::string Printable(const std::string& b) {
  std::string s;
  for (unsigned char ch : b) {
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      s.push_back(static_cast<char>(ch));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", ch);
      s += hex;
    }
  }
  return s;
}

// One line per tablet ("tablet FID [start,end)"), then per stored version
// ("row KEY FAMILY:QUALIFIER TIMESTAMP TYPE VALUE").
void PrintTableDump(const vorn::minicluster::TableDumpReply& r) {
  std::printf("schema_version %llu\n", static_cast<unsigned long long>(r.schema_version()));
  for (const auto& t : r.tablets()) {
    std::printf("tablet %u.%u.%u [%s,%s)\n", t.tablet_fid().cid(), t.tablet_fid().cinum(),
                t.tablet_fid().uniq(), Printable(t.start_key()).c_str(),
                Printable(t.end_key()).c_str());
  }
  for (const auto& row : r.rows()) {
    for (const auto& c : row.cells()) {
      std::printf("row %s %d:%s %lld %u %s\n", Printable(row.key()).c_str(), c.family_id(),
                  Printable(c.qualifier()).c_str(), static_cast<long long>(c.timestamp()), c.type(),
                  Printable(c.value()).c_str());
    }
  }
}

// The cluster of a home's cluster list file, as this process sees it.
struct ClusterConf {
  std::string name;
  bool secure = false;
  uint32_t cldb_ip = 0;
  uint16_t cldb_port = 0;
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Makes this process a client of the cluster of home: reads the first line
// of its cluster list file, sets the cluster's options, and on a secure
// cluster picks the ticket file and key-file key (the environment's, else
// the launcher's under home). Returns false with a message.
bool SetUpClient(const std::string& home, ClusterConf* out) {
  std::string path = home + "/conf/vorn-clusters.conf";
  FILE* f = std::fopen(path.c_str(), "r");
  char line[1024];
  bool got = f != nullptr && std::fgets(line, sizeof(line), f) != nullptr;
  if (f != nullptr) std::fclose(f);
  if (!got) {
    std::fprintf(stderr, "vorn_minicluster: cannot read %s\n", path.c_str());
    return false;
  }
  char* save = nullptr;
  for (char* tok = strtok_r(line, " \t\r\n", &save); tok != nullptr;
       tok = strtok_r(nullptr, " \t\r\n", &save)) {
    if (out->name.empty()) {
      out->name = tok;
    } else if (std::strchr(tok, '=') != nullptr) {
      if (vorn::fs::SetClusterOptionFromConf(out->name.c_str(), tok) != 0) return false;
    } else if (out->cldb_port == 0) {
      std::string a = tok;
      size_t colon = a.rfind(':');
      long long port = 0;
      if (colon == std::string::npos || !vorn::fs::ParseIpv4(a.substr(0, colon), &out->cldb_ip) ||
          !ParseNum(a.c_str() + colon + 1, 1, 65535, &port)) {
        std::fprintf(stderr, "vorn_minicluster: bad CLDB address %s\n", tok);
        return false;
      }
      out->cldb_port = static_cast<uint16_t>(port);
    }
  }
  if (out->name.empty() || out->cldb_port == 0) {
    std::fprintf(stderr, "vorn_minicluster: %s names no cluster\n", path.c_str());
    return false;
  }
  vorn::fs::Security* sec = vorn::fs::Security::GetInstance();
  sec->SetParsingDone();
  out->secure = sec->IsSecurityEnabled(out->name.c_str());
  if (out->secure) {
    std::string key = home + "/conf/" + vorn::fs::kKeyFileKeyDefaultName;
    if (std::getenv(vorn::fs::kKeyFileKeyEnv) == nullptr && Exists(key)) {
      setenv(vorn::fs::kKeyFileKeyEnv, key.c_str(), 1);
    }
    if (std::getenv(vorn::fs::kTicketFileLocationEnv) == nullptr) {
      setenv(vorn::fs::kTicketFileLocationEnv, (home + "/conf/vornticket").c_str(), 1);
    }
  }
  return true;
}

std::string HomeFromArgs(int* argc, char*** argv) {
  if (*argc >= 2 && std::string((*argv)[0]) == "--home") {
    std::string home = (*argv)[1];
    *argc -= 2;
    *argv += 2;
    return home;
  }
  return vorn::fs::VornHome();
}

int Client(int argc, char** argv) {
  std::string home = HomeFromArgs(&argc, &argv);
  std::string dir = "client-" + std::to_string(getpid());
  if (argc == 2 && std::string(argv[0]) == "--dir" && argv[1][0] != '\0') {
    dir = argv[1];
  } else if (argc != 0) {
    return Usage();
  }
  ClusterConf conf;
  if (home.empty() || !SetUpClient(home, &conf)) return 1;
  const std::string cluster = conf.secure ? conf.name : std::string();
  vorn::fs::RpcBinding* cldb = vorn::minicluster::BindingTo(conf.cldb_ip, conf.cldb_port, cluster);
  vorn::minicluster::MainRoadSpec desc;
  desc.dir = dir;
  // Runs that compress and random bytes that do not.
  uint32_t x = 12345;
  for (size_t i = 0; i < 60000; ++i) {
    x = x * 1103515245u + 12345u;
    desc.data.push_back((i / 4096) % 2 ? 'r' : static_cast<char>(x >> 16));
  }
  vorn::minicluster::MainRoadReport report;
  int rc = vorn::minicluster::RunMainRoad(cldb, nullptr, cluster, desc, &report);
  if (rc != 0) {
    std::printf("FAILED %s %d\n", report.step.c_str(), rc);
    return 1;
  }
  std::printf("OK writes=%d encrypted_writes=%d reads=%d encrypted_reads=%d\n", report.writes,
              report.encrypted_writes, report.reads, report.encrypted_reads);
  return 0;
}

// The value server `server` has in one of the home's "INDEX VALUE" lists
// (line format `format`), 0 when it is not listed; false (and said) when
// the list cannot be read.
bool ListedValue(const std::string& home, const std::string& path, const char* format,
                 long long server, unsigned* value) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::fprintf(stderr, "vorn_minicluster: no cluster runs with home %s\n", home.c_str());
    return false;
  }
  *value = 0;
  int index = 0;
  unsigned v = 0;
  while (std::fscanf(f, format, &index, &v) == 2) {
    if (index == server) *value = v;
  }
  std::fclose(f);
  return true;
}

int Ctl(int argc, char** argv) {
  std::string home = HomeFromArgs(&argc, &argv);
  long long server = 0;
  if (home.empty() || argc < 2 || !ParseNum(argv[0], 0, 16, &server)) return Usage();
  unsigned port = 0;
  if (!ListedValue(home, home + "/minicluster.servers", "%d 127.0.0.1:%u", server, &port)) return 1;
  if (port == 0 || port > 65535) {
    std::fprintf(stderr, "vorn_minicluster: no server %lld\n", server);
    return 1;
  }
  ClusterConf conf;
  if (!SetUpClient(home, &conf)) return 1;
  vorn::minicluster::ControlClient ctl(0x7f000001, static_cast<uint16_t>(port),
                                       conf.secure ? conf.name : "");
  std::string cmd = argv[1];
  int rc = 0;
  if (cmd == "clear" && argc == 2) {
    rc = ctl.Clear(true, false);
  } else if (cmd == "held" && (argc == 2 || (argc == 3 && std::strcmp(argv[2], "release") == 0))) {
    vorn::minicluster::HoldRequest req;
    req.set_release(argc == 3);
    vorn::minicluster::HoldReply r;
    rc = ctl.Call(vorn::minicluster::HoldProc, req, &r);
    if (rc == 0) std::printf("held %u\n", r.held());
  } else if (cmd == "log" && argc == 4) {
    long long prog = 0, proc = 0;
    if (!ParseNum(argv[2], 0, 65535, &prog) || !ParseNum(argv[3], 0, 65535, &proc)) return Usage();
    vorn::minicluster::GetLogReply r;
    rc = ctl.GetLog(0, static_cast<uint32_t>(prog), static_cast<uint32_t>(proc), &r);
    for (int i = 0; rc == 0 && i < r.calls_size(); ++i) {
      std::printf("call %llu %u %u status %d\n", static_cast<unsigned long long>(r.calls(i).seq()),
                  r.calls(i).program(), r.calls(i).procedure(), r.calls(i).status());
    }
  } else if (cmd == "option" && argc == 4) {
    long long v = 0;
    if (!ParseNum(argv[3], -(1LL << 62), 1LL << 62, &v)) return Usage();
    rc = ctl.SetOption(argv[2], v);
  } else if (cmd == "blacklist" && argc == 4) {
    long long uid = 0, t = 0;
    if (!ParseNum(argv[2], 0, 0xffffffffLL, &uid) || !ParseNum(argv[3], 0, 1LL << 62, &t))
      return Usage();
    vorn::minicluster::CldbBlacklistRequest req;
    req.set_uid(static_cast<uint32_t>(uid));
    req.set_time_ms(static_cast<uint64_t>(t));
    vorn::minicluster::StatusReply r;
    rc = ctl.Call(vorn::minicluster::CldbBlacklistProc, req, &r);
  } else if (cmd == "fault" && argc >= 5 && argc <= 7) {
    static const char* const kNames[] = {
        "",           "status",        "reject",     "drop",    "noreply",      "close",
        "closeafter", "delay",         "corruptcrc", "partial", "repeatcookie", "rowstatus",
        "count",      "schemachanged", "badlength",  "encrypt", "badblocks",    "hold",
        "holdreply"};
    constexpr long long kLast = static_cast<long long>(vorn::minicluster::FaultAction::kLast);
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == kLast + 1, "a name per fault action");
    long long prog = 0, proc = 0, action = -1, status = 0, times = 1;
    for (long long i = 1; i <= kLast; ++i) {
      if (std::strcmp(argv[4], kNames[i]) == 0) action = i;
    }
    if (action < 0 && !ParseNum(argv[4], 1, kLast, &action)) return Usage();
    if (!ParseNum(argv[2], 1, 65535, &prog) || !ParseNum(argv[3], 0, 65535, &proc)) return Usage();
    vorn::minicluster::FaultSpec desc;
    // Row statuses come as one comma-separated list in the status's place.
    const bool rows = action == static_cast<long long>(vorn::minicluster::FaultAction::kRowStatus);
    if (rows && argc >= 6) {
      std::string list = argv[5];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        long long v = 0;
        if (!ParseNum(list.substr(at, comma - at).c_str(), -(1LL << 31), (1LL << 31) - 1, &v))
          return Usage();
        desc.add_row_statuses(static_cast<int32_t>(v));
        at = comma + 1;
      }
    } else if (argc >= 6 && !ParseNum(argv[5], -(1LL << 31), (1LL << 31) - 1, &status)) {
      return Usage();
    }
    if (argc >= 7 && !ParseNum(argv[6], 0, 1LL << 31, &times)) return Usage();
    desc.set_program(static_cast<uint32_t>(prog));
    desc.set_procedure(static_cast<uint32_t>(proc));
    desc.set_action(static_cast<uint32_t>(action));
    desc.set_status(static_cast<int32_t>(status));
    desc.set_times(static_cast<uint32_t>(times));
    // A delay or a block index rides in the status argument.
    desc.set_delay_ms(static_cast<uint32_t>(status));
    desc.set_block(static_cast<uint32_t>(status));
    desc.set_limit(static_cast<uint32_t>(status));
    rc = ctl.AddFault(desc);
  } else if (cmd == "entry" && argc >= 4 && argc <= 6) {
    static const char* const kKinds[] = {"", "file", "dir", "symlink", "vollink"};
    vorn::minicluster::MakeEntriesRequest req;
    long long kind = 0, n = 0;
    for (long long i = 1; i <= 4; ++i) {
      if (std::strcmp(argv[2], kKinds[i]) == 0) kind = i;
    }
    // Links need a target; the last number is a count, or a link's type.
    int fixed = kind >= 3 ? 5 : 4;
    if (kind == 0 || argc < fixed || argc > fixed + 1) return Usage();
    if (argc == fixed + 1 && !ParseNum(argv[fixed], 0, 200000, &n)) return Usage();
    vorn::minicluster::NamespaceEntry* e = req.add_entries();
    e->set_kind(static_cast<uint32_t>(kind));
    e->set_path(argv[3]);
    if (kind >= 3) e->set_target(argv[4]);
    if (kind == 4) {
      e->set_vtype(static_cast<uint32_t>(n));
    } else {
      e->set_count(static_cast<uint32_t>(n));
    }
    vorn::minicluster::MakeEntriesReply r;
    rc = ctl.Call(vorn::minicluster::MakeEntriesProc, req, &r);
  } else if (cmd == "tablesplit" && argc == 4) {
    vorn::minicluster::TableSplitRequest req;
    if (!ParseFid(argv[2], req.mutable_table_fid())) return Usage();
    req.set_key(argv[3]);
    vorn::minicluster::TableSplitReply r;
    rc = ctl.Call(vorn::minicluster::TableSplitProc, req, &r);
    if (rc == 0) {
      std::printf("tablet %u.%u.%u\n", r.tablet_fid().cid(), r.tablet_fid().cinum(),
                  r.tablet_fid().uniq());
    }
  } else if (cmd == "kvput" && (argc == 5 || argc == 6)) {
    vorn::fs::FidMsg fid;
    long long type = 0, n = 0, bytes = -1;
    if (!ParseFid(argv[2], &fid) || !ParseNum(argv[3], 0, 3, &type) ||
        !ParseNum(argv[4], 1, 100000, &n) ||
        (argc == 6 && !ParseNum(argv[5], 0, 32ll << 20, &bytes)))
      return Usage();
    for (long long i = 0; rc == 0 && i < n; ++i) {
      vorn::minicluster::KvPutRequest put;
      *put.mutable_fid() = fid;
      vorn::fs::KvStoreKey* k = put.mutable_key();
      k->set_keytype(static_cast<vorn::fs::FSKeyType>(type));
      char text[32];
      std::snprintf(text, sizeof(text), "key%05lld", i);
      if (type == 1) {
        k->set_key_u32(static_cast<uint32_t>(i));
      } else if (type == 2) {
        k->set_key_u64(static_cast<uint64_t>(i));
      } else {
        k->set_key_bytes(text);
      }
      if (bytes >= 0) {
        put.set_value(std::string(static_cast<size_t>(bytes), static_cast<char>('a' + i % 26)));
      } else {
        put.set_value("value-" + std::to_string(i));
      }
      vorn::minicluster::StatusReply r;
      rc = ctl.Call(vorn::minicluster::KvPutProc, put, &r);
    }
  } else if (cmd == "tablefill" &&
             (argc == 7 || (argc == 8 && std::strcmp(argv[7], "numbers") == 0))) {
    const bool numbers = argc == 8;
    vorn::minicluster::TableStoreRowsRequest req;
    long long count = 0, versions = 0;
    std::vector<long long> families;
    for (const char* f = argv[3]; rc == 0 && *f != '\0';) {
      const char* comma = std::strchr(f, ',');
      const std::string one = comma == nullptr ? std::string(f) : std::string(f, comma);
      long long id = 0;
      if (!ParseNum(one.c_str(), 1, 0x7fffffff, &id)) return Usage();
      families.push_back(id);
      f = comma == nullptr ? f + one.size() : comma + 1;
    }
    if (!ParseFid(argv[2], req.mutable_table_fid()) || families.empty() ||
        !ParseNum(argv[5], 1, 100000, &count) || !ParseNum(argv[6], 1, 100, &versions))
      return Usage();
    for (long long i = 0; i < count; ++i) {
      char key[256];
      std::snprintf(key, sizeof(key), "%s%05lld", argv[4], i);
      vorn::minicluster::TableRowMsg* row = req.add_rows();
      row->set_key(key);
      for (long long f : families) {
        for (const char* col : {"a", "b"}) {
          for (long long v = 1; v <= versions; ++v) {
            vorn::minicluster::TableCellMsg* c = row->add_cells();
            c->set_family_id(static_cast<int32_t>(f));
            c->set_qualifier(col);
            c->set_timestamp(1000 * v);
            if (numbers) {
              c->set_type(8);
              c->set_value(std::string(12, '\1'));
              continue;
            }
            c->set_value(std::string(key) + "/" + std::to_string(f) + "/" + col + "/" +
                         std::to_string(1000 * v));
          }
        }
      }
    }
    vorn::minicluster::StatusReply r;
    rc = ctl.Call(vorn::minicluster::TableStoreRowsProc, req, &r);
  } else if (cmd == "tabledump" && argc == 3) {
    vorn::minicluster::TableDumpRequest req;
    if (!ParseFid(argv[2], req.mutable_table_fid())) return Usage();
    vorn::minicluster::TableDumpReply r;
    rc = ctl.Call(vorn::minicluster::TableDumpProc, req, &r);
    if (rc == 0) PrintTableDump(r);
  } else {
    return Usage();
  }
  if (rc != 0) {
    std::fprintf(stderr, "vorn_minicluster: %s failed: %d\n", cmd.c_str(), rc);
    return 1;
  }
  return 0;
}

int AddCluster(int argc, char** argv) {
  std::string home = HomeFromArgs(&argc, &argv);
  if (home.empty() || argc != 1) return Usage();
  std::string path = std::string(argv[0]) + "/conf/vorn-clusters.conf";
  FILE* f = std::fopen(path.c_str(), "r");
  char line[1024];
  bool got = f != nullptr && std::fgets(line, sizeof(line), f) != nullptr;
  if (f != nullptr) std::fclose(f);
  if (!got) {
    std::fprintf(stderr, "vorn_minicluster: cannot read %s\n", path.c_str());
    return 1;
  }
  std::string l = line;
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  int rc = vorn::minicluster::AppendClusterLine(home, l);
  if (rc != 0) {
    std::fprintf(stderr, "vorn_minicluster: addcluster failed: %s\n", std::strerror(rc));
    return 1;
  }
  return 0;
}

// pause or resume: the servers are the supervisor's children, so they are
// signalled by pid; its stop continues a paused server before ending it.
int PauseOrResume(bool pause, int argc, char** argv) {
  std::string home = HomeFromArgs(&argc, &argv);
  long long server = 0;
  if (home.empty() || argc != 1 || !ParseNum(argv[0], 1, 16, &server)) return Usage();
  unsigned listed = 0;
  if (!ListedValue(home, ServerPidFile(home), "%d %u", server, &listed)) return 1;
  const int pid = static_cast<int>(listed);
  if (pid <= 1) {
    std::fprintf(stderr, "vorn_minicluster: no server %lld\n", server);
    return 1;
  }
  if (kill(pid, pause ? SIGSTOP : SIGCONT) != 0) {
    std::fprintf(stderr, "vorn_minicluster: cannot signal %d: %s\n", pid, std::strerror(errno));
    return 1;
  }
  if (!pause) return 0;
  // The signal only starts the stop: a caller that sends a request next
  // must find the server stopped, not still finishing its last turn.
  for (int i = 0; i < 5000; ++i) {
    if (ProcState(pid) == 'T') return 0;
    vorn::port::SleepMicros(1000);
  }
  std::fprintf(stderr, "vorn_minicluster: %d did not stop\n", pid);
  return 1;
}

int Stop(int argc, char** argv) {
  std::string home;
  if (argc == 2 && std::string(argv[0]) == "--home") {
    home = argv[1];
  } else if (argc == 0) {
    home = vorn::fs::VornHome();
  } else {
    return Usage();
  }
  FILE* pf = std::fopen(PidFile(home).c_str(), "r");
  int pid = 0;
  if (pf == nullptr || std::fscanf(pf, "%d", &pid) != 1 || pid <= 1) {
    if (pf != nullptr) std::fclose(pf);
    std::fprintf(stderr, "vorn_minicluster: no cluster runs with home %s\n", home.c_str());
    return 1;
  }
  std::fclose(pf);
  int64_t t0 = vorn::port::NowMs();
  if (kill(pid, SIGTERM) != 0) {
    std::fprintf(stderr, "vorn_minicluster: cannot signal %d: %s\n", pid, std::strerror(errno));
    return 1;
  }
  // The supervisor stops its processes and ends; the pid is not our child.
  for (int i = 0; i < 1500; ++i) {
    if (Ended(pid)) {
      std::printf("stopped in %lld ms\n", static_cast<long long>(vorn::port::NowMs() - t0));
      return 0;
    }
    vorn::port::SleepMicros(10 * 1000);
  }
  std::fprintf(stderr, "vorn_minicluster: %d did not end\n", pid);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "server") {
    vorn::minicluster::ServerArgs args;
    std::string error;
    if (!vorn::minicluster::ParseServerArgs(argc - 2, argv + 2, &args, &error)) {
      std::fprintf(stderr, "vorn_minicluster server: %s\n", error.c_str());
      return 2;
    }
    return vorn::minicluster::RunServer(args);
  }
  if (cmd == "start") return Start(argc - 2, argv + 2);
  if (cmd == "stop") return Stop(argc - 2, argv + 2);
  if (cmd == "run") return Run(argc - 2, argv + 2);
  if (cmd == "pause" || cmd == "resume") return PauseOrResume(cmd == "pause", argc - 2, argv + 2);
  if (cmd == "addcluster") return AddCluster(argc - 2, argv + 2);
  if (cmd == "ctl" || cmd == "client") {
    // The RPC thread runs on: end without tearing the process down under it.
    int rc = cmd == "ctl" ? Ctl(argc - 2, argv + 2) : Client(argc - 2, argv + 2);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  return Usage();
}
