// The bytes of one RPC message on a TCP connection, both directions:
//
//   preamble | ticket (secure preamble only) | RpcHeader | body | bulk data
//
// Ordinary preamble, 11 bytes: totalLen (4, big-endian), hdrLen (2,
// big-endian), reqLen (3, little-endian), hdrXor, bodyXor. Secure preamble,
// 15 bytes: totalLen (4, BE), flags (1; bit 0 = header and body encrypted),
// ticketLen (3, LE), hdrLen (2, BE), reqLen (3, LE), hdrXor, bodyXor. The
// mixed byte orders are part of the format. totalLen counts every byte after
// itself. A preamble of zeros with nothing after it is a wake-up message.
//
// Pure functions; no I/O.
#ifndef VORN_FS_RPC_RPCWIRE_H_
#define VORN_FS_RPC_RPCWIRE_H_

#include <cstddef>
#include <cstdint>

// The program numbers (ProgramId::SecureServer, ProgramId::RpcAdminServer,
// ProgramId::Cldb, ...).
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// Program 1 is never served: a reply addressed to it is a reject whose
// procedure is the reason.
constexpr uint32_t ReservedProgramId = 1;
enum RpcRejectReason : uint16_t {
  RejectProgUnavailable = 2,  // program or procedure not served
  RejectAuthFailed = 3,       // authentication or ticket refused
  // The reply could not be framed (too large). A peer that does not know
  // the reason sees a plain reject.
  RejectTooBig = 4,
};

constexpr int kPreambleLen = 11;
constexpr int kSecurePreambleLen = 15;
constexpr uint32_t kMinTotalLen = 12;
constexpr uint32_t kMaxTotalLen = 0x82010007;
constexpr uint32_t kMinHdrLen = 10;
constexpr uint32_t kMaxHdrLen = 150;
// Largest serialised body a sender writes (one less than the field holds).
constexpr uint32_t kMaxBodyLen = 0xFFFFFE;
constexpr uint32_t MaxTicketLen = 0xFFFFFF;
// Bytes an encrypted blob adds to its plaintext (IV and tag).
constexpr uint32_t kEncryptOverhead = 32;

struct Preamble {
  uint32_t totalLen = 0;
  bool encrypted = false;  // secure preamble only
  uint32_t ticketLen = 0;  // secure preamble only
  uint32_t hdrLen = 0;
  uint32_t reqLen = 0;
  uint8_t hdrXor = 0;
  uint8_t bodyXor = 0;
};

inline int PreambleLen(bool secure) { return secure ? kSecurePreambleLen : kPreambleLen; }
// Bytes of the preamble after the totalLen field (7 or 11).
inline uint32_t PreambleRest(bool secure) { return secure ? 11 : 7; }

// XOR of a byte range; 0 for an empty one.
uint8_t XorBytes(const void* p, size_t n);

// Writes PreambleLen(secure) bytes. Lengths must fit their fields.
void EncodePreamble(const Preamble& p, bool secure, uint8_t* out);
// Reads PreambleLen(secure) bytes. An ordinary preamble gives ticketLen 0
// and not encrypted.
void DecodePreamble(const uint8_t* in, bool secure, Preamble* p);

// Why a preamble is refused (all close the connection with 7).
enum PreambleCheck {
  kPreambleOk = 0,
  kPreambleWakeUp,     // totalLen 0: not an error
  kPreambleBadTotal,   // totalLen outside 12 .. 0x82010007
  kPreambleBadHdrLen,  // hdrLen outside 10 .. 150
  kPreambleBadSum,     // ticket + header + body longer than the message
  kPreambleBadBulk,    // bulk data longer than a signed 32-bit count
};
PreambleCheck CheckPreamble(const Preamble& p, bool secure);

// Bulk-data bytes of a checked preamble.
inline uint32_t BulkLength(const Preamble& p, bool secure) {
  return p.totalLen - PreambleRest(secure) - p.ticketLen - p.hdrLen - p.reqLen;
}

// Byte helpers of the format.
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutLE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t GetBE16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t GetLE24(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

// "a.b.c.d" pieces of a host-order IPv4 address, most significant first.
#define VORN_IP4(ip)                                                            \
  static_cast<int>(((ip) >> 24) & 0xff), static_cast<int>(((ip) >> 16) & 0xff), \
      static_cast<int>(((ip) >> 8) & 0xff), static_cast<int>((ip)&0xff)

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCWIRE_H_
