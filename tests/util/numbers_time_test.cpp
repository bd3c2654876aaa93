/*
 * Checks that number and time formatting ignore a comma-decimal process locale, that parse_int
 * accepts only a whole in-range text, and that UTC and local time patterns render as expected.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "util/numbers.hpp"
#include "util/time.hpp"

namespace tarn {
namespace {

// Switches the whole process to a comma-decimal locale, as gtk_init would for
// a German user, and restores "C" afterwards.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "run ./scripts/setup"; }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, FormattingIgnoresTheLocale) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  ASSERT_STREQ(buf, "1,5") << "the locale did not take effect, so this test would prove nothing";

  EXPECT_EQ(format_fixed(1.5, 1), "1.5");
  EXPECT_EQ(format_fixed(1234567.891, 2), "1234567.89");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // ties to even
  // -0.5 rounded to no places keeps its sign.
  EXPECT_EQ(format_fixed(-0.5, 0), "-0");
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_int(-1234567), "-1234567");
  EXPECT_EQ(format_int(18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(format_utc_time(0, "%a %d %b %Y %H:%M:%S"), "Thu 01 Jan 1970 00:00:00");
}

TEST(Numbers, ParseIntIsWholeText) {
  EXPECT_EQ(parse_int<int>("42"), 42);
  EXPECT_EQ(parse_int<int>("-7"), -7);
  EXPECT_FALSE(parse_int<int>(""));
  EXPECT_FALSE(parse_int<int>("4 2"));
  EXPECT_FALSE(parse_int<unsigned>("-1"));
  // Values out of range for the target type fail: 256 does not fit a uint8_t and -1 not an
  // unsigned.
  EXPECT_FALSE(parse_int<std::uint8_t>("256"));
}

TEST(Time, UtcAndLocalPatterns) {
  EXPECT_EQ(format_utc_time(1700000000, "%Y%m%dT%H%M%SZ"), "20231114T221320Z");
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // With TZ in a +5:30 zone, 22:13:20 UTC on the 14th becomes 03:43:20 on the 15th. TZ is unset
  // afterwards so later tests see the default zone.
  EXPECT_EQ(format_local_time(1700000000, "%Y-%m-%d %H:%M:%S"), "2023-11-15 03:43:20");
  ::unsetenv("TZ");
  ::tzset();
  // An empty pattern gives an empty string.
  EXPECT_EQ(format_utc_time(0, ""), "");
}

}  // namespace
}  // namespace tarn
