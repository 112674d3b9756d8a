// Parsing and serialising wire messages with the limits every receiver keeps.
//
// The protobuf runtime accepts inputs up to 2 GiB; a message from a peer may
// be at most kMaxMessageBytes. Serialising never checks required fields (a
// sender sets them itself; the runtime would end the process otherwise).
// Any thread; the message is the caller's.
#ifndef VORN_FS_PROTO_MESSAGE_IO_H_
#define VORN_FS_PROTO_MESSAGE_IO_H_

#include <cstddef>
#include <string>

#include <google/protobuf/message_lite.h>

namespace vorn {
namespace fs {

constexpr size_t kMaxMessageBytes = 64u << 20;

// Clears *msg and parses size bytes into it. Returns false when size exceeds
// kMaxMessageBytes, the bytes are malformed, or a required field is missing
// afterwards; the content of *msg is then not to be used.
bool ParseMessage(const void* data, size_t size, google::protobuf::MessageLite* msg);
inline bool ParseMessage(const std::string& bytes, google::protobuf::MessageLite* msg) {
  return ParseMessage(bytes.data(), bytes.size(), msg);
}

// As ParseMessage, but missing required fields are accepted.
bool ParsePartialMessage(const void* data, size_t size, google::protobuf::MessageLite* msg);

// Appends the wire form of msg to *out, required fields or not. Returns false
// (and appends nothing) when the wire form would exceed kMaxMessageBytes.
bool SerializeMessage(const google::protobuf::MessageLite& msg, std::string* out);

// Checks that the protobuf runtime matches the headers the schemas were
// compiled against; a mismatch ends the process. Called at library start.
void CheckProtobufRuntime();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_MESSAGE_IO_H_
