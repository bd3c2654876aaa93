/*
 * Formats a time_t as local or UTC text through strftime_l, always under one shared "C" locale,
 * and enlarges the output buffer until the result fits.
 */
#include "util/time.hpp"

#include <clocale>
#include <locale.h>

namespace tarn {
namespace {

locale_t c_locale() {
  // Created once on first use and shared by every later call.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

std::string format(const std::tm& tm, std::string_view pattern) {
  const std::string fmt(pattern);
  std::string out(64 + pattern.size() * 4, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    const std::size_t n = strftime_l(out.data(), out.size(), fmt.c_str(), &tm, c_locale());
    // A result of zero can mean the text did not fit or that it is empty, and only an empty
    // pattern counts as empty. For a two-character pattern the buffer tries 72, 288, 1152 and 4608
    // bytes, and then returns empty.
    if (n > 0 || fmt.empty()) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);  // zero may also mean "did not fit"
  }
  return {};
}

}  // namespace

std::string format_local_time(std::time_t t, std::string_view pattern) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return format(tm, pattern);
}

std::string format_utc_time(std::time_t t, std::string_view pattern) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format(tm, pattern);
}

}  // namespace tarn
