// libFuzzer target for the held values: a value drawn from the input is
// held, and each form a program prints it in (as it is, in capitals,
// percent-encoded, JSON- and repr-escaped once and twice, shell-quoted,
// base64 alone or after a user, in hex, folded over two lines, cut short)
// is planted between neighbour bytes from the input and a stray escape or
// percent sign. No form may show, whatever stands beside it. The forms are
// written here, not taken from the scrubber's own encoders.
//
// Input: byte 0 the value's length (8 to 39), bytes 1-2 the stray prefix and
// suffix, byte 3 how many neighbour bytes stand on each side, then the
// value, then the neighbour bytes.
//
// Built only with -DTARN_FUZZ=ON and clang; see tests/logs/CMakeLists.txt.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logs/known_secrets.hpp"

namespace {

[[noreturn]] void violated(const char* what, std::string_view text, std::string_view out) {
  std::fprintf(stderr, "property violated: %s\n  text: %.*s\n  out:  %.*s\n", what, static_cast<int>(text.size()),
               text.data(), static_cast<int>(out.size()), out.data());
  std::abort();
}

constexpr std::array<std::string_view, 14> kStrays = {"",   "%",    "%4",  "%c", "%C", "\\", "\\\\",
                                                      "\\u00", "\\x", "%25", "'",  "\"", "%%\\", "\\\\%2"};

constexpr char kHex[] = "0123456789ABCDEF";

std::string percent(std::string_view v, std::string_view kept, bool plus, bool small) {
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || (c != 0 && kept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      char hi = kHex[c >> 4], lo = kHex[c & 15];
      if (small) {
        if (hi >= 'A') hi = static_cast<char>(hi - 'A' + 'a');
        if (lo >= 'A') lo = static_cast<char>(lo - 'A' + 'a');
      }
      out += '%';
      out += hi;
      out += lo;
    }
  }
  return out;
}

// JSON's escapes as Python's json and a browser write them (small hex
// digits), characters past ASCII kept.
std::string json(std::string_view v) {
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += static_cast<char>(kHex[c >> 4] | 0x20);
      out += static_cast<char>(kHex[c & 15] | 0x20);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string repr(std::string_view v) {
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\'' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += static_cast<char>(kHex[c >> 4] | 0x20);
      out += static_cast<char>(kHex[c & 15] | 0x20);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string base64(std::string_view v, bool url, bool pad) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= v.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(v[i]) << 16) | (static_cast<unsigned char>(v[i + 1]) << 8) |
                            static_cast<unsigned char>(v[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (i + 1 == v.size()) {
    const std::uint32_t n = static_cast<unsigned char>(v[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == v.size()) {
    const std::uint32_t n = (static_cast<unsigned char>(v[i]) << 16) | (static_cast<unsigned char>(v[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string hex(std::string_view v, bool small) {
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    out += small ? static_cast<char>(kHex[c >> 4] | 0x20) : kHex[c >> 4];
    out += small ? static_cast<char>(kHex[c & 15] | 0x20) : kHex[c & 15];
  }
  return out;
}

std::string upper(std::string v) {
  for (char& c : v) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return v;
}

std::string replaced(std::string_view v, char from, std::string_view to) {
  std::string out;
  for (const char c : v) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// `text` without the bytes that tell nothing alone.
std::string telling(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\\') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t length = 8 + data[0] % 32;
  if (size < 4 + length) return 0;
  // The value: printable ASCII, a blank, a tab or "é" for a byte of the
  // input, so that each encoder's kept set and escapes are met.
  std::string value;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = data[4 + i];
    if (b >= 0xF0) {
      value += "\xc3\xa9";
    } else if (b >= 0xE8) {
      value += '\t';
    } else {
      value += static_cast<char>(0x20 + b % 0x5F);
    }
  }
  const std::string_view before_stray = kStrays[data[1] % kStrays.size()];
  const std::string_view after_stray = kStrays[data[2] % kStrays.size()];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4 + length, size - 4 - length);
  const std::size_t side = std::min<std::size_t>(data[3] % 16, rest.size() / 2);
  const std::string_view before = rest.substr(0, side);
  const std::string_view after = rest.substr(side, side);

  tarn::logs::testing::forget_held_secrets();
  tarn::logs::hold_secret(value);

  std::vector<std::string> forms = {
      value,
      upper(value),
      percent(value, "-._~", false, false),
      percent(value, "-._~", false, true),
      percent(value, "-._~/", false, false),
      percent(value, "-_.!~*'()", false, false),
      percent(value, "-_.!~*'();/?:@&=+$,#", false, false),
      percent(value, "*-._", true, false),
      percent(value, "-._~", true, true),
      json(value),
      json(json(value)),
      repr(value),
      repr(json(value)),
      json(repr(value)),
      replaced(value, '\'', "'\"'\"'"),
      replaced(value, '\'', "'\\''"),
      base64(value, false, true),
      base64(value, false, false),
      base64(value, true, true),
      base64(value, true, false),
      base64("ada:" + value, false, true),
      base64("ab:" + value, false, true),
      base64("a:" + value, true, false),
      base64(std::string("\0ada\0", 5) + value, false, true),
      hex(value, true),
      hex(value, false),
  };
  // Folded at a line break and cut short after 16 bytes: of a value of
  // letters and digits, so that each piece is one a line fold or a cut
  // leaves as it is.
  std::string word;
  for (const char c : value) {
    static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    word += kAlnum[static_cast<unsigned char>(c) % kAlnum.size()];
  }
  while (word.size() < 20) word += word;
  tarn::logs::hold_secret(word);
  const std::size_t fold = 4 + data[0] % (word.size() - 8);
  forms.push_back(word.substr(0, fold) + (data[1] % 2 ? "\n" : "\r\n  ") + word.substr(fold));
  const std::size_t cut = 16 + data[2] % (word.size() - 16 + 1);
  forms.push_back(word.substr(0, cut) + (data[3] % 2 ? "..." : "\xe2\x80\xa6"));

  for (const std::string& form : forms) {
    std::string text(before);
    text.append(before_stray).append(form).append(after_stray).append(after);
    // A marker of a byte the text does not hold cannot make a form with
    // what stands beside it.
    std::array<bool, 256> used{};
    for (const char c : text) used[static_cast<unsigned char>(c)] = true;
    int marker = 1;
    while (marker < 256 && used[marker]) ++marker;
    if (marker == 256) continue;
    std::string out;
    if (!tarn::logs::hide_held_secrets(text, std::string(1, static_cast<char>(marker)), out)) {
      violated("a form of a held value is not found", text, form);
    }
    // What stays of the form's own bytes: no 8 in a row may show, read
    // without blanks, tabs, line breaks and backslashes (these tell nothing
    // alone, and those at a form's ends may stay), nor what the text around
    // the form holds anyway.
    std::string around(before);
    around.append(before_stray).append(1, static_cast<char>(marker)).append(after_stray).append(after);
    const std::string_view printed(form);
    const std::string content = telling(printed.ends_with("...") ? printed.substr(0, printed.size() - 3) : printed);
    const std::string shown = telling(out);
    const std::string beside = telling(around);
    for (std::size_t i = 0; i + 8 <= content.size(); ++i) {
      const std::string_view piece = std::string_view(content).substr(i, 8);
      if (beside.find(piece) != std::string::npos) continue;
      if (shown.find(piece) != std::string::npos) violated("a piece of a held value's form shows", text, out);
    }
  }
  return 0;
}
