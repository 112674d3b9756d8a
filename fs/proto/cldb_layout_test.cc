// Layout of the larger CLDB messages, probed through the wire alone: which
// field numbers a message declares and how many fields of each kind it has.
// Where the protocol describes a message in words ("twenty-nine unsigned
// 64-bit and twelve unsigned 32-bit numbers, ...") the expectations restate
// that account, which is independent of the field tables; elsewhere they are
// the tables counted by kind. A field typed with the wrong width or
// signedness, or a number declared in the wrong place, shows up.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/cldb.pb.h"
#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace cldb {
namespace {

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Tag(int number, int wire_type) {
  return Varint(static_cast<uint64_t>(number) << 3 | wire_type);
}

// Parses `bytes` into a fresh M; returns whether a declared field took them
// (nothing went to the unknown-field store) and the message written back.
template <typename M>
bool Taken(const std::string& bytes, std::string* written = nullptr) {
  M m;
  if (!m.ParsePartialFromString(bytes) || !m.unknown_fields().empty()) return false;
  if (written) *written = m.SerializePartialAsString();
  return true;
}

// The kind of field `number` as the wire shows it: "i32", "u32", "v64"
// (int64 and uint64 look alike on the wire), "bool", "enum", "str" (string
// or bytes), "msg", "f64", "f32"; "*" marks a list, "*p" a packed one. Empty
// when the message does not declare the number.
template <typename M>
std::string KindOf(int number) {
  const std::string tag0 = Tag(number, 0);
  const std::string tag2 = Tag(number, 2);
  std::string one;  // an encoding of one value the field takes
  bool varint = true;
  if (Taken<M>(tag0 + Varint(1))) {
    one = tag0 + Varint(1);
  } else if (Taken<M>(tag0 + Varint(0))) {
    one = tag0 + Varint(0);
  } else if (Taken<M>(tag2 + Varint(0))) {
    one = tag2 + Varint(0);
    varint = false;
  } else if (Taken<M>(Tag(number, 1) + std::string(8, '\0'))) {
    return "f64";
  } else if (Taken<M>(Tag(number, 5) + std::string(4, '\0'))) {
    return "f32";
  } else {
    return "";
  }
  std::string single, twice;
  Taken<M>(one, &single);
  Taken<M>(one + one, &twice);
  const bool list = twice.size() > single.size();
  const bool packed = varint && (static_cast<unsigned char>(single[0]) & 7) == 2;
  std::string base;
  if (!varint) {
    // A message cannot hold the lone byte 07 (wire type 7); a string can.
    base = Taken<M>(tag2 + Varint(1) + "\x07") ? "str" : "msg";
  } else {
    std::string a, b;
    if (!Taken<M>(tag0 + Varint(~uint64_t{0}), &a)) {
      base = "enum";  // -1 belongs to no enumeration of the schema
    } else {
      Taken<M>(tag0 + Varint((uint64_t{1} << 32) + 1), &b);
      // Value bytes written back for 2^64-1 and for 2^32+1.
      size_t head = tag0.size() + (packed ? 1 : 0);
      size_t la = a.size() - head, lb = b.size() - head;
      if (la == 1)
        base = "bool";
      else if (la == 10 && lb == 1)
        base = "i32";
      else if (la == 5 && lb == 1)
        base = "u32";
      else if (la == 10 && lb == 5)
        base = "v64";
      else
        base = "varint?";
    }
  }
  return base + (list ? (packed ? "*p" : "*") : "");
}

template <typename M>
std::map<int, std::string> Layout(int up_to) {
  std::map<int, std::string> out;
  for (int n = 1; n <= up_to; ++n) {
    std::string k = KindOf<M>(n);
    if (!k.empty()) out[n] = k;
  }
  return out;
}

std::set<int> Numbers(const std::vector<std::pair<int, int>>& ranges) {
  std::set<int> out;
  for (const auto& r : ranges)
    for (int n = r.first; n <= r.second; ++n) out.insert(n);
  return out;
}

struct LayoutCase {
  const char* what;
  std::map<int, std::string> (*layout)();
  std::set<int> numbers;
  std::map<std::string, int> kinds;
};

template <typename M>
std::map<int, std::string> L() {
  return Layout<M>(64);
}

const LayoutCase kCases[] = {
    {"FileServerHeartbeatStats",
     L<FileServerHeartbeatStats>,
     Numbers({{1, 51}}),
     {{"v64", 29 + 3}, {"u32", 12}, {"i32", 1}, {"bool", 4}, {"msg", 1}, {"msg*", 1}}},
    {"FileServerRegisterRequest",
     L<FileServerRegisterRequest>,
     Numbers({{1, 4}, {7, 23}}),
     {{"msg*", 4},
      {"msg", 4},
      {"str", 4},
      {"str*", 2},
      {"v64", 1},
      {"i32", 1},
      {"u32", 2},
      {"bool", 3}}},
    {"FileServerRegisterResponse",
     L<FileServerRegisterResponse>,
     Numbers({{1, 16}}),
     {{"i32", 2},
      {"msg*", 1},
      {"msg", 5},
      {"str*", 4},
      {"str", 1},
      {"u32", 1},
      {"v64", 1},
      {"bool", 1}}},
    {"FileServerHeartbeatRequest",
     L<FileServerHeartbeatRequest>,
     Numbers({{1, 2}, {6, 6}, {8, 16}}),
     {{"msg", 4}, {"msg*", 2}, {"v64", 1}, {"i32", 1}, {"bool", 4}}},
    {"FileServerHeartbeatResponse",
     L<FileServerHeartbeatResponse>,
     Numbers({{1, 25}}),
     {{"msg*", 2}, {"msg", 4}, {"str*", 5 + 1}, {"i32", 5}, {"u32", 5}, {"v64", 2}, {"bool", 1}}},
    {"VirtualIPInfo",
     L<VirtualIPInfo>,
     Numbers({{1, 9}}),
     {{"msg", 2}, {"msg*", 2}, {"v64", 4}, {"str", 1}}},
    {"FileServerProperties",
     L<FileServerProperties>,
     Numbers({{1, 12}}),
     {{"msg*", 1}, {"str", 3}, {"v64", 2}, {"i32", 2}, {"str*", 1}, {"bool", 3}}},
    {"FileServerCommand",
     L<FileServerCommand>,
     Numbers({{1, 2}, {5, 14}, {16, 25}}),
     {{"enum", 1}, {"msg", 13}, {"msg*", 1}, {"bool", 2}, {"i32", 2}, {"str", 2}, {"v64", 1}}},
    {"ContainerUsage", L<ContainerUsage>, Numbers({{1, 5}}), {{"u32", 1}, {"v64", 3}, {"msg", 1}}},
    {"ContainerSizeInfo", L<ContainerSizeInfo>, Numbers({{1, 9}}), {{"i32", 7}, {"v64", 2}}},
    {"ContainerInfo",
     L<ContainerInfo>,
     Numbers({{1, 3}, {8, 13}, {15, 28}}),
     {{"i32", 11}, {"bool", 3}, {"enum", 1}, {"msg", 1}, {"msg*", 3}, {"v64", 3}, {"str", 1}}},
    {"VolumeProperties",
     L<VolumeProperties>,
     Numbers({{1, 15}, {17, 21}, {23, 38}}),
     {{"msg", 9}, {"v64", 6}, {"bool", 9}, {"str", 3}, {"i32", 8}, {"u32", 1}}},
    {"SnapshotInfo",
     L<SnapshotInfo>,
     Numbers({{1, 1}, {4, 19}, {33, 33}}),
     {{"i32", 5}, {"v64", 7}, {"str", 3}, {"bool", 3}}},
    {"ClusterInfoResponse",
     L<ClusterInfoResponse>,
     Numbers({{1, 4}, {6, 20}}),
     {{"i32", 1}, {"v64", 8}, {"u32", 4}, {"msg", 2}, {"str", 3}, {"f64", 1}}},
    {"DumpInfoRequest",
     L<DumpInfoRequest>,
     Numbers({{1, 21}, {25, 25}, {30, 30}}),
     {{"i32*", 1}, {"msg", 3}, {"enum", 1}, {"i32", 13}, {"str", 3}, {"v64", 2}}},
    {"DumpInfoResponse",
     L<DumpInfoResponse>,
     Numbers({{1, 22}, {26, 27}}),
     {{"i32", 1}, {"msg", 5}, {"msg*", 8}, {"bool", 9}, {"v64", 1}}},
    {"MirrorStartRequest",
     L<MirrorStartRequest>,
     Numbers({{1, 3}, {5, 13}}),
     {{"enum", 1}, {"str", 2}, {"bool", 3}, {"v64", 1}, {"msg", 3}, {"i32", 1}, {"u32", 1}}},
    {"FileServerActiveContainerReportRequest",
     L<FileServerActiveContainerReportRequest>,
     Numbers({{21, 22}, {24, 25}, {28, 32}, {34, 35}, {40, 41}}),
     {{"msg*", 4}, {"msg", 7}, {"bool", 1}, {"v64", 1}}},
    {"DbNodeStats", L<DbNodeStats>, Numbers({{1, 4}}), {{"u32*p", 1}, {"v64*p", 3}}},
    {"TabletInfo",
     L<TabletInfo>,
     Numbers({{1, 3}, {28, 28}}),
     {{"i32", 1}, {"msg", 1}, {"msg*", 1}, {"u32", 1}}},
};

TEST(CldbLayoutTest, LargeMessagesHaveTheNumbersAndKindsTheProtocolStates) {
  for (const LayoutCase& c : kCases) {
    std::map<int, std::string> layout = c.layout();
    std::set<int> numbers;
    std::map<std::string, int> kinds;
    for (const auto& f : layout) {
      numbers.insert(f.first);
      ++kinds[f.second];
    }
    EXPECT_EQ(c.numbers, numbers) << c.what;
    EXPECT_EQ(c.kinds, kinds) << c.what;
  }
}

// The probe itself, on fields whose kinds the byte examples already fix.
TEST(CldbLayoutTest, ProbeTellsKindsApart) {
  EXPECT_EQ("i32*", KindOf<ContainerLookupRequest>(1));
  EXPECT_EQ("bool", KindOf<ContainerLookupRequest>(2));
  EXPECT_EQ("msg", KindOf<ContainerLookupRequest>(3));
  EXPECT_EQ("", KindOf<ContainerLookupRequest>(7));
  EXPECT_EQ("u32", KindOf<FileServerStaleMsg>(1));
  EXPECT_EQ("i32", KindOf<FileServerStaleResponse>(1));
  EXPECT_EQ("str*", KindOf<ClusterTopologyResponse>(1));
  EXPECT_EQ("enum*", KindOf<SnapshotPolicy>(1));
  EXPECT_EQ("enum", KindOf<FileServerRemoveRequest>(6));
  EXPECT_EQ("f64", KindOf<ClusterInfoResponse>(19));
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
