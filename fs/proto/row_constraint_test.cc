#include "fs/proto/row_constraint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace {

TEST(RowConstraintBuild, BoundsAndVersionsAreSentOnlyWhenTheyConstrain) {
  struct Case {
    const char* what;
    int64_t min, max;
    bool withVersions;
    bool hasMin, hasMax, hasVersions;
  };
  const Case cases[] = {
      {"no bounds", kNoMinTimestamp, kNoMaxTimestamp, false, false, false, false},
      {"both bounds", 5, 9, false, true, true, false},
      {"a negative lower bound is a bound", -1, kNoMaxTimestamp, false, true, false, false},
      {"one below the largest is a bound", 0, kNoMaxTimestamp - 1, false, false, true, false},
      {"versions for reads", 0, kNoMaxTimestamp, true, false, false, true},
  };
  for (const Case& c : cases) {
    RowConstraintInput in;
    in.minTimestamp = c.min;
    in.maxTimestamp = c.max;
    in.withVersions = c.withVersions;
    in.maxVersions = 4;
    RowConstraint rc;
    ASSERT_EQ(BuildRowConstraint(in, &rc), 0) << c.what;
    EXPECT_EQ(rc.has_min_timestamp(), c.hasMin) << c.what;
    EXPECT_EQ(rc.has_max_timestamp(), c.hasMax) << c.what;
    EXPECT_EQ(rc.has_max_versions(), c.hasVersions) << c.what;
    if (c.hasMin) {
      EXPECT_EQ(rc.min_timestamp(), c.min);
    }
    if (c.hasMax) {
      EXPECT_EQ(rc.max_timestamp(), c.max);
    }
    EXPECT_EQ(rc.max_versions(), c.hasVersions ? 4 : 1) << c.what;  // unset reads 1
    EXPECT_EQ(rc.qualifiers_size(), 0) << c.what;
  }
}

TEST(RowConstraintBuild, ColumnsAreDealtToTheirFamiliesInOrder) {
  const int32_t ids[] = {7, 3, 9};
  const int32_t counts[] = {2, 0, 1};
  const std::string cols[] = {"a", "b", "c"};
  RowConstraintInput in;
  in.familyIds = ids;
  in.columnsPerFamily = counts;
  in.numFamilies = 3;
  in.columns = cols;
  in.numColumns = 3;
  RowConstraint rc;
  ASSERT_EQ(BuildRowConstraint(in, &rc), 0);
  ASSERT_EQ(rc.qualifiers_size(), 3);
  EXPECT_EQ(rc.qualifiers(0).family_id(), 7);
  EXPECT_EQ(std::vector<std::string>(rc.qualifiers(0).columns().begin(),
                                     rc.qualifiers(0).columns().end()),
            (std::vector<std::string>{"a", "b"}));
  // A family named without columns means the whole family.
  EXPECT_EQ(rc.qualifiers(1).family_id(), 3);
  EXPECT_EQ(rc.qualifiers(1).columns_size(), 0);
  EXPECT_EQ(rc.qualifiers(2).columns(0), "c");
}

TEST(RowConstraintBuild, CountsThatDoNotDescribeTheListsAreRefused) {
  const int32_t ids[] = {1, 2};
  const std::string cols[] = {"a", "b", "c"};
  struct Case {
    const char* what;
    std::vector<int32_t> counts;
    int32_t numFamilies;
    int32_t numColumns;
  };
  const Case cases[] = {
      {"counts ask for more columns than given", {2, 2}, 2, 3},
      {"counts leave columns over", {1, 1}, 2, 3},
      {"columns without families", {}, 0, 1},
      {"a negative count", {-1, 4}, 2, 3},
      {"a negative family count", {}, -1, 0},
  };
  for (const Case& c : cases) {
    RowConstraintInput in;
    in.minTimestamp = 3;
    in.familyIds = ids;
    in.columnsPerFamily = c.counts.empty() ? nullptr : c.counts.data();
    in.numFamilies = c.numFamilies;
    in.columns = cols;
    in.numColumns = c.numColumns;
    RowConstraint rc;
    EXPECT_EQ(BuildRowConstraint(in, &rc), ErrInvalid) << c.what;
    EXPECT_FALSE(rc.has_min_timestamp()) << c.what;
    EXPECT_EQ(rc.qualifiers_size(), 0) << c.what;
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
