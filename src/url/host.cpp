// Hosts: IPv4 in all its number forms, IPv6, opaque hosts and domains.

#include <algorithm>
#include <string_view>
#include <vector>

#include "url/encoding.hpp"
#include "url/internal.hpp"
#include "url/url.hpp"
#include "util/text.hpp"

namespace tarn::url {
namespace {

using internal::is_ascii_digit;
using internal::is_ascii_hex_digit;

// Always yields at least one part, with empty parts kept: "" gives one empty part, and "a.b."
// gives "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, octal with a leading "0", or hex
// with "0x". The text has been through domain to ASCII, which lower-cases
// it, so "0X" never arrives here. Values beyond any valid address saturate,
// which keeps them invalid without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves nothing after the prefix and reads as 0; a lone "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(internal::ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // The cap, 2^40, lies far above any 32-bit value. A long part such as 99999999999999 saturates
    // there and is later refused by the range checks in parse_ipv4.
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

// Whether the host is to be read as an IPv4 address: its last label (a
// trailing dot aside) is decimal digits or a valid IPv4 number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A trailing empty part is a trailing dot and is set aside, unless it is the only part, as for
  // an empty name.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All-digit labels count even when they are no valid number. So "a.09" goes to parse_ipv4 and
  // fails there as invalid_ipv4, rather than becoming a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  // One trailing dot is allowed: "1.2.3.4." reads as four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every part but the last must fit in one byte.
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others left.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  // Pieces are written left to right. compress records the piece index where "::" stood, and the
  // pieces written after it are moved to the end once input runs out.
  Ipv6Address address;
  auto& pieces = address.pieces;
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  const auto eof = [&] { return i >= input.size(); };

  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    // A leading "::" moves past piece 0 before anything is written.
    compress = ++piece;
  }
  while (!eof()) {
    // A ninth piece fails.
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is neither ':' nor '.' and fails below.
    while (length < 4 && !eof() && is_ascii_hex_digit(at(i))) {
      const char c = internal::ascii_lower(at(i));
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++i;
      ++length;
    }
    if (at(i) == '.' && !eof()) {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read were the first IPv4 number, so they are rewound and read again as
      // decimal.
      i -= length;
      // The IPv4 part needs the last two pieces free.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_ascii_digit(at(i))) return std::nullopt;
        while (!eof() && is_ascii_digit(at(i))) {
          const unsigned number = static_cast<unsigned>(at(i) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return std::nullopt;
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++i;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && at(i) == ':') {
      ++i;
      // A ':' that ends the input, as in "1:", fails.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    pieces[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "::1", compress is 1 and piece is 2. So one swap moves pieces[1] to pieces[7] and leaves
    // zeros in between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", all eight pieces must be given.
    return std::nullopt;
  }
  return address;
}

Result<Host, ParseError> parse_opaque_host(std::string_view input) {
  // Bytes are tested one at a time, so '%' and non-ASCII bytes pass. The encoding below then
  // escapes only C0 controls and bytes above 0x7E.
  for (const char c : input) {
    if (internal::is_forbidden_host_code_point(static_cast<unsigned char>(c))) return Failure{ParseError::invalid_host};
  }
  std::string out;
  internal::append_percent_encoded(out, input, internal::EncodeSet::c0_control);
  return out.empty() ? Host::empty() : Host::opaque(std::move(out));
}

}  // namespace

Host Host::domain(std::string ascii_name) {
  Host host;
  host.kind_ = HostKind::domain;
  host.name_ = std::move(ascii_name);
  return host;
}

Host Host::opaque(std::string text) {
  Host host;
  host.kind_ = HostKind::opaque;
  host.name_ = std::move(text);
  return host;
}

Host Host::empty() { return Host{}; }

Host Host::ipv4(Ipv4Address address) {
  Host host;
  host.kind_ = HostKind::ipv4;
  host.v4_ = address;
  return host;
}

Host Host::ipv6(const Ipv6Address& address) {
  Host host;
  host.kind_ = HostKind::ipv6;
  host.v6_ = address;
  return host;
}

std::optional<IpAddress> Host::ip() const {
  // Domain, opaque and empty hosts give nothing.
  if (kind_ == HostKind::ipv4) return IpAddress{v4_};
  if (kind_ == HostKind::ipv6) return IpAddress{v6_};
  return std::nullopt;
}

std::string Host::serialize() const {
  switch (kind_) {
    case HostKind::ipv4:
      return to_string(v4_);
    case HostKind::ipv6:
      // Only IPv6 is bracketed.
      return "[" + to_string(v6_) + "]";
    case HostKind::domain:
    case HostKind::opaque:
      return name_;
    case HostKind::empty:
      break;
  }
  // An empty host serialises as "".
  return {};
}

Result<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  // Brackets are checked before the opaque branch, so IPv6 literals parse the same way for special
  // and non-special schemes.
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing ']' fails.
    if (input.size() < 2 || input.back() != ']') return Failure{ParseError::invalid_ipv6};
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure{ParseError::invalid_ipv6};
    return Host::ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return Failure{ParseError::missing_host};

  // A malformed sequence would decode to U+FFFD, which IDNA never allows.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return Failure{ParseError::invalid_domain};
  const auto ascii = internal::domain_to_ascii(domain);
  if (!ascii) return Failure{ParseError::invalid_domain};
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return Failure{ParseError::invalid_ipv4};
    return Host::ipv4(Ipv4Address{*address});
  }
  return Host::domain(*ascii);
}

}  // namespace tarn::url
