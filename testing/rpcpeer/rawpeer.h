// RawPeer: a test client of the transport that writes and reads ordinary
// (11-byte preamble) frames with its own encoder, not the library's client,
// so that a test can send what a well-behaved client never would: bulk data
// announced and not sent, several calls in one write, a connection cut by
// FIN or RST in the middle of a message. 127.0.0.1 only; every wait is
// bounded. Header only.
#ifndef VORN_TESTING_RPCPEER_RAWPEER_H_
#define VORN_TESTING_RPCPEER_RAWPEER_H_

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fs/rpc/rpcheader.pb.h"

namespace vorn {
namespace fs {
namespace testing {

// The header of a request to prog.proc (the fields every request carries).
inline RpcHeader RawRequestHeader(uint32_t prog, uint16_t proc, uint32_t callId, uint64_t seq,
                                  uint32_t epoch = 5) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(epoch);
  h.set_prog_proc((prog << 16) | proc);
  h.set_seq(seq);
  h.set_callid(callId);
  h.set_is_request(true);
  return h;
}

// The first bytes of a frame whose bulk data is `bulkLen` bytes long:
// preamble, header and body; the caller sends as much bulk data as it
// likes after them.
inline std::string RawFrameHead(const std::string& header, const std::string& body,
                                uint32_t bulkLen) {
  uint32_t total = static_cast<uint32_t>(7 + header.size() + body.size()) + bulkLen;
  uint8_t hx = 0;
  uint8_t bx = 0;
  for (char c : header) hx ^= static_cast<uint8_t>(c);
  for (char c : body) bx ^= static_cast<uint8_t>(c);
  std::string out;
  out.push_back(static_cast<char>(total >> 24));  // totalLen, big-endian
  out.push_back(static_cast<char>(total >> 16));
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total));
  out.push_back(static_cast<char>(header.size() >> 8));  // hdrLen, big-endian
  out.push_back(static_cast<char>(header.size()));
  out.push_back(static_cast<char>(body.size()));  // reqLen, little-endian
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() >> 16));
  out.push_back(static_cast<char>(hx));
  out.push_back(static_cast<char>(bx));
  return out + header + body;
}

inline std::string RawRequest(const RpcHeader& h, const std::string& body,
                              const std::string& bulk = std::string()) {
  std::string hs;
  h.SerializeToString(&hs);
  return RawFrameHead(hs, body, static_cast<uint32_t>(bulk.size())) + bulk;
}

struct RawReply {
  RpcHeader header;
  std::string body;
  std::string bulk;
};

class RawPeer {
 public:
  static constexpr int kLimitMs = 20000;

  RawPeer() = default;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Close(); }

  bool Connect(uint16_t port) {
    Close();
    s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s_ < 0) return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
      Close();
      return false;
    }
    int one = 1;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
  }

  bool Send(const std::string& bytes) {
    size_t off = 0;
    int64_t end = NowMs() + kLimitMs;
    while (off < bytes.size() && NowMs() < end) {
      ssize_t n = send(s_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        struct pollfd p = {s_, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return off == bytes.size();
  }

  // Waits, bounded, until the peer's kernel acknowledged every byte sent.
  bool WaitSent() {
    for (int i = 0; i < 2000; i++) {
      int pending = 0;
      if (ioctl(s_, SIOCOUTQ, &pending) != 0) return false;
      if (pending == 0) return true;
      usleep(1000);
    }
    return false;
  }

  // The next frame from the server (false on close, garbage or time-out).
  bool Read(RawReply* r) {
    std::string pre;
    if (!ReadN(11, &pre)) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pre.data());
    uint32_t total = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    uint32_t hdrLen = (uint32_t{p[4]} << 8) | p[5];
    uint32_t reqLen = uint32_t{p[6]} | (uint32_t{p[7]} << 8) | (uint32_t{p[8]} << 16);
    if (total < 7 + hdrLen + reqLen || total - 7 - hdrLen - reqLen > (64u << 20)) return false;
    std::string hdr;
    if (!ReadN(hdrLen, &hdr) || !r->header.ParseFromString(hdr)) return false;
    return ReadN(reqLen, &r->body) && ReadN(total - 7 - hdrLen - reqLen, &r->bulk);
  }

  // Whether the server closed the connection (bounded wait).
  bool SeesClose() {
    char c;
    int64_t end = NowMs() + kLimitMs;
    while (NowMs() < end) {
      struct pollfd p = {s_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(s_, &c, 1, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }

  // Ends the connection with FIN (an orderly close).
  void Close() {
    if (s_ >= 0) close(s_);
    s_ = -1;
  }

  // Ends the connection with RST (unread data and all).
  void Reset() {
    if (s_ < 0) return;
    struct linger l = {1, 0};
    setsockopt(s_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }

  int fd() const { return s_; }

 private:
  static int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  }

  bool ReadN(size_t n, std::string* out) {
    out->assign(n, '\0');
    size_t off = 0;
    int64_t end = NowMs() + kLimitMs;
    while (off < n && NowMs() < end) {
      struct pollfd p = {s_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t got = recv(s_, &(*out)[off], n - off, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      off += static_cast<size_t>(got);
    }
    return off == n;
  }

  int s_ = -1;
};

}  // namespace testing
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_RPCPEER_RAWPEER_H_
