// Our own URL parser and serialiser, exact to the WHATWG URL Standard for
// everything the host meets: special schemes (http, https, ws, wss, ftp,
// file) and all others, userinfo, hosts (domains through IDNA, IPv4 in every
// number form, IPv6, opaque hosts), ports, paths, query and fragment.
//
// Link checks depend on this being exact: a browser reads "127.1",
// "0x7f.1", "2130706433" and "%6c%6fcalhost" as the loopback address, so the
// host seen here must be the host the browser will reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/address.hpp"
#include "util/result.hpp"

namespace tarn::url {

enum class ParseError {
  invalid_utf8,    // the input is not valid UTF-8
  missing_scheme,  // no scheme, and no base it could be resolved against
  invalid_scheme,  // the scheme setter got something that is not a scheme
  missing_host,    // a special URL or a userinfo without a host
  invalid_host,    // a forbidden code point in the host
  invalid_domain,  // domain to ASCII refused the host
  invalid_ipv4,    // the host ends in a number but is no IPv4 address
  invalid_ipv6,    // a bracketed host that is no IPv6 address
  invalid_port,    // a port that is not digits or above 65535
};

std::string_view describe(ParseError error);

enum class HostKind {
  domain,  // special schemes: ASCII, lower case, after domain to ASCII
  ipv4,
  ipv6,
  opaque,  // other schemes: percent-encoded text, not a domain name
  empty,   // "file:///x", "sc://" and the like
};

class Host {
 public:
  static Host domain(std::string ascii_name);
  static Host opaque(std::string text);
  static Host empty();
  static Host ipv4(Ipv4Address address);
  static Host ipv6(const Ipv6Address& address);

  HostKind kind() const { return kind_; }
  // The text of a domain or an opaque host; empty for the other kinds.
  const std::string& name() const { return name_; }
  // The address of an IPv4 or IPv6 host, nothing for the other kinds.
  std::optional<IpAddress> ip() const;

  // As it appears in a URL: IPv6 in brackets.
  std::string serialize() const;

  friend bool operator==(const Host&, const Host&) = default;

 private:
  HostKind kind_ = HostKind::empty;
  std::string name_;
  Ipv4Address v4_{};
  Ipv6Address v6_{};
};

// The standard's host parser: "[...]" is IPv6; an opaque host (not special)
// is checked and percent-encoded; anything else is percent-decoded, passed
// through domain to ASCII, and read as IPv4 when it ends in a number.
Result<Host, ParseError> parse_host(std::string_view input, bool is_opaque = false);

namespace detail {
class Parser;
}

class Url {
 public:
  // `input` is trimmed of C0 controls and spaces and loses tabs and newlines,
  // as the standard says. Invalid UTF-8 is refused.
  static Result<Url, ParseError> parse(std::string_view input);
  static Result<Url, ParseError> parse(std::string_view input, const Url& base);
  // Fails when the base itself does not parse.
  static Result<Url, ParseError> parse(std::string_view input, std::string_view base);

  // The accessors of the standard's URL API.
  std::string href() const;
  std::string protocol() const;  // "https:"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // host and ":port" when there is a port
  std::string hostname() const;  // host without port; IPv6 in brackets
  std::string port() const;      // "" when none (or the scheme's default)
  std::string pathname() const;
  std::string search() const;    // "?..." or "" when the query is empty or absent
  std::string hash() const;      // "#..." or "" when the fragment is empty or absent

  // The record behind them.
  const std::string& scheme() const { return scheme_; }
  const std::optional<Host>& parsed_host() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // The protocol setter: "https" on an http URL gives https and drops a port
  // 443. Answers whether the scheme was set; a refusal (special to
  // non-special or back, file with credentials or a port, file with an
  // empty host, text that is no scheme) leaves the URL as it was.
  bool set_protocol(std::string_view value);
  // The search and hash setters; "" removes the query or fragment.
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

 private:
  friend class detail::Parser;
  Url() = default;

  void strip_trailing_spaces_from_opaque_path();
  // `state` is the parser state that reads the part (its enum is private to url.cpp).
  void set_part(std::string_view value, char marker, std::optional<std::string> Url::*part, int state);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;  // set instead of path_ for "mailto:x"
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace tarn::url
