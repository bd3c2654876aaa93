// Text for measuring the scrubbers: ordinary log lines, and shapes generated
// from the scrubbers' own vocabulary (logs::scrubber_vocabulary: every name,
// member, flag and repr word of the credential table, its separators, quotes
// and escapes, and what the hand-written rules turn on), each token repeated
// glued, spaced and before each separator, and seeded random mixes of a few
// tokens; each token and a separator repeated over half the line, then
// blanks to its end; a long run of name characters before a key word; with
// them the shapes that made earlier scrubbers slow (many values glued in one
// word after a long one, runs of quotes, backslashes, escape letters, bytes
// that are not UTF-8, NUL bytes), each of a given size.
// Shared by the linear-time test and bench/redact_bench.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "logs/redact.hpp"

namespace tarn::testing {

inline std::string fill_with(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

inline std::string ordinary_log_lines(std::size_t size) {
  constexpr std::string_view kLines[] = {
      "2026-12-15 09:18:12,431 INFO tarnagent.server GET /api/v1/news?page=2 200 in 41 ms\n",
      "2026-12-15 09:18:12,502 WARNING tarnagent.market quote for RELIANCE came late (1.8 s), using the cached one\n",
      "2026-12-15 09:18:13,017 ERROR tarnagent.llm request failed: timeout after 30 s, retry 2 of 3\n",
      "2026-12-15 09:18:13,120 INFO tarnagent.portfolio holdings refreshed: 14 positions, cash 120530.25 INR\n",
      "2026-12-15 09:18:14,888 DEBUG tarnagent.news fetched https://example.org/feed.xml for ada@example.org\n",
      "2026-12-15 09:18:15,002 INFO tarnagent.server POST /api/v1/chat 200 in 812 ms, session 7c1e, mode paper\n",
  };
  std::string out;
  out.reserve(size + 200);
  for (std::size_t i = 0; out.size() < size; ++i) out += kLines[i % std::size(kLines)];
  out.resize(size);
  return out;
}

struct ScrubShape {
  std::string name;
  std::string text;
};

// Every adversarial shape, one line each, `size` bytes long.
inline std::vector<ScrubShape> adversarial_shapes(std::size_t size) {
  std::string glued(size / 2, 'a');
  glued += ' ';
  glued += fill_with("cookie:\"v\"", size - glued.size());
  return {
      {"glued_header_values", glued},
      {"key_words", fill_with("password token secret api key bearer Authorization ", size)},
      {"key_words_glued", fill_with("\"password\":\"x\",\"apiKey\":\"y\",token=z&", size)},
      {"separators", fill_with("token = : , \"\" '' := ", size)},
      {"quotes", fill_with("Cookie\"'\"'\"'\"'\"'\"'\"'\"'password\"'\"'\"'", size)},
      {"backslashes", fill_with("Cookie\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\token\\\\\\\\\\\"", size)},
      {"escape_letters", fill_with("\\n\\r\\t\\nCookie\\r\\n\\\"", size)},
      {"dash_h", fill_with("-H-H-HCookie-H-H\"-H", size)},
      {"invalid_utf8", fill_with("\xff\xfe\xc3(\xe2\x82 cookie:\xff\xc0\xaf ", size)},
      {"nul_bytes", fill_with(std::string_view("\0\0\0cookie=\0\0password:\0", 22), size)},
      {"name_value_pairs", fill_with("{\"name\":\"Cookie\",\"value\":\"v\"}('Cookie', b'v')-b v --cookie=v ", size)},
  };
}

// Every token of the vocabulary repeated glued, spaced and before each of
// ":" and "="; repeated with ": " or " = " over half the text and then
// blanks; runs of name characters before a key word; seeded random mixes of
// two to four tokens (glued, now and then a blank), and the adversarial
// shapes above; each `size` bytes long. The same seed gives the same texts at
// every size.
inline std::vector<ScrubShape> generated_shapes(std::size_t size) {
  const std::vector<std::string> vocabulary = logs::scrubber_vocabulary();
  std::vector<ScrubShape> shapes;
  for (const std::string& token : vocabulary) {
    shapes.push_back({"'" + token + "' glued", fill_with(token, size)});
    shapes.push_back({"'" + token + "' spaced", fill_with(token + " ", size)});
    for (const std::string_view separator : {":", "="}) {
      if (token != separator) {
        shapes.push_back({"'" + token + std::string(separator) + "' glued", fill_with(token + std::string(separator), size)});
      }
    }
  }
  // A line of values that each run to the line's end, then a long run of
  // blanks: where a value's end is found by walking back over the blanks,
  // every later value inside it walks back over the same run again.
  for (const std::string& token : vocabulary) {
    for (const std::string_view separator : {": ", " = "}) {
      std::string text = fill_with(token + std::string(separator), size / 2);
      text += fill_with(" ", size - text.size());
      shapes.push_back({"'" + token + std::string(separator) + "' to half, then blanks", std::move(text)});
    }
  }
  // One long run of name characters before a key word and its value: a
  // search that restarts inside the run for every character of it costs the
  // square of the run.
  for (const std::string_view unit : {"a-", "a", "a_", "A9"}) {
    for (const std::string_view tail : {" token=x", " api key: x", " password x", " secret key = 'x'", " Cookie: x"}) {
      std::string text = fill_with(unit, size - tail.size());
      text += tail;
      shapes.push_back({"a run of '" + std::string(unit) + "' then '" + std::string(tail) + "'", std::move(text)});
    }
  }
  constexpr int kMixes = 48;
  for (int mix = 0; mix < kMixes; ++mix) {
    std::mt19937 random(20261215 + mix);
    std::vector<std::string> tokens(2 + random() % 3);
    for (std::string& token : tokens) token = vocabulary[random() % vocabulary.size()];
    std::string text;
    text.reserve(size + 64);
    while (text.size() < size) {
      text += tokens[random() % tokens.size()];
      if (random() % 8 == 0) text += ' ';
    }
    text.resize(size);
    std::string name = "mix";
    for (const std::string& token : tokens) name += " '" + token + "'";
    shapes.push_back({std::move(name), std::move(text)});
  }
  for (ScrubShape& shape : adversarial_shapes(size)) shapes.push_back(std::move(shape));
  return shapes;
}

// What the diagnostic report does to a core log: redact_log_lines over the
// text, then redact_secrets on each line it keeps.
inline std::string report_scrub(std::string_view text, std::optional<std::string_view> home) {
  const std::string lines = logs::redact_log_lines(text, home);
  std::string out;
  out.reserve(lines.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    out += logs::redact_secrets(std::string_view(lines).substr(start, end - start), home);
    if (end == lines.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The roads a line takes to where someone reads it, each ending in the
// scrubbers: redact_secrets alone, the event log's pass before it, and the
// diagnostic report's line by line. `whole_text`: one redact_secrets call
// sees every line of the text at once.
struct ScrubRoad {
  const char* name;
  std::function<std::string(std::string_view)> scrub;
  bool whole_text;
};

inline constexpr std::string_view kScrubHome = "/home/u";

inline const std::vector<ScrubRoad>& scrub_roads() {
  static const std::vector<ScrubRoad> all = {
      {"redact_secrets", [](std::string_view t) { return logs::redact_secrets(t, kScrubHome); }, true},
      {"event log",
       [](std::string_view t) { return logs::redact_secrets(logs::redact_log_lines(t, kScrubHome), kScrubHome); }, true},
      {"report", [](std::string_view t) { return report_scrub(t, kScrubHome); }, false},
  };
  return all;
}

}  // namespace tarn::testing
