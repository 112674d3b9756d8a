#include "fs/proto/message_io.h"

#include <google/protobuf/stubs/common.h>

namespace vorn {
namespace fs {

bool ParseMessage(const void* data, size_t size, google::protobuf::MessageLite* msg) {
  if (size > kMaxMessageBytes) {
    msg->Clear();
    return false;
  }
  return msg->ParseFromArray(data, static_cast<int>(size));
}

bool ParsePartialMessage(const void* data, size_t size, google::protobuf::MessageLite* msg) {
  if (size > kMaxMessageBytes) {
    msg->Clear();
    return false;
  }
  return msg->ParsePartialFromArray(data, static_cast<int>(size));
}

bool SerializeMessage(const google::protobuf::MessageLite& msg, std::string* out) {
  if (msg.ByteSizeLong() > kMaxMessageBytes) return false;
  return msg.AppendPartialToString(out);
}

void CheckProtobufRuntime() { GOOGLE_PROTOBUF_VERIFY_VERSION; }

}  // namespace fs
}  // namespace vorn
