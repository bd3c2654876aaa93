// Time as text. Patterns use strftime's conversions, always in the "C" locale
// so month and day names do not change with the user's language.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace tarn {

std::string format_local_time(std::time_t t, std::string_view pattern);
std::string format_utc_time(std::time_t t, std::string_view pattern);

inline std::time_t unix_now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace tarn
