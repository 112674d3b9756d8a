// Value sets of the CLDB schema's enumerations: every number from -2 to 260 is
// probed against the set the protocol fixes, so a dropped or extra value, a
// closed gap or a shifted range shows up as one failing number.
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/cldb.pb.h"

namespace vorn {
namespace fs {
namespace cldb {
namespace {

using Ranges = std::vector<std::pair<int, int>>;

// One enumeration: a label for failure messages, the generated validity function, and the numbers
// that function should accept. The plain function pointer suffices because each generated IsValid
// takes an int and returns a bool.
struct EnumCase {
  const char* name;
  bool (*is_valid)(int);
  Ranges valid;  // inclusive ranges
};

// Turns inclusive ranges into single numbers: {{0, 0}, {4, 7}} gives 0, 4, 5, 6 and 7. Overlapping
// ranges merge in the set, and a range whose end lies below its start adds nothing.
std::set<int> Expand(const Ranges& ranges) {
  std::set<int> out;
  for (const auto& r : ranges)
    for (int v = r.first; v <= r.second; ++v) out.insert(v);
  return out;
}

// A lone number is written as a range with equal ends, such as {74, 74}. Keep the values within
// the -2 to 260 that the test below probes; the highest now is 224, in CldbProc. A value past that
// span needs a wider loop to be checked.
const EnumCase kEnums[] = {
    {"CldbProc", CldbProc_IsValid, {{1, 26},    {28, 47},   {61, 62},   {71, 72},   {74, 74},
                                    {81, 81},   {85, 95},   {101, 103}, {111, 128}, {135, 136},
                                    {140, 141}, {150, 151}, {153, 154}, {160, 164}, {170, 170},
                                    {180, 183}, {190, 193}, {200, 201}, {204, 205}, {221, 224}}},
    {"CldbEnum2", CldbEnum2_IsValid, {{1, 31}, {35, 48}, {50, 78}, {80, 83}, {101, 112}}},
    {"NodeState", NodeState_IsValid, {{1, 7}, {11, 11}, {15, 17}, {25, 25}}},
    {"Service", Service_IsValid, {{0, 2}}},
    {"CldbEnum5", CldbEnum5_IsValid, {{0, 0}, {4, 7}}},
    {"CldbEnum6", CldbEnum6_IsValid, {{0, 0}, {4, 9}, {12, 12}, {16, 16}}},
    {"CldbEnum7", CldbEnum7_IsValid, {{1, 1}, {3, 13}, {15, 34}, {36, 65}}},
    {"CldbEnum8", CldbEnum8_IsValid, {{1, 4}, {6, 11}}},
    {"PolicyFrequencyEnum", PolicyFrequencyEnum_IsValid, {{1, 10}}},
    {"RetainTimeUnitsEnum", RetainTimeUnitsEnum_IsValid, {{1, 6}}},
    {"PolicyTypeEnum", PolicyTypeEnum_IsValid, {{1, 2}}},
    {"CldbEnum12", CldbEnum12_IsValid, {{1, 11}}},
    {"SecureObjectType", SecureObjectType_IsValid, {{1, 2}}},
    {"MirrorType", MirrorType_IsValid, {{1, 2}}},
    {"DialHomeStatus", DialHomeStatus_IsValid, {{1, 2}}},
    {"RLimitRequestType", RLimitRequestType_IsValid, {{1, 2}}},
    {"RLimitResourceType", RLimitResourceType_IsValid, {{1, 1}}},
    {"ResourceUsageUnit", ResourceUsageUnit_IsValid, {{1, 6}}},
    // Enumerations nested in their messages.
    {"MirrorInfo.MirrorStatus", MirrorInfo_MirrorStatus_IsValid, {{1, 5}}},
    {"SnapshotPolicy.SnapshotCreatePolicy", SnapshotPolicy_SnapshotCreatePolicy_IsValid, {{1, 3}}},
    {"SnapshotPolicy.SnapshotRetainPolicy", SnapshotPolicy_SnapshotRetainPolicy_IsValid, {{1, 2}}},
    {"ContainerChooseCopyResponse.ContainerSelect",
     ContainerChooseCopyResponse_ContainerSelect_IsValid,
     {{0, 2}}},
    {"BlacklistAddRequest.EntityType", BlacklistAddRequest_EntityType_IsValid, {{0, 2}}},
    {"BlacklistListRequest.EntityType", BlacklistListRequest_EntityType_IsValid, {{0, 2}}},
    {"FileServerCommand.FileServerWork", FileServerCommand_FileServerWork_IsValid, {{1, 26}}},
    {"VolumeUpdateRequest.MirrorOp", VolumeUpdateRequest_MirrorOp_IsValid, {{1, 3}}},
    {"SchedulePolicyProcRequest.SchedulePolicyOP",
     SchedulePolicyProcRequest_SchedulePolicyOP_IsValid,
     {{1, 4}}},
    {"DumpInfoRequest.DumpOp", DumpInfoRequest_DumpOp_IsValid, {{1, 11}, {13, 13}, {21, 23}}},
    {"ListVirtualIpRequest.ListType", ListVirtualIpRequest_ListType_IsValid, {{1, 4}}},
};

TEST(CldbEnumsTest, ValueSetsAreExactlyTheProtocols) {
  for (const EnumCase& e : kEnums) {
    std::set<int> valid = Expand(e.valid);
    for (int v = -2; v <= 260; ++v) {
      // Compares in both directions: a listed number must be accepted and an unlisted one refused.
      // For CldbEnum5, 4 must be valid while 1, 2 and 3 must not be.
      EXPECT_EQ(valid.count(v) == 1, e.is_valid(v)) << e.name << " value " << v;
    }
  }
}

// Checks the table above and not the generated code, so a slip in typing the ranges is caught
// independently. For CldbEnum2 the ranges hold 31 + 14 + 29 + 4 + 12 = 90 numbers.
TEST(CldbEnumsTest, SetSizesMatchTheCountsTheProtocolStates) {
  const std::pair<const char*, size_t> kCounts[] = {
      {"CldbProc", 114}, {"CldbEnum2", 90}, {"CldbEnum7", 62}};
  for (const auto& c : kCounts) {
    for (const EnumCase& e : kEnums) {
      // Compared as std::string because two const char* would compare addresses. The names in
      // kCounts must be spelled as in kEnums, since only a matching row is counted.
      if (std::string(e.name) == c.first) {
        EXPECT_EQ(c.second, Expand(e.valid).size()) << c.first;
      }
    }
  }
}

// The range test sees numbers without names, so two procedures that swapped values, say 4 and 5,
// would still pass it. These lines tie each name to its number.
TEST(CldbEnumsTest, ProceduresTheClientCallsHaveTheirNumbers) {
  EXPECT_EQ(4, ContainerLookupProc);
  EXPECT_EQ(5, ContainerRootLookupProc);
  EXPECT_EQ(8, ContainerOnFileServerFailProc);
  EXPECT_EQ(17, VolumePropertiesLookupProc);
  EXPECT_EQ(22, SnapshotRemoveProc);
  EXPECT_EQ(61, ClusterInfoProc);
  EXPECT_EQ(190, GetServerKeyProc);
  EXPECT_EQ(192, GetServerTicketProc);
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
