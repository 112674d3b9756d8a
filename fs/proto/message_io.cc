#include "fs/proto/message_io.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>

namespace vorn {
namespace fs {

bool ParseMessage(const void* data, size_t size, google::protobuf::MessageLite* msg) {
  msg->Clear();
  if (size > kMaxMessageBytes) return false;
  google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data),
                                            static_cast<int>(size));
  in.SetTotalBytesLimit(static_cast<int>(kMaxMessageBytes));
  // The partial parse and the separate required-field test keep the runtime
  // from logging every incomplete message a peer sends.
  return msg->ParsePartialFromCodedStream(&in) && in.ConsumedEntireMessage() &&
         msg->IsInitialized();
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
