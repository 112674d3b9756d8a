// Helpers of the secure transport's tests (header only; not part of the
// library): the secure peer process, a recording TCP proxy, key and ticket
// files, tickets, and an encoder of secure frames written from the format.
#ifndef VORN_FS_RPC_RPCSECURE_TESTUTIL_H_
#define VORN_FS_RPC_RPCSECURE_TESTUTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcsecurerecords.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/security_helpers.h"

namespace vorn {
namespace fs {
namespace sectest {

// Runs f on the RPC thread.
template <class F>
void OnRpcThread(F f) {
  RpcRunOnRpcThread([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

inline Key MakeKey(uint8_t seed) {
  Key k;
  k.set_key(testutil::TestKey(seed));
  return k;
}

inline int64_t NowSeconds() { return port::NowMicros() / 1000000; }

// A ticket of the security layer for uid (with gids), made with the server
// key of `keyType`.
inline TicketAndKey MakeTicket(const Key& serverKey, uint32_t uid, std::vector<uint32_t> gids,
                               int64_t expiry, bool blacklistable = false, int keyType = 1) {
  TicketAndKey tk;
  int rc = Security::GenerateTicketAndKeyWithKey(
      keyType, serverKey, nullptr, 0, uid, gids.data(), static_cast<int>(gids.size()),
      static_cast<uint64_t>(expiry), 0, blacklistable, &tk);
  if (rc != 0) tk.Clear();
  return tk;
}

inline uint32_t MyUid() { return port::GetUid(); }

// Key-file text of a message.
inline std::string KeyFileText(const google::protobuf::MessageLite& m) {
  std::string plain = m.SerializeAsString();
  std::string out(static_cast<size_t>(Security::GetEncodedSize(static_cast<int>(plain.size()))),
                  '\0');
  int n = 0;
  Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(plain.data()),
                                          static_cast<int>(plain.size()), &out[0],
                                          static_cast<int>(out.size()), &n);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The files both processes share: the key-file key, key files, ticket
// files. Sets VORN_KEYFILE_KEY_FILE (inherited by the peer) and points the
// user's default ticket file at a file that does not exist.
class SecureFiles {
 public:
  SecureFiles() {
    testutil::UseKeyFileKey(dir_, testutil::TestKey(77));
    setenv("VORN_TICKETFILE_LOCATION", dir_.File("no-default-ticket").c_str(), 1);
  }
  std::string KeyFile(const std::string& name, const Key& k) {
    std::string p = dir_.File(name);
    testutil::WriteFile(p, KeyFileText(k) + "\n");
    return p;
  }
  std::string TicketFile(const std::string& name,
                         const std::vector<std::pair<std::string, TicketAndKey>>& entries) {
    std::string text;
    for (auto& e : entries) text += e.first + " " + KeyFileText(e.second) + "\n";
    std::string p = dir_.File(name);
    testutil::WriteFile(p, text);
    return p;
  }
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
};

// Makes the cluster secure in this process (once per name).
inline void SecureCluster(const char* cluster) {
  Security* sec = Security::GetInstance();
  sec->SetClusterOption(cluster, "secure", "true");
  sec->SetParsingDone();
}

// The secure peer process (testing/securepeer): started with fork and exec;
// commands go to its standard input, answers come back a line each.
class SecurePeer {
 public:
  SecurePeer() = default;
  SecurePeer(const SecurePeer&) = delete;
  SecurePeer& operator=(const SecurePeer&) = delete;
  ~SecurePeer() { Stop(); }

  // Returns the port it listens on, or 0. As with PeerProcess, a port this
  // process still has a binding to is not used.
  uint16_t Start(const std::vector<std::string>& args) {
    for (int i = 0; i < 8; i++) {
      uint16_t p = StartOnce(args);
      if (p == 0 || !testutil::HasBindingTo(kLoopback, p)) return p;
      Stop();
    }
    return 0;
  }

 private:
  uint16_t StartOnce(const std::vector<std::string>& args) {
#ifdef VORN_SECUREPEER
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VORN_SECUREPEER));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VORN_SECUREPEER, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line = NextLine();
    unsigned p = 0;
    if (sscanf(line.c_str(), "PORT %u", &p) != 1) return 0;
    port_ = static_cast<uint16_t>(p);
    return port_;
#else
    (void)args;
    return 0;
#endif
  }

 public:
  // Sends a command and returns its answer (asynchronous lines are kept
  // for WaitFor).
  std::string Do(const std::string& cmd) {
    std::string l = cmd + "\n";
    if (write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    for (;;) {
      std::string line = NextLine();
      if (line.empty()) return "";
      if (line.rfind("CALLBACK", 0) == 0) {
        async_.push_back(line);
        continue;
      }
      return line;
    }
  }

  // The next asynchronous line starting with prefix ("" after the limit).
  std::string WaitFor(const std::string& prefix, int limitMs = kIoLimitMs) {
    for (;;) {
      for (auto it = async_.begin(); it != async_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          std::string l = *it;
          async_.erase(it);
          return l;
        }
      }
      std::string line = NextLine(limitMs);
      if (line.empty()) return "";
      async_.push_back(line);
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
    for (int i = 0; i < 300; i++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // 3: the peer lost memory (sanitizer builds).
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer exit status " << status;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }

 private:
  std::string NextLine(int limitMs = kIoLimitMs) {
    std::string line;
    char c;
    while (line.size() < 4096 && RawWaitReadable(stdout_, limitMs) && read(stdout_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::deque<std::string> async_;
};

// A TCP proxy on 127.0.0.1 in front of a port: forwards both ways, records
// what went each way, and can inject bytes towards the server. One
// connection at a time; a new one replaces the last.
class Proxy {
 public:
  explicit Proxy(uint16_t target) : target_(target) {
    listen_ = RawListen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
    CloseConn();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  uint16_t port() const { return port_; }
  // Bytes of the current (or last) connection.
  std::string ToServer() {
    std::lock_guard<std::mutex> l(mu_);
    return toServer_;
  }
  std::string ToClient() {
    std::lock_guard<std::mutex> l(mu_);
    return toClient_;
  }
  // Writes bytes to the server as if the client sent them.
  void Inject(const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    inject_ += bytes;
  }
  // Connections accepted so far, and how many the server closed.
  int accepted() const { return accepted_.load(); }
  int serverClosed() const { return serverClosed_.load(); }

 private:
  void CloseConn() {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
    client_ = server_ = -1;
  }

  void Run() {
    char buf[65536];
    while (!stop_) {
      std::vector<struct pollfd> fds;
      fds.push_back({listen_, POLLIN, 0});
      if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
      if (server_ >= 0) fds.push_back({server_, POLLIN, 0});
      poll(fds.data(), fds.size(), 5);
      {
        std::string inj;
        {
          std::lock_guard<std::mutex> l(mu_);
          inj.swap(inject_);
        }
        if (!inj.empty() && server_ >= 0) RawWriteAll(server_, inj);
      }
      if (fds[0].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          CloseConn();
          client_ = c;
          server_ = RawConnect(target_);
          if (server_ < 0) CloseConn();  // as if the server refused
          std::lock_guard<std::mutex> l(mu_);
          toServer_.clear();
          toClient_.clear();
          accepted_++;
        }
        continue;
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        bool fromClient = fds[i].fd == client_;
        ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          if (!fromClient) serverClosed_++;
          CloseConn();
          break;
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          (fromClient ? toServer_ : toClient_).append(buf, static_cast<size_t>(n));
        }
        RawWriteAll(fromClient ? server_ : client_, std::string(buf, static_cast<size_t>(n)));
      }
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int client_ = -1;
  int server_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> serverClosed_{0};
  std::mutex mu_;
  std::string toServer_;
  std::string toClient_;
  std::string inject_;
  std::thread thread_;
};

// --- Secure frames, from the format: a 15-byte preamble (totalLen BE,
// flags, ticketLen LE24, hdrLen BE16, reqLen LE24, two check bytes), then
// ticket, header, body, bulk data.

struct SecureFrame {
  bool encrypted = false;
  std::string ticket;
  std::string header;  // as on the wire (a blob when encrypted)
  std::string body;
  std::string bulk;
  size_t wireLen = 0;
};

inline std::string EncodeSecureFrame(const SecureFrame& f) {
  uint32_t total =
      static_cast<uint32_t>(11 + f.ticket.size() + f.header.size() + f.body.size() + f.bulk.size());
  std::string out;
  out.push_back(static_cast<char>(total >> 24));
  out.push_back(static_cast<char>(total >> 16));
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total));
  out.push_back(f.encrypted ? 1 : 0);
  uint32_t t = static_cast<uint32_t>(f.ticket.size());
  out.push_back(static_cast<char>(t));
  out.push_back(static_cast<char>(t >> 8));
  out.push_back(static_cast<char>(t >> 16));
  out.push_back(static_cast<char>(f.header.size() >> 8));
  out.push_back(static_cast<char>(f.header.size()));
  uint32_t r = static_cast<uint32_t>(f.body.size());
  out.push_back(static_cast<char>(r));
  out.push_back(static_cast<char>(r >> 8));
  out.push_back(static_cast<char>(r >> 16));
  out.push_back(static_cast<char>(f.encrypted ? 0 : RawXor(f.header)));
  out.push_back(static_cast<char>(f.encrypted ? 0 : RawXor(f.body)));
  return out + f.ticket + f.header + f.body + f.bulk;
}

// Splits a recorded stream into frames; false when it ends inside one.
inline bool SplitSecureFrames(const std::string& s, std::vector<SecureFrame>* out) {
  size_t off = 0;
  while (off + 15 <= s.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + off;
    uint32_t total = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    SecureFrame f;
    f.encrypted = (p[4] & 1) != 0;
    uint32_t t = uint32_t{p[5]} | (uint32_t{p[6]} << 8) | (uint32_t{p[7]} << 16);
    uint32_t h = (uint32_t{p[8]} << 8) | p[9];
    uint32_t r = uint32_t{p[10]} | (uint32_t{p[11]} << 8) | (uint32_t{p[12]} << 16);
    if (off + 4 + total > s.size() || total < 11 + t + h + r) return false;
    size_t q = off + 15;
    f.ticket = s.substr(q, t);
    f.header = s.substr(q + t, h);
    f.body = s.substr(q + t + h, r);
    f.bulk = s.substr(q + t + h + r, total - 11 - t - h - r);
    f.wireLen = 4 + total;
    out->push_back(f);
    off += 4 + total;
  }
  return off == s.size();
}

inline bool ReadSecureFrame(int s, SecureFrame* f) {
  std::string pre;
  if (!RawReadAll(s, 15, &pre)) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pre.data());
  uint32_t total = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  uint32_t t = uint32_t{p[5]} | (uint32_t{p[6]} << 8) | (uint32_t{p[7]} << 16);
  uint32_t h = (uint32_t{p[8]} << 8) | p[9];
  uint32_t r = uint32_t{p[10]} | (uint32_t{p[11]} << 8) | (uint32_t{p[12]} << 16);
  if (total < 11 + t + h + r) return false;
  f->encrypted = (p[4] & 1) != 0;
  return RawReadAll(s, t, &f->ticket) && RawReadAll(s, h, &f->header) &&
         RawReadAll(s, r, &f->body) && RawReadAll(s, total - 11 - t - h - r, &f->bulk);
}

inline std::string Seal(const Key& k, const std::string& plain) {
  if (plain.empty()) return std::string();
  std::string out(plain.size() + 32, '\0');
  int n = 0;
  Security::Encrypt(k, reinterpret_cast<const uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()), reinterpret_cast<uint8_t*>(&out[0]),
                    static_cast<int>(out.size()), &n);
  return out;
}

// The plaintext of a blob, or false.
inline bool Open(const Key& k, const std::string& blob, std::string* plain) {
  if (blob.empty()) {
    plain->clear();
    return true;
  }
  if (blob.size() <= 32) return false;
  plain->assign(blob.size() - 32, '\0');
  int n = 0;
  return Security::Decrypt(k, reinterpret_cast<const uint8_t*>(blob.data()),
                           static_cast<int>(blob.size()), reinterpret_cast<uint8_t*>(&(*plain)[0]),
                           static_cast<int>(plain->size()), &n) == 0;
}

template <class M>
bool OpenMessage(const Key& k, const std::string& blob, M* m) {
  std::string plain;
  return Open(k, blob, &plain) && m->ParseFromString(plain);
}

// A request header as a client builds it.
inline RpcHeader RequestHeader(uint32_t prog, uint32_t proc, uint64_t seq, uint32_t callId,
                               uint32_t connId, uint32_t epoch = 77) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(epoch);
  h.set_prog_proc((prog << 16) | proc);
  h.set_seq(seq);
  h.set_callid(callId);
  h.set_is_request(true);
  h.set_conn_id(connId);
  return h;
}

// The binding's current session key (copied on the RPC thread).
inline bool SessionKeyOf(RpcBinding* b, Key* out) {
  bool have = false;
  OnRpcThread([&] {
    const Key* k = b->GetSessionKey();
    if (k != nullptr) {
      *out = *k;
      have = true;
    }
  });
  return have;
}

inline uint32_t VersionOf(RpcBinding* b) {
  uint32_t v = 0;
  OnRpcThread([&] { v = b->SessionKeyVersion(); });
  return v;
}

// One echo call of the test program: 0 and the checks of the reply, or the
// call's error.
inline int EchoCall(RpcBinding* b, size_t reqBulk, size_t replyBulk, const std::string& text) {
  std::vector<char> out(reqBulk), in(replyBulk);
  testing::FillPattern(out.data(), out.size(), 11);
  struct iovec ri = {out.data(), out.size()};
  struct iovec ii = {in.data(), in.size()};
  RpcHeader req = testing::TestMessage(static_cast<uint32_t>(replyBulk), text, 5);
  RpcHeader resp;
  int rc = RpcSendAndWait(b, testing::kTestProgram, testing::kEcho, &req, reqBulk > 0 ? 1 : 0, &ri,
                          &resp, replyBulk > 0 ? 1 : 0, &ii, nullptr, nullptr);
  if (rc != 0) return rc;
  std::vector<char> want(replyBulk);
  testing::FillPattern(want.data(), want.size(), 5);
  if (resp.aux_text() != text || resp.seq() != reqBulk ||
      resp.callid() != testing::Checksum(out.data(), out.size()) || want != in) {
    return -1;
  }
  return 0;
}

}  // namespace sectest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSECURE_TESTUTIL_H_
