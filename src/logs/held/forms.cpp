#include "logs/held/forms.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "logs/held/fold.hpp"
#include "logs/known_secrets.hpp"
#include "logs/redact/text.hpp"
#include "util/text.hpp"

namespace tarn::logs::held {
namespace {

// ---- the forms a value is printed in ----------------------------------

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

struct PercentEncoder {
  std::string_view kept;  // besides letters and digits
  bool blank_as_plus;
};

// The kept sets of the encoders programs use: RFC 3986's unreserved set
// (curl, Python's quote with nothing safe), Python's quote with its default
// "/", a browser's encodeURIComponent and encodeURI, and the two form
// encodings that write a blank as "+".
constexpr std::array<PercentEncoder, 6> kPercentEncoders = {{
    {"-._~", false},
    {"-._~/", false},
    {"-_.!~*'()", false},
    {"-_.!~*'();/?:@&=+$,#", false},
    {"*-._", true},
    {"-._~", true},
}};

Bytes percent_encode(std::string_view value, const PercentEncoder& encoder, const char* hex) {
  Bytes out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (scrub::is_ascii_alnum(ch) || encoder.kept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && encoder.blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_u_escape(Bytes& out, unsigned code) {
  append(out, "\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(code >> shift) & 0xF]);
}

// A JSON string's content; with `ascii`, every character past ASCII as
// \uXXXX (surrogate pairs past the first plane), as Python's json does.
Bytes json_escape(std::string_view value, bool ascii) {
  Bytes out;
  out.reserve(value.size() * 6);  // the most one byte becomes
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = i;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const auto code = next_code_point(value, i);
      if (!code) i = start + 1;  // a stray byte is written as it is
      if (!ascii || !code) {
        append(out, value.substr(start, i - start));
      } else if (*code >= 0x10000) {
        append_u_escape(out, 0xD800 + ((*code - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + ((*code - 0x10000) & 0x3FF));
      } else {
        append_u_escape(out, *code);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\f': append(out, "\\f"); break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      default:
        if (c < 0x20) {
          append_u_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// A Python string literal's content as repr writes it: in single quotes
// (`quote` '\'') the quote is escaped, in double quotes nothing is; with
// `bytes`, every byte past ASCII as \xNN, as a bytes object's repr does.
Bytes python_escape(std::string_view value, char quote, bool bytes) {
  Bytes out;
  out.reserve(value.size() * 4);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      append(out, "\\\\");
    } else if (ch == quote) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      append(out, "\\n");
    } else if (ch == '\r') {
      append(out, "\\r");
    } else if (ch == '\t') {
      append(out, "\\t");
    } else if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
      append(out, "\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The escapes of one string-escaping level.
constexpr int kEscapes = 5;
Bytes escaped(std::string_view value, int which) {
  switch (which) {
    case 0: return json_escape(value, false);
    case 1: return json_escape(value, true);
    case 2: return python_escape(value, '\'', false);
    case 3: return python_escape(value, '"', false);
    default: return python_escape(value, '\'', true);
  }
}

// The base64 characters that `value` alone decides when it stands `align`
// bytes into a longer text (0, 1 or 2 of a group of three) and more may
// follow: the characters that also carry bits of a neighbour are left out.
// URL-safe base64 reads alike once folded (see kFold).
Bytes base64_inner(std::string_view value, int align) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  out.reserve((value.size() + 2) / 3 * 4 + 4);
  std::uint32_t bits = 0;
  int count = align * 8;  // the neighbour's bits, as zeros
  std::size_t skip = align == 0 ? 0 : static_cast<std::size_t>(align + 1);
  const auto emit = [&](std::uint32_t six) {
    if (skip > 0) {
      --skip;
    } else {
      out.push_back(kAlphabet[six & 0x3F]);
    }
  };
  for (const char ch : value) {
    bits = (bits << 8) | static_cast<unsigned char>(ch);
    count += 8;
    while (count >= 6) {
      count -= 6;
      emit(bits >> count);
    }
    bits &= (1u << count) - 1;
  }
  // A last character that holds fewer than six of the value's bits also
  // holds the next byte's, or the padding's: not decided by the value.
  ::explicit_bzero(&bits, sizeof(bits));
  return out;
}

Bytes hex_of(std::string_view value) {
  Bytes out;
  out.reserve(value.size() * 2);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0xF]);
  }
  return out;
}

// The value inside single quotes as a shell writes a "'" in it: closed,
// the quote in double quotes or escaped, opened again.
Bytes shell_quoted(std::string_view value, std::string_view quote) {
  Bytes out;
  out.reserve(value.size() * 5);
  for (const char ch : value) {
    if (ch == '\'') {
      append(out, quote);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// ---- each form once ------------------------------------------------------

// Adds `form` read through `map` unless a form already reads the same.
void add_form(std::vector<Form>& forms, std::string_view form, const Map& map, bool base64) {
  Bytes read = read_through(form, map);
  if (read.size() < kShortestHeldSecret) return;
  for (Form& f : forms) {
    if (view(f.bytes) == view(read)) {
      f.base64 = f.base64 || base64;
      return;
    }
  }
  forms.push_back({std::move(read), base64});
}

// Every form of `value`, each handed to `add(form, base64)` once made; the
// forms of a value read through kSame also in the cases and alphabet that
// kFold reads alike. A value longer than kLongestWithEveryForm is held as
// written, percent-encoded once, in base64 and in hex only: its build stays
// bounded.
template <class Add>
void add_forms_of(std::string_view value, bool folded, Add add) {
  add(value, false);
  if (value.size() <= kLongestWithEveryForm) {
    for (const PercentEncoder& encoder : kPercentEncoders) {
      for (const char* hex : {kUpperHex, kLowerHex}) {
        if (folded && hex == kLowerHex) continue;  // reads as the capitals do
        add(view(percent_encode(value, encoder, hex)), false);
      }
    }
    for (int first = 0; first < kEscapes; ++first) {
      const Bytes once = escaped(value, first);
      add(view(once), false);
      for (int second = 0; second < kEscapes; ++second) add(view(escaped(view(once), second)), false);
    }
    if (value.find('\'') != std::string_view::npos) {
      add(view(shell_quoted(value, "'\"'\"'")), false);
      add(view(shell_quoted(value, "'\\''")), false);
    }
  } else {
    // The one percent-encoding most programs write (a link's query, curl).
    add(view(percent_encode(value, kPercentEncoders[0], kUpperHex)), false);
  }
  for (int align = 0; align < 3; ++align) add(view(base64_inner(value, align)), true);
  add(view(hex_of(value)), false);
  if (!folded) {
    // Read as it is, the other cases and the URL-safe alphabet are forms of
    // their own.
    Bytes upper(value.begin(), value.end());
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    add(view(upper), false);
    Bytes hex = hex_of(value);
    for (char& c : hex) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    add(view(hex), false);
    for (int align = 0; align < 3; ++align) {
      Bytes url = base64_inner(value, align);
      for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
      add(view(url), true);
    }
  }
}

}  // namespace

std::vector<Form> forms_of(std::string_view value, bool folded) {
  std::vector<Form> forms;
  const Map& map = folded ? kFold : kSame;
  add_forms_of(value, folded, [&](std::string_view form, bool base64) { add_form(forms, form, map, base64); });
  return forms;
}

}  // namespace tarn::logs::held
