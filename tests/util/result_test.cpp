#include "util/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace tarn {
namespace {

// A Result<bool> must not test as a bool: `if (!r)` would read as "false"
// while it means "failed". Other results keep their explicit test.
static_assert(!std::is_constructible_v<bool, Result<bool>>);
static_assert(!std::is_constructible_v<bool, const Result<bool>&>);
static_assert(std::is_constructible_v<bool, Result<int>>);
static_assert(!std::is_convertible_v<Result<int>, bool>);
static_assert(std::is_constructible_v<bool, Status>);

TEST(ResultOfBool, OkAndValueAreReadApart) {
  struct Row {
    const char* name;
    Result<bool> result;
    bool ok;
    bool value;
  };
  const Row rows[] = {
      {"true value", true, true, true},
      {"false value", false, true, false},
      {"failure", fail("no answer"), false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.result.ok(), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(row.result.value(), row.value) << row.name;
    } else {
      EXPECT_EQ(row.result.error(), "no answer") << row.name;
    }
  }
}

}  // namespace
}  // namespace tarn
