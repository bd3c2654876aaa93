// The JSON documents the relay benchmark sends and its stand-in core answers
// with, built alike on both sides.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarn::bench {

// N bytes of an array of small records, padded inside the last string so
// that the document is exactly N bytes (N >= 16).
inline std::string records_of(std::size_t n) {
  std::string out = "[";
  const std::string_view tail = R"({"id":0,"note":""}])";
  for (std::size_t i = 0;; ++i) {
    char record[96];
    const int len = std::snprintf(record, sizeof record, R"({"id":%zu,"title":"item %zu","score":%zu.25,"tags":["a","b"]},)",
                                  i, i, i % 1000);
    if (out.size() + static_cast<std::size_t>(len) + tail.size() > n) break;
    out.append(record, static_cast<std::size_t>(len));
  }
  out.append(R"({"id":0,"note":")");
  out.append(n > out.size() + 3 ? n - out.size() - 3 : 0, 'x');
  out.append("\"}]");
  return out;
}

}  // namespace tarn::bench
