// IPv4 addresses and ports as the wire messages carry them.
//
// An address is a 32-bit number in host byte order whose most significant
// byte is the first number of the dotted form: 10.1.2.3 is 0x0A010203. The
// schemas carry it as uint32 (RPC header) or int32 (servers, connection
// listings); as int32, addresses from 128.0.0.0 up are negative, which is
// expected and travels as a ten-byte varint. Convert to network byte order
// only when filling a socket address. Pure functions; any thread.
#ifndef VORN_FS_PROTO_IPV4_H_
#define VORN_FS_PROTO_IPV4_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {
namespace fs {

// Longest dotted text, "255.255.255.255".
constexpr size_t kMaxIpv4TextLen = 15;

// The address a.b.c.d.
constexpr uint32_t Ipv4FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// Between the uint32 address and the int32 wire fields; bit-for-bit.
inline int32_t Ipv4ToWire(uint32_t ip) { return static_cast<int32_t>(ip); }
inline uint32_t Ipv4FromWire(int32_t wire) { return static_cast<uint32_t>(wire); }

// True for 127.0.0.0/8.
constexpr bool IsLoopbackIpv4(uint32_t ip) { return (ip >> 24) == 127; }

// The dotted text, most significant byte first (at most kMaxIpv4TextLen
// characters).
std::string Ipv4ToString(uint32_t ip);

// Parses exactly four decimal numbers 0 to 255 separated by dots (no sign,
// blanks, leading "0x" or extra text; at most three digits each). Returns
// false and leaves *ip unchanged otherwise.
bool ParseIpv4(const char* text, size_t len, uint32_t* ip);
inline bool ParseIpv4(const std::string& text, uint32_t* ip) {
  return ParseIpv4(text.data(), text.size(), ip);
}

// A port from an int32 wire field: true and *port set for 1 to 65535;
// false for anything else, which no socket can connect to.
bool PortFromWire(int32_t wire, uint16_t* port);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_IPV4_H_
