/*
 * Checks that parse_semver splits major, minor, patch, pre-release and build text. It must refuse
 * missing or extra parts, leading zeros, empty identifiers, bad characters, surrounding space and
 * numbers too large to hold.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "util/semver.hpp"

namespace tarn {
namespace {

TEST(SemVer, Parsing) {
  EXPECT_EQ(parse_semver("1.0.0-rc.1+build.5"), (SemVer{1, 0, 0, "rc.1", "build.5"}));
  EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-0a.x-y+001"), (SemVer{1, 2, 3, "0a.x-y", "001"}));
  for (std::string_view bad : {"", "0.2", "0.2.18.1", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3+",
                               "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.-3", " 1.2.3", "1.2.3 ",
                               "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarn
