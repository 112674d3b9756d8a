/*
 * Runs a CLDB and its file servers as child processes and steers them through signals and their
 * control service. Start repeats StartOnce until no picked port clashes with a binding of this
 * process. StartOnce makes the home, writes keys and tickets when secure, and brings up the CLDB
 * before the file servers, whose arguments carry its port. Slot 0 of procs_ is the CLDB and slot i
 * is file server i, and a pid of 0 marks a server that is down. A failed start goes through Fail,
 * which ends what was running; Stop is also the way down for a healthy cluster.
 */
#include "testing/minicluster/minicluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "fs/common/port/time.h"
#include "fs/proto/ipv4.h"
#include "fs/proto/security.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/testutil/bound_endpoint.h"
#include "testing/testutil/temp_dir.h"

#ifndef VORN_MINICLUSTER_SERVER
// The build may define the path. This fallback is a bare name, which execv takes relative to the
// current directory, as it does not search PATH.
#define VORN_MINICLUSTER_SERVER "vorn_minicluster"
#endif

namespace vorn {
namespace minicluster {

namespace {

// Whether another process holds the fixed endpoint: the port cannot be
// bound on 127.0.0.1 by us either.
bool FixedEndpointTaken() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  // Lets the probe bind although old connections of the port linger in TIME_WAIT; a live listener
  // still makes bind fail.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kFixedEndpointPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Just EADDRINUSE counts as taken. Other bind errors, like a failed socket above, give false,
  // and the caller keeps its first error.
  bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
  close(s);
  return taken;
}

// Whether the process is in the stopped state ('T' in /proc/<pid>/stat).
bool ProcessStopped(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return false;
  // The state stands near the front of the line, so its first 255 bytes are enough.
  char buf[256];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // "pid (comm) state ...": the name may hold blanks and parentheses.
  const char* close = strrchr(buf, ')');
  // For "42 (a) b) T 1" the last parenthesis is the one before " T". Searching from the front
  // would stop inside the name.
  return close && close[1] == ' ' && close[2] == 'T';
}

constexpr uint32_t kLoopbackIp = 0x7f000001;
// Applies to each wait: a server that ignores SIGTERM can cost Stop this long twice, once before
// SIGKILL and once after.
constexpr int kStopWaitMs = 5000;
// How long the tickets the launcher makes are good for.
constexpr uint64_t kTicketLifeSeconds = 30ull * 24 * 3600;

// The launcher waits on real time even while a test has replaced the
// library's clock or sleep: a seamed sleep that returns at once would turn
// the reap loop into a spin that gives up before a loaded machine has ended
// the server.
int64_t RealNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RealSleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a signal does not shorten the sleep or start
  // it over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// remove() handles files and empty directories alike. A nonzero result ends the nftw walk at that
// entry.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Takes the address in host order, highest byte first: 0x7f000003 gives 127.0.0.3.
std::string IpText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
         std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose flushes the buffer, so its failure is a failed write too. It comes first in the
  // expression so that the file is closed even when fwrite fell short.
  return std::fclose(f) == 0 && ok;
}

// Writes a secret: a regular file of mode 0600, never through a link.
bool WriteSecret(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies to a new file and is cut by the umask. This sets it on a file
  // that was already there, before any secret byte is written.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // write may take part of the bytes, and the loop goes on from done. A result of 0 counts as
    // failure, or the loop could spin.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

// The key-file text of a message (Base64 of its encryption with the
// key-file key). Returns 0 or the security layer's error.
int KeyFileText(const google::protobuf::MessageLite& m, std::string* out) {
  std::string plain;
  if (!m.SerializePartialToString(&plain)) return EINVAL;
  // EncodeDataForWritingToKeyFile writes into a buffer of fixed size, so the room is made first
  // and cut to the n characters used.
  out->assign(static_cast<size_t>(fs::Security::GetEncodedSize(static_cast<int>(plain.size()))),
              '\0');
  int n = 0;
  int rc = fs::Security::EncodeDataForWritingToKeyFile(
      reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()), &(*out)[0],
      static_cast<int>(out->size()), &n);
  out->resize(rc == 0 ? static_cast<size_t>(n) : 0);
  return rc;
}

// Waits up to ms for pid to end; true when it was reaped.
bool ReapWithin(pid_t pid, int ms, int* status) {
  int64_t deadline = RealNowMs() + ms;
  for (int i = 0; i < 100000; ++i) {
    pid_t r = waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for. status is then not written, so a
    // caller's initial 0 reads as a clean exit.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // Checked after waitpid, so a process that has already ended is reaped even when no time is
    // left.
    if (RealNowMs() >= deadline) return false;
    RealSleepMs(2);
  }
  return false;
}

}  // namespace

std::string DefaultServerBinary() { return VORN_MINICLUSTER_SERVER; }

MiniCluster::MiniCluster() = default;

MiniCluster::~MiniCluster() { Stop(); }

// Stop leaves error_ alone, so the reason outlives the cleanup and can still be read after a
// failed start.
int MiniCluster::Fail(int code, const std::string& why) {
  error_ = why;
  Stop();
  return code;
}

// Gives the child one pipe as stdin, whose write end stays here until Kill or Stop, and one as
// descriptor 3, where WaitReady reads the port. Returns as soon as the child is forked: a binary
// that cannot be run shows up later, as end of file on the ready pipe.
int MiniCluster::Spawn(const std::string& name, const std::vector<std::string>& args, Proc* p) {
  int in[2];
  int ready[2];
  // Without close-on-exec, a server spawned later would inherit the write end of this one's stdin
  // and keep it open after this process closes it.
  if (pipe2(in, O_CLOEXEC) != 0) return errno;
  if (pipe2(ready, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return e;
  }
  std::string log = home_ + "/logs/" + name + ".log";
  std::vector<std::string> argv_s{options_.server_binary, "server"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  argv_s.push_back("--ready-fd");
  argv_s.push_back("3");
  // Built before fork, because allocating in the child is not async-signal-safe. The pointers lead
  // into argv_s, which must not change until exec.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    close(ready[0]);
    close(ready[1]);
    return e;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (dup2(in[0], 0) < 0 || dup2(ready[1], 3) < 0) _exit(126);
    // dup2 onto the same number keeps close-on-exec; these two must stay.
    fcntl(0, F_SETFD, 0);
    fcntl(3, F_SETFD, 0);
    // A log that cannot be opened does not stop the server; it then writes to the output it
    // inherited.
    if (logfd >= 0) {
      dup2(logfd, 1);
      dup2(logfd, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  // Must be closed here: while this process held a write end, reading the pipe would never report
  // end of file for a child that died.
  close(ready[1]);
  p->pid = pid;
  p->stdin_fd = in[1];
  p->ready_fd = ready[0];
  p->name = name;
  return 0;
}

// Takes a point in time on the RealNowMs clock, not a duration, so several servers can share one
// limit. On failure ready_fd stays open and Stop closes it.
int MiniCluster::WaitReady(Proc* p, int64_t deadline_ms) {
  std::string got;
  for (int i = 0; i < 100000; ++i) {
    int64_t left = deadline_ms - RealNowMs();
    if (left <= 0) return ETIMEDOUT;
    struct pollfd pfd = {p->ready_fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ETIMEDOUT;
    char buf[64];
    ssize_t n = read(p->ready_fd, buf, sizeof(buf));
    if (n <= 0) return ECHILD;  // it ended without serving
    got.append(buf, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    // The line can arrive in parts. With "READY 70" read and "01" still to come, parsing now would
    // give port 70.
    if (nl == std::string::npos) continue;
    unsigned port = 0;
    if (std::sscanf(got.c_str(), "READY %u", &port) != 1 || port == 0 || port > 65535)
      return EPROTO;
    p->port = static_cast<uint16_t>(port);
    close(p->ready_fd);
    p->ready_fd = -1;
    return 0;
  }
  return ETIMEDOUT;
}

namespace {

// mkdir -p: every missing directory of path, made with mode; 0, or -1 with
// errno set.
int MakeDirs(const std::string& path, mode_t mode) {
  // Cuts the path at each slash after the first character and at its end: "/a/b" makes "/a", then
  // "/a/b".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string d = path.substr(0, i);
    if (mkdir(d.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return -1;
    struct stat st;
    // stat follows links, so a link to a directory passes as one; anything else of that name ends
    // in ENOTDIR.
    if (stat(d.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int MiniCluster::Start(const MiniClusterOptions& options) {
  // Comes before anything is touched, so a second Start leaves the running cluster and its options
  // as they are.
  if (running()) return EBUSY;
  // The servers listen on ports the system picks. Bindings outlive their
  // servers, so a port an earlier cluster of this process had would be
  // reached through that cluster's binding (its name, its ticket): such a
  // start is undone and made again on other ports.
  for (int i = 0; i < 8; ++i) {
    int rc = StartOnce(options);
    // An error from StartOnce is returned at once, already cleaned up by Fail; a port clash alone
    // leads to another try.
    if (rc != 0 || !PickedPortIsBound()) return rc;
    Stop();
  }
  return Fail(EADDRINUSE, "every start met a port this process has a binding to");
}

bool MiniCluster::PickedPortIsBound() const {
  for (size_t i = 0; i < procs_.size(); ++i) {
    // The fixed endpoint's port is set, not picked, so another start would meet the same one.
    if (i == 1 && options_.fixed_endpoint) continue;
    if (fs::testutil::HasBindingTo(ip(static_cast<int>(i)), procs_[i].port)) return true;
  }
  return false;
}

// The order matters: key files must exist before the servers that are told their paths, and the
// CLDB must have a port before the file servers' arguments are made. The cluster list and server
// list follow once the ports are known.
int MiniCluster::StartOnce(const MiniClusterOptions& options) {
  options_ = options;
  error_.clear();
  if (options_.fileservers < 1 || options_.fileservers > 16)
    return Fail(EINVAL, "1 to 16 file servers");
  if (options_.server_binary.empty()) options_.server_binary = DefaultServerBinary();
  if (options_.owner_uid < 0) options_.owner_uid = geteuid();
  if (options_.owner_gid < 0) options_.owner_gid = getegid();
  // Holds for the whole process and stays after Stop: a write to a connection whose server is gone
  // then returns EPIPE instead of ending this process.
  signal(SIGPIPE, SIG_IGN);

  home_ = options_.home;
  // Stop deletes the home when this is set, so a directory the caller named is kept.
  own_home_ = false;
  if (home_.empty()) {
    home_ = fs::testutil::MakeTempDir("vorn-minicluster-");
    if (home_.empty()) return Fail(errno, "cannot make a home directory");
    own_home_ = true;
  } else if (MakeDirs(home_, 0700) != 0) {
    return Fail(errno, "cannot make the home directory " + home_);
  }
  for (const char* sub : {"/conf", "/logs"}) {
    std::string d = home_ + sub;
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errno, "cannot make " + d);
  }

  if (options_.secure) {
    int rc = WriteSecurityFiles();
    if (rc != 0) return rc;
  }

  // One limit for the whole start: time the CLDB takes is no longer there for the file servers.
  const int64_t deadline = RealNowMs() + options_.start_timeout_ms;
  procs_.resize(1);
  int rc = Spawn("cldb", ServerArgsFor(0, 0), &procs_[0]);
  if (rc != 0) return Fail(rc, "cannot start the CLDB");
  rc = WaitReady(&procs_[0], deadline);
  if (rc != 0) return Fail(rc, "the CLDB did not start; see " + home_ + "/logs/cldb.log");
  // The file servers start together; each registers with the CLDB.
  for (int i = 1; i <= options_.fileservers; ++i) {
    Proc p;
    std::string name = "fileserver" + std::to_string(i);
    // The slot must exist before Spawn fills it. Its address is used at once and not kept, since
    // the next push_back may move the elements.
    procs_.push_back(p);
    rc = Spawn(name, ServerArgsFor(i, 0), &procs_.back());
    if (rc != 0) return Fail(rc, "cannot start " + name);
  }
  for (int i = 1; i <= options_.fileservers; ++i) {
    rc = WaitReady(&procs_[i], deadline);
    // A server that finds its port in use just ends, which WaitReady reports as ECHILD. The probe
    // turns that into an error that names the cause.
    if (rc != 0 && i == 1 && options_.fixed_endpoint && FixedEndpointTaken()) rc = EADDRINUSE;
    if (rc != 0)
      return Fail(
          rc, procs_[i].name + " did not start; see " + home_ + "/logs/" + procs_[i].name + ".log");
  }
  if (!WriteFile(home_ + "/conf/vorn-clusters.conf", ClusterLine() + "\n")) {
    return Fail(EIO, "cannot write the cluster list file");
  }
  // Where each server listens, for tools that drive the cluster later.
  std::string ports;
  for (size_t i = 0; i < procs_.size(); ++i) {
    ports += std::to_string(i) + " " + IpText(ip(static_cast<int>(i))) + ":" +
             std::to_string(procs_[i].port) + "\n";
  }
  if (!WriteFile(home_ + "/minicluster.servers", ports))
    return Fail(EIO, "cannot write the server list");
  if (options_.secure && options_.load_ticket) {
    rc = fs::Security::GetInstance()->SetDefaultTicketAndKeyFile(ticket_file().c_str());
    if (rc != 0) return Fail(rc, "cannot load the ticket file " + ticket_file());
  }
  return 0;
}

std::string MiniCluster::Conf(const char* name) const { return home_ + "/conf/" + name; }

std::string MiniCluster::ticket_file() const {
  return options_.secure ? Conf("vornticket") : std::string();
}

std::string MiniCluster::server_ticket_file() const {
  return options_.secure ? Conf("vornserverticket") : std::string();
}

std::string MiniCluster::server_key_file() const {
  return options_.secure ? Conf("serverkey") : std::string();
}

// Returns a reference, so the name for the case without security is a member and not a temporary.
const std::string& MiniCluster::BindingCluster() const {
  return options_.secure ? options_.cluster_name : no_cluster_;
}

// First settles the key-file key, because every key and ticket file below is encrypted with it.
// The keys themselves are locals; the servers, and WriteUserTicket later, get them from the files.
int MiniCluster::WriteSecurityFiles() {
  fs::Security* sec = fs::Security::GetInstance();
  const std::string& name = options_.cluster_name;
  // This process is a client of the cluster: its bindings of the cluster
  // must be secure too.
  if (sec->SetClusterOption(name.c_str(), "secure", "true") != 0) {
    return Fail(EINVAL, "cluster " + name + " is already known here as not secure");
  }
  sec->SetParsingDone();

  // The key-file key: the one the environment names, else a new one that
  // this process and the servers share through the environment.
  const char* env = std::getenv(fs::kKeyFileKeyEnv);
  if (env != nullptr && *env != '\0') {
    keyfile_key_file_ = env;
  } else {
    keyfile_key_file_ = Conf("keyfilekey");
    uint8_t raw[fs::kKeySizeInBytes];
    fs::Security::GenerateRandomBlock(raw, sizeof(raw));
    bool ok =
        WriteSecret(keyfile_key_file_, std::string(reinterpret_cast<char*>(raw), sizeof(raw)));
    std::memset(raw, 0, sizeof(raw));
    if (!ok) return Fail(EIO, "cannot write " + keyfile_key_file_);
    // Set before any server is forked, so all of them inherit it. Overwriting covers a variable
    // that exists but is empty.
    setenv(fs::kKeyFileKeyEnv, keyfile_key_file_.c_str(), 1);
    // Left unset when the caller's environment named the file, so Stop does not remove a variable
    // this object did not set.
    set_keyfile_env_ = true;
  }
  // The servers read the file named now; so must this process.
  fs::ResetKeyFileKeyForTest();
  fs::Key probe;
  // Reading the key now turns a bad key file into an error of its own, before any ticket is made.
  int rc = fs::Security::GetKeyFileKey(&probe);
  if (rc != 0) return Fail(rc, "cannot read the key-file key " + keyfile_key_file_);

  fs::Key server_key, user_ticket_key;
  fs::Security::GenerateRandomKey(&server_key);
  fs::Security::GenerateRandomKey(&user_ticket_key);
  const uint32_t uid = geteuid();
  const uint32_t gid = getegid();
  // In seconds, hence the division: 30 days add 2592000.
  const uint64_t expiry = static_cast<uint64_t>(port::NowMs() / 1000) + kTicketLifeSeconds;
  // The server ticket file: the user's UserTicketKey ticket names who holds
  // it; its user key makes the file's own ServerTicketFileKey ticket.
  fs::TicketAndKey user_ticket, file_ticket, client_ticket;
  rc = fs::Security::GenerateTicketAndKeyWithKey(fs::kUserTicketKeyType, user_ticket_key, nullptr,
                                                 0, uid, &gid, 1, expiry, 0, false, &user_ticket);
  if (rc == 0) {
    rc = fs::Security::GenerateTicketAndKeyWithKey(fs::kServerTicketFileKeyType,
                                                   user_ticket.user_key(), nullptr, 0, uid, &gid, 1,
                                                   expiry, 0, false, &file_ticket);
  }
  // The user's ticket for the cluster, made with the server key.
  if (rc == 0) {
    rc = fs::Security::GenerateTicketAndKeyWithKey(fs::kServerKeyType, server_key, nullptr, 0, uid,
                                                   &gid, 1, expiry, 0, true, &client_ticket);
  }
  if (rc != 0) return Fail(rc, "cannot make the cluster's tickets");

  struct KeyFile {
    const char* name;
    const fs::Key* key;
  };
  // The names must match those ServerArgsFor passes after --key. The third key is a part of
  // user_ticket, which has to outlive the loop.
  const KeyFile key_files[] = {{"serverkey", &server_key},
                               {"userticketkey", &user_ticket_key},
                               {"serverticketfilekey", &user_ticket.user_key()}};
  for (const KeyFile& k : key_files) {
    std::string text;
    rc = KeyFileText(*k.key, &text);
    if (rc != 0) return Fail(rc, std::string("cannot encode the key file ") + k.name);
    if (!WriteSecret(Conf(k.name), text + "\n")) return Fail(EIO, "cannot write " + Conf(k.name));
  }
  std::string a, b, c;
  rc = KeyFileText(user_ticket, &a);
  if (rc == 0) rc = KeyFileText(file_ticket, &b);
  if (rc == 0) rc = KeyFileText(client_ticket, &c);
  if (rc != 0) return Fail(rc, "cannot encode the ticket files");
  // Two lines, each starting with the cluster name: the user ticket, then the ticket made with its
  // user key.
  if (!WriteSecret(server_ticket_file(), name + " " + a + "\n" + name + " " + b + "\n")) {
    return Fail(EIO, "cannot write " + server_ticket_file());
  }
  if (!WriteSecret(ticket_file(), name + " " + c + "\n"))
    return Fail(EIO, "cannot write " + ticket_file());
  return 0;
}

// Makes a further client ticket like the one from WriteSecurityFiles but with the caller's expiry,
// in seconds. It reads the server key back from its file, so the home must still be there.
int MiniCluster::WriteUserTicket(const std::string& path, uint64_t expiry) const {
  if (!options_.secure) return EINVAL;
  // A store of its own: the server key never enters this process's keys.
  fs::Security own;
  int rc = own.LoadKeyFile(fs::kServerKeyType, server_key_file().c_str());
  fs::Key server_key;
  if (rc == 0) rc = own.GetKey(fs::kServerKeyType, &server_key);
  const uint32_t uid = geteuid();
  const uint32_t gid = getegid();
  fs::TicketAndKey ticket;
  if (rc == 0) {
    rc = fs::Security::GenerateTicketAndKeyWithKey(fs::kServerKeyType, server_key, nullptr, 0, uid,
                                                   &gid, 1, expiry, 0, true, &ticket);
  }
  std::string text;
  if (rc == 0) rc = KeyFileText(ticket, &text);
  if (rc != 0) return rc;
  // Written beside the target and then renamed, so a reader of path finds the old ticket or the
  // new one, never half of one.
  const std::string aside = path + ".new";
  if (!WriteSecret(aside, options_.cluster_name + " " + text + "\n")) return EIO;
  return rename(aside.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Port 0 leaves the choice to the system, as in a first start; Restart passes the port the server
// had. File servers also take the CLDB's port from slot 0, which must be known by then.
std::vector<std::string> MiniCluster::ServerArgsFor(int server, uint16_t port) const {
  std::vector<std::string> args;
  if (server == 0) {
    args = {"--role", "cldb", "--ip", "127.0.0.1", "--port", std::to_string(port)};
  } else {
    const std::string owner =
        std::to_string(options_.owner_uid) + ":" + std::to_string(options_.owner_gid);
    const std::string volume =
        server == 1 ? std::string(kRootVolumeName) : "vol" + std::to_string(server);
    // Overrides the argument, so a restart lands on the fixed port as well.
    if (server == 1 && options_.fixed_endpoint) port = kFixedEndpointPort;
    args = {"--role",   "fileserver",
            "--index",  std::to_string(server),
            "--ip",     IpText(ip(server)),
            "--port",   std::to_string(port),
            "--cldb",   "127.0.0.1:" + std::to_string(procs_[0].port),
            "--volume", volume,
            "--owner",  owner};
    if (server == 1 && options_.fixed_endpoint)
      args.insert(args.end(), {"--volume", kLocalVolumeName});
    const size_t k = static_cast<size_t>(server - 1);
    // The list counts from 0, so server 1 uses topologies[0]. A short list or an empty entry
    // leaves the flag out.
    if (k < options_.topologies.size() && !options_.topologies[k].empty())
      args.insert(args.end(), {"--topology", options_.topologies[k]});
    // starts is 0 in a first start, so the flag is missing then; the first Restart raises it to 1
    // before it asks for the arguments.
    if (server < static_cast<int>(procs_.size()) && procs_[server].starts > 0)
      args.insert(args.end(), {"--incarnation", std::to_string(procs_[server].starts)});
    if (options_.data_threads > 0)
      args.insert(args.end(), {"--data-threads", std::to_string(options_.data_threads)});
    if (!options_.keep_data) args.insert(args.end(), {"--keep-data", "0"});
  }
  if (server == 0 && !options_.client_topology.empty())
    args.insert(args.end(), {"--client-topology", options_.client_topology});
  if (options_.secure) {
    args.insert(args.end(),
                {"--secure", options_.cluster_name, "--key", "0", Conf("userticketkey"), "--key",
                 "1", Conf("serverkey"), "--key", "2", Conf("serverticketfilekey")});
  }
  return args;
}

// Takes down one server without asking it to end. The slot keeps its name and port, which Restart
// needs, and pid 0 makes Pause, Resume and a second Kill return EINVAL.
int MiniCluster::Kill(int server) {
  if (server < 0 || server >= static_cast<int>(procs_.size()) || procs_[server].pid <= 0)
    return EINVAL;
  Proc& p = procs_[server];
  kill(p.pid, SIGKILL);
  int status = 0;
  ReapWithin(p.pid, kStopWaitMs, &status);
  p.pid = 0;
  if (p.stdin_fd >= 0) close(p.stdin_fd);
  p.stdin_fd = -1;
  return 0;
}

int MiniCluster::Pause(int server) {
  if (server < 0 || server >= static_cast<int>(procs_.size()) || procs_[server].pid <= 0)
    return EINVAL;
  const pid_t pid = procs_[server].pid;
  if (kill(pid, SIGSTOP) != 0) return errno;
  // The signal only starts the stop: a caller that sends a request next
  // must find the server stopped, not still finishing its last turn.
  for (int i = 0; i < 5000; ++i) {
    if (ProcessStopped(pid)) return 0;
    usleep(1000);
  }
  // About five seconds have passed by now. SIGSTOP has been sent all the same, so the server may
  // still stop later.
  return ETIMEDOUT;
}

int MiniCluster::Resume(int server) {
  if (server < 0 || server >= static_cast<int>(procs_.size()) || procs_[server].pid <= 0)
    return EINVAL;
  return kill(procs_[server].pid, SIGCONT) == 0 ? 0 : errno;
}

// Works on a server that Kill took down and asks for the same port, since the file servers, the
// cluster list and existing bindings all hold the old address.
int MiniCluster::Restart(int server) {
  if (server < 0 || server >= static_cast<int>(procs_.size()) || procs_[server].pid > 0)
    return EINVAL;
  Proc& p = procs_[server];
  uint16_t old_port = p.port;
  std::string name = p.name;
  p.starts++;
  int rc = Spawn(name, ServerArgsFor(server, old_port), &p);
  if (rc != 0) return rc;
  rc = WaitReady(&p, RealNowMs() + options_.start_timeout_ms);
  if (rc != 0) {
    // Does not go through Fail: the other servers keep running, and just the error text is set.
    error_ = name + " did not start again; see " + home_ + "/logs/" + name + ".log";
    return rc;
  }
  // The server is up even if its port differs, but nobody who holds the old address would reach
  // it.
  return p.port == old_port ? 0 : EADDRINUSE;
}

std::string MiniCluster::ClusterLine() const {
  if (procs_.empty()) return std::string();
  return options_.cluster_name + (options_.secure ? " secure=true" : "") +
         " 127.0.0.1:" + std::to_string(procs_[0].port);
}

// Can be called again at no cost, as Fail and the destructor do: with no servers left it returns
// 0. Servers already killed have pid 0 and do not count as failures.
int MiniCluster::Stop() {
  int rc = 0;
  // File servers first, the CLDB last; each is asked, then made, to end.
  for (int i = static_cast<int>(procs_.size()) - 1; i >= 0; --i) {
    Proc& p = procs_[i];
    if (p.pid > 0) {
      kill(p.pid, SIGTERM);
      kill(p.pid, SIGCONT);  // a paused server must run to end
      int status = 0;
      if (!ReapWithin(p.pid, kStopWaitMs, &status)) {
        kill(p.pid, SIGKILL);
        ReapWithin(p.pid, kStopWaitMs, &status);
        // A server that had to be killed outranks one that ended badly: ETIMEDOUT replaces an
        // earlier ECHILD, while ECHILD is set just when rc is still 0.
        rc = ETIMEDOUT;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (rc == 0) rc = ECHILD;
      }
    }
    if (p.stdin_fd >= 0) close(p.stdin_fd);
    if (p.ready_fd >= 0) close(p.ready_fd);
  }
  procs_.clear();
  if (set_keyfile_env_) {
    // The key's file goes with the home; the next cluster makes its own.
    unsetenv(fs::kKeyFileKeyEnv);
    set_keyfile_env_ = false;
  }
  if (own_home_ && !home_.empty()) {
    // FTW_DEPTH visits the contents before their directory, which remove() needs to be empty.
    // FTW_PHYS removes links themselves instead of following them.
    nftw(home_.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    own_home_ = false;
  }
  return rc;
}

int MiniCluster::AddCldbPeer(uint32_t ip, uint16_t port) {
  return SetOption(0, "cldb_peer", static_cast<int64_t>((static_cast<uint64_t>(ip) << 32) | port));
}

// The same option with value 0, which no peer with a nonzero address or port can produce.
int MiniCluster::ClearCldbPeers() { return SetOption(0, "cldb_peer", 0); }

uint32_t MiniCluster::ip(int server) const {
  if (server <= 0 || !options_.own_addresses) return kLoopbackIp;
  return kLoopbackIp + static_cast<uint32_t>(server);
}

fs::RpcBinding* MiniCluster::Binding(int server) {
  return BindingTo(ip(server), port(server), BindingCluster());
}

ControlClient MiniCluster::Control(int server) const {
  return ControlClient(ip(server), port(server), BindingCluster());
}

int MiniCluster::AddFault(int server, const FaultSpec& desc) {
  return Control(server).AddFault(desc);
}

int MiniCluster::AddFault(int server, uint32_t program, uint32_t procedure, FaultAction action,
                          int32_t status, uint32_t times) {
  FaultSpec f;
  f.set_program(program);
  f.set_procedure(procedure);
  f.set_action(static_cast<uint32_t>(action));
  f.set_status(status);
  f.set_times(times);
  return AddFault(server, f);
}

int MiniCluster::ClearFaults(int server) { return Control(server).Clear(true, false); }

int MiniCluster::HeldCalls(int server, bool release) {
  HoldRequest req;
  req.set_release(release);
  HoldReply reply;
  const int rc = Control(server).Call(HoldProc, req, &reply);
  // Counts are zero or above and errors below zero. abs makes that hold whichever sign the error
  // came with: 110 and -110 both return -110.
  return rc != 0 ? -std::abs(rc) : static_cast<int>(reply.held());
}

// Sends release_held and leaves the release field of HeldCalls unset.
int MiniCluster::ReleaseHeldCalls(int server) {
  HoldRequest req;
  req.set_release_held(true);
  HoldReply reply;
  const int rc = Control(server).Call(HoldProc, req, &reply);
  return rc != 0 ? -std::abs(rc) : static_cast<int>(reply.held());
}

int MiniCluster::SetOption(int server, const std::string& name, int64_t value) {
  return Control(server).SetOption(name, value);
}

int MiniCluster::SetContainerServers(uint32_t cid, const std::vector<uint32_t>& servers,
                                     bool has_master) {
  SetContainerServersRequest req;
  req.set_cid(cid);
  for (uint32_t s : servers) req.add_servers(s);
  req.set_has_master(has_master);
  StatusReply r;
  return Control(0).Call(SetContainerServersProc, req, &r);
}

int MiniCluster::MakeEntries(int server, const MakeEntriesRequest& req, MakeEntriesReply* reply) {
  MakeEntriesReply r;
  // The local reply stands in when the caller passes null, so Call has a place to parse into.
  return Control(server).Call(MakeEntriesProc, req, reply != nullptr ? reply : &r);
}

// Works in one direction: this home's list gains the other cluster, and the other's list needs a
// call of its own.
int MiniCluster::ListCluster(const MiniCluster& other) {
  if (!running() || !other.running()) return EINVAL;
  return AppendClusterLine(home_, other.ClusterLine());
}

int AppendClusterLine(const std::string& home, const std::string& line) {
  std::string name = line.substr(0, line.find_first_of(" \t"));
  // A line that starts with a blank has an empty name. A newline inside would add a second cluster
  // whose name was never checked.
  if (name.empty() || line.find('\n') != std::string::npos) return EINVAL;
  const std::string path = home + "/conf/vorn-clusters.conf";
  std::string text;
  // A file that cannot be opened counts as empty, and the write below then makes it with this one
  // line.
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) {
      std::string l = buf;
      // The set includes line ends, so a line holding nothing but the name is found too.
      if (l.substr(0, l.find_first_of(" \t\r\n")) == name) {
        std::fclose(f);
        return EEXIST;
      }
      text += l;
    }
    std::fclose(f);
  }
  // Without this the new line would be joined to a last line that has no newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // The whole file is written again from text, so an edit made by another process since the read
  // is lost.
  return WriteFile(path, text + line + "\n") ? 0 : EIO;
}

int MiniCluster::AddCldbBlacklistEntry(uint32_t uid, uint64_t time_ms) {
  CldbBlacklistRequest req;
  req.set_uid(uid);
  req.set_time_ms(time_ms);
  StatusReply r;
  return Control(0).Call(CldbBlacklistProc, req, &r);
}

}  // namespace minicluster
}  // namespace vorn
