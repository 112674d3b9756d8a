#include "fs/proto/message_io.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "fs/proto/cli.pb.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {
namespace {

TEST(MessageIo, PartialSerialisationAndTheTwoParses) {
  google::protobuf::LogSilencer quiet;
  FileTimeMsg t;
  t.set_sec(1);  // husec, required, is missing
  std::string bytes;
  ASSERT_TRUE(SerializeMessage(t, &bytes));
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));

  FileTimeMsg back;
  EXPECT_FALSE(ParseMessage(bytes, &back));
  EXPECT_TRUE(ParsePartialMessage(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.sec(), 1u);

  t.set_husec(2);
  bytes.clear();
  ASSERT_TRUE(SerializeMessage(t, &bytes));
  EXPECT_TRUE(ParseMessage(bytes, &back));
  EXPECT_EQ(back.husec(), 2u);

  EXPECT_FALSE(ParseMessage(std::string("\x08", 1), &back)) << "truncated varint";
}

TEST(MessageIo, SerialiseAppends) {
  Limiter l;
  l.set_opt_num_1(1);
  std::string out = "x";
  ASSERT_TRUE(SerializeMessage(l, &out));
  EXPECT_EQ(out, std::string("x\x08\x01", 3));
}

TEST(MessageIo, MessagesAboveTheLimitAreRefused) {
  // A valid encoding one byte over the limit: one bytes field of the right
  // length, so only the limit can refuse it.
  FeatureList big;
  big.add_features(std::string(kMaxMessageBytes - 5, 'a'));
  std::string bytes;
  ASSERT_TRUE(SerializeMessage(big, &bytes));
  ASSERT_EQ(bytes.size(), kMaxMessageBytes);
  FeatureList back;
  EXPECT_TRUE(ParseMessage(bytes, &back));

  big.mutable_features(0)->push_back('a');
  bytes.clear();
  EXPECT_FALSE(SerializeMessage(big, &bytes));
  EXPECT_TRUE(bytes.empty());
  bytes = big.SerializeAsString();
  ASSERT_EQ(bytes.size(), kMaxMessageBytes + 1);
  EXPECT_FALSE(ParseMessage(bytes, &back));
  EXPECT_EQ(back.features_size(), 0) << "cleared on refusal";
  EXPECT_FALSE(ParsePartialMessage(bytes.data(), bytes.size(), &back));
}

// Peers send incomplete messages on purpose; refusing one must not write a
// line to the host program's log.
int g_RuntimeLogLines = 0;
void CountLogLine(google::protobuf::LogLevel, const char*, int, const std::string&) {
  g_RuntimeLogLines++;
}

TEST(MessageIo, IncompleteMessagesAreRefusedQuietly) {
  google::protobuf::LogHandler* old = google::protobuf::SetLogHandler(&CountLogLine);
  FileTimeMsg t;
  t.set_sec(1);
  std::string bytes;
  ASSERT_TRUE(SerializeMessage(t, &bytes));
  FileTimeMsg back;
  EXPECT_FALSE(ParseMessage(bytes, &back));
  bytes += std::string("\x10\x02\xff", 3);  // husec, then a truncated field
  EXPECT_FALSE(ParseMessage(bytes, &back));
  google::protobuf::SetLogHandler(old);
  EXPECT_EQ(g_RuntimeLogLines, 0);
}

TEST(MessageIo, RuntimeCheckPasses) { CheckProtobufRuntime(); }

}  // namespace
}  // namespace fs
}  // namespace vorn
