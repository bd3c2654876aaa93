// The basic URL parser as a state machine over code points, the serialiser
// and the setters the host uses.

#include "url/url.hpp"

#include <algorithm>

#include "url/internal.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::url {

using internal::EncodeSet;
using internal::is_ascii_alpha;
using internal::is_ascii_digit;

namespace {

// Lies above any code point. at() returns it outside the input, so each state sees the end as a
// code point of its own.
constexpr char32_t kEof = 0xFFFFFFFF;

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

// file has no default port, so a port never matches a default for file or for non-special schemes.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const auto* special = find_special(scheme);
  return special ? special->default_port : std::nullopt;
}

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  // Both ':' and '|' count here; the normalized form below accepts only ':'.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // ASCII case folding only, so "%2E" counts as well as "%2e".
           return internal::ascii_lower(static_cast<unsigned char>(x)) == internal::ascii_lower(static_cast<unsigned char>(y));
         });
}

bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  // Any mix of '.' and a percent-encoded dot, such as ".%2E", counts as "..".
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Trims C0 controls and spaces at both ends and drops every tab and newline
// (only when parsing afresh; setters keep the edges).
Result<std::u32string, ParseError> prepare_input(std::string_view input, bool trim_edges) {
  if (trim_edges) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  std::u32string out;
  out.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    const auto cp = next_code_point(input, pos);
    // Malformed UTF-8 anywhere fails the whole parse or setter.
    if (!cp) return Failure{ParseError::invalid_utf8};
    // Tabs and newlines are dropped wherever they are, whether the edges were trimmed or not.
    if (*cp != '\t' && *cp != '\n' && *cp != '\r') out += *cp;
  }
  return out;
}

}  // namespace

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::invalid_utf8: return "the text is not valid UTF-8";
    case ParseError::missing_scheme: return "the link has no scheme";
    case ParseError::invalid_scheme: return "the scheme is not valid";
    case ParseError::missing_host: return "the link has no host";
    case ParseError::invalid_host: return "the host contains a forbidden character";
    case ParseError::invalid_domain: return "the host is not a valid domain name";
    case ParseError::invalid_ipv4: return "the host is not a valid IPv4 address";
    case ParseError::invalid_ipv6: return "the host is not a valid IPv6 address";
    case ParseError::invalid_port: return "the port is not valid";
  }
  // Reached only for a value outside the enum.
  return "the link is not valid";
}

namespace detail {

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// One run of the state machine. With a state override (the setters) it
// works on an existing URL and stops where the setter's part ends; only the
// scheme start, query and fragment overrides exist.
class Parser {
 public:
  // input and url are held by reference and must outlive run(); base may be null.
  Parser(const std::u32string& input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(input), base_(base), url_(url), override_(state_override) {}

  Result<void, ParseError> run();
  bool scheme_was_set() const { return scheme_was_set_; }

 private:
  // pointer_ can be -1 after a restart; reads there or past the end give kEof.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  char32_t next() const { return at(pointer_ + 1); }
  // Reads the scheme as it stands, so the answer changes once the scheme state has set it.
  bool special() const { return url_.is_special(); }
  bool ends_component(char32_t c) const {
    // A backslash ends a component only for special schemes.
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  bool starts_with_windows_drive_letter(std::ptrdiff_t from) const;
  void shorten_path();
  void append_buffer_code_point(char32_t c) { append_utf8(buffer_, c); }
  // Needs a base. It is called only from the relative states, which are entered only when base_ is
  // set.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // The result of one state's step.
  enum class Step { next, done, failed };
  Step step(char32_t c);
  Step fail(ParseError e) {
    error_ = e;
    return Step::failed;
  }

  const std::u32string& input_;
  const Url* base_;
  Url& url_;
  std::optional<State> override_;
  State state_ = State::scheme_start;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  // Flags carried across steps: at_sign_seen_ for a repeated '@', inside_brackets_ so the ':' in
  // "[::1]" does not start a port, and password_token_seen_ for the first ':' of the userinfo
  // across every '@'.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool scheme_was_set_ = false;
  // Read only after fail() has set it.
  ParseError error_ = ParseError::invalid_host;
};

bool Parser::starts_with_windows_drive_letter(std::ptrdiff_t from) const {
  const char32_t first = at(from);
  const char32_t second = at(from + 1);
  if (!is_ascii_alpha(first) || (second != ':' && second != '|')) return false;
  const char32_t third = at(from + 2);
  // A drive letter counts only when followed by the end, '/', '\', '?' or '#'; "C:x" does not
  // count.
  return third == kEof || third == '/' || third == '\\' || third == '?' || third == '#';
}

void Parser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

Result<void, ParseError> Parser::run() {
  if (override_) state_ = *override_;
  // Each step reads the code point at pointer_. A state that does --pointer_ has the same code
  // point fed to its new state after the ++ below, and one that does ++pointer_ skips the next
  // code point.
  for (;;) {
    switch (step(at(pointer_))) {
      case Step::failed:
        return Failure{error_};
      case Step::done:
        return Ok{};
      case Step::next:
        break;
    }
    // kEof is stepped once, at pointer_ == size. The run then ends, unless that step stepped back
    // to hand kEof to another state.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return Ok{};
    ++pointer_;
  }
}

Parser::Step Parser::step(char32_t c) {
  switch (state_) {
    case State::scheme_start:
      if (is_ascii_alpha(c)) {
        // Scheme characters are lower-cased as they are read.
        buffer_ += static_cast<char>(internal::ascii_lower(c));
        state_ = State::scheme;
      } else if (!override_) {
        state_ = State::no_scheme;
        // No letter first means no scheme, and c is handed to no_scheme.
        --pointer_;
      } else {
        return fail(ParseError::invalid_scheme);
      }
      break;

    case State::scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += static_cast<char>(internal::ascii_lower(c));
      } else if (c == ':') {
        if (override_) {
          const bool to_special = find_special(buffer_) != nullptr;
          // The setter leaves the URL as it is when switching between special and non-special
          // schemes, when moving to file with credentials or a port, or when leaving a file URL
          // with an empty host. In those cases scheme_was_set stays false.
          if (special() != to_special) return Step::done;
          if ((url_.has_credentials() || url_.port_) && buffer_ == "file") return Step::done;
          if (url_.scheme_ == "file" && url_.host_ && url_.host_->kind() == HostKind::empty) return Step::done;
        }
        url_.scheme_ = buffer_;
        if (override_) {
          if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
          scheme_was_set_ = true;
          return Step::done;
        }
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::file;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::special_relative_or_authority;
        } else if (special()) {
          state_ = State::special_authority_slashes;
        } else if (next() == '/') {
          state_ = State::path_or_authority;
          ++pointer_;
        } else {
          // "mailto:x" gets an opaque path, encoded with the C0 control set only.
          url_.opaque_path_ = std::string{};
          state_ = State::opaque_path;
        }
      } else if (!override_) {
        // Not a scheme after all: start over as a relative reference.
        buffer_.clear();
        state_ = State::no_scheme;
        // Set to -1 so that the ++ in run restarts the input at 0.
        pointer_ = -1;
      } else {
        return fail(ParseError::invalid_scheme);
      }
      break;

    case State::no_scheme:
      // Fails with missing_scheme when there is no base, or when the base has an opaque path and
      // the input does not start with '#'.
      if (!base_ || (base_->has_opaque_path() && c != '#')) return fail(ParseError::missing_scheme);
      if (base_->has_opaque_path()) {
        url_.scheme_ = base_->scheme_;
        // Against an opaque-path base, only a fragment can be added; scheme, path and query are
        // copied.
        url_.opaque_path_ = base_->opaque_path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string{};
        state_ = State::fragment;
      } else {
        state_ = base_->scheme_ != "file" ? State::relative : State::file;
        --pointer_;
      }
      break;

    case State::special_relative_or_authority:
      // "//" against a same-scheme base starts an authority; anything else is relative.
      if (c == '/' && next() == '/') {
        state_ = State::special_authority_ignore_slashes;
        ++pointer_;
      } else {
        state_ = State::relative;
        --pointer_;
      }
      break;

    case State::path_or_authority:
      if (c == '/') {
        state_ = State::authority;
      } else {
        state_ = State::path;
        --pointer_;
      }
      break;

    case State::relative:
      url_.scheme_ = base_->scheme_;
      // A slash replaces the base path; '\' counts as a slash for special schemes.
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::relative_slash;
      } else {
        // Base authority, path and query are inherited; a following '?' or '#' then replaces only
        // its own part.
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          shorten_path();
          state_ = State::path;
          --pointer_;
        }
      }
      break;

    case State::relative_slash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state_ = State::authority;
      } else {
        // After one slash, the base authority stays and the path starts empty.
        copy_authority_from_base();
        state_ = State::path;
        --pointer_;
      }
      break;

    case State::special_authority_slashes:
      state_ = State::special_authority_ignore_slashes;
      // "http:h" lacks the slashes and still reads "h" as the authority.
      if (c == '/' && next() == '/') {
        ++pointer_;
      } else {
        --pointer_;
      }
      break;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state_ = State::authority;
        --pointer_;
      }
      break;

    case State::authority:
      if (c == '@') {
        // Every "@" but the last belongs to the userinfo.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        // The buffer holds only what followed the previous '@', and the first ':' overall starts
        // the password. So "a:b@c@h" gives username "a", password "b%40c" and host h.
        std::size_t pos = 0;
        while (pos < buffer_.size()) {
          const char32_t cp = *next_code_point(buffer_, pos);
          if (cp == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          internal::append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, cp,
                                           EncodeSet::userinfo);
        }
        buffer_.clear();
      } else if (ends_component(c)) {
        if (at_sign_seen_ && buffer_.empty()) return fail(ParseError::missing_host);
        // Go back to the start of the host and read it again.
        std::size_t code_points = 0;
        // Counts code points by skipping UTF-8 continuation bytes, then steps back that many plus
        // one, so the ++ in run lands on the host's first code point. At the '/' in "h:80/" the
        // buffer holds four code points and the pointer moves back five.
        for (const char b : buffer_) code_points += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
        pointer_ -= static_cast<std::ptrdiff_t>(code_points) + 1;
        buffer_.clear();
        state_ = State::host;
      } else {
        append_buffer_code_point(c);
      }
      break;

    case State::host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return fail(ParseError::missing_host);
        // Non-special schemes get an opaque host.
        auto host = parse_host(buffer_, !special());
        if (!host) return fail(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::port;
      } else if (ends_component(c)) {
        --pointer_;
        if (special() && buffer_.empty()) return fail(ParseError::missing_host);
        auto host = parse_host(buffer_, !special());
        if (!host) return fail(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::path_start;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        append_buffer_code_point(c);
      }
      break;

    case State::port:
      if (is_ascii_digit(c)) {
        // Leading zeros are allowed; anything past five digits of value is out of range.
        if (buffer_ == "0") buffer_.clear();
        buffer_ += static_cast<char>(c);
        if (buffer_.size() > 5) return fail(ParseError::invalid_port);
      } else if (ends_component(c)) {
        if (!buffer_.empty()) {
          const auto value = parse_int<std::uint32_t>(buffer_).value_or(65536);
          if (value > 65535) return fail(ParseError::invalid_port);
          const auto port = static_cast<std::uint16_t>(value);
          if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = port;
          }
          buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
      } else {
        // Any other character, as in "h:8a", fails.
        return fail(ParseError::invalid_port);
      }
      break;

    case State::file:
      url_.scheme_ = "file";
      // Every file URL gets a host, empty unless set below.
      url_.host_ = Host::empty();
      if (c == '/' || c == '\\') {
        state_ = State::file_slash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          // A drive letter in the input replaces the whole base path instead of its last segment.
          if (!starts_with_windows_drive_letter(pointer_)) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::path;
          --pointer_;
        }
      } else {
        // With no file base, the input is read as a path.
        state_ = State::path;
        --pointer_;
      }
      break;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state_ = State::file_host;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(pointer_) && !base_->path_.empty() &&
              is_normalized_windows_drive_letter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::path;
        --pointer_;
      }
      break;

    case State::file_host:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x" names a drive, not a host; the buffer becomes the first segment.
          state_ = State::path;
        } else if (buffer_.empty()) {
          url_.host_ = Host::empty();
          state_ = State::path_start;
        } else {
          auto host = parse_host(buffer_, false);
          if (!host) return fail(host.error());
          // "localhost" becomes an empty host.
          if (host->kind() == HostKind::domain && host->name() == "localhost") *host = Host::empty();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::path_start;
        }
      } else {
        append_buffer_code_point(c);
      }
      break;

    case State::path_start:
      if (special()) {
        state_ = State::path;
        // Special paths always begin here. A leading slash or backslash is consumed; anything else
        // is read again as the first segment.
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        url_.query_ = std::string{};
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment_ = std::string{};
        state_ = State::fragment;
      } else if (c != kEof) {
        state_ = State::path;
        if (c != '/') --pointer_;
      }
      break;

    case State::path: {
      const bool slash = c == '/' || (special() && c == '\\');
      if (c == kEof || slash || c == '?' || c == '#') {
        // ".." removes the last segment. At the end of the path it leaves an empty one, so
        // "/a/b/.." gives "/a/".
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
          // "." adds nothing unless it ends the path: "/a/." gives "/a/".
          if (!slash) url_.path_.emplace_back();
        } else {
          // A first file segment "C|" becomes "C:".
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          url_.path_.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::fragment;
        }
      } else {
        // Encoded code point by code point with the path set. '%' is not in that set, so existing
        // escapes stay.
        internal::append_percent_encoded(buffer_, c, EncodeSet::path);
      }
      break;
    }

    case State::opaque_path:
      if (c == '?') {
        url_.query_ = std::string{};
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment_ = std::string{};
        state_ = State::fragment;
      } else if (c != kEof) {
        internal::append_percent_encoded(*url_.opaque_path_, c, EncodeSet::c0_control);
      }
      break;

    case State::query:
      // The query is buffered raw and encoded once it ends, with the apostrophe also escaped for
      // special schemes. Under the search setter, '#' does not end the query and is escaped as
      // "%23".
      if ((!override_ && c == '#') || c == kEof) {
        internal::append_percent_encoded(*url_.query_, buffer_,
                                         special() ? EncodeSet::special_query : EncodeSet::query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::fragment;
        }
      } else {
        append_buffer_code_point(c);
      }
      break;

    case State::fragment:
      // A '#' inside the fragment is not in the fragment set and stays as it is.
      if (c != kEof) internal::append_percent_encoded(*url_.fragment_, c, EncodeSet::fragment);
      break;
  }
  return Step::next;
}

}  // namespace detail

Result<Url, ParseError> Url::parse(std::string_view input) {
  auto code_points = prepare_input(input, true);
  if (!code_points) return Failure{code_points.error()};
  Url url;
  detail::Parser parser(*code_points, nullptr, url, std::nullopt);
  // Without a base, any relative reference fails with missing_scheme.
  if (auto r = parser.run(); !r) return Failure{r.error()};
  return url;
}

Result<Url, ParseError> Url::parse(std::string_view input, const Url& base) {
  auto code_points = prepare_input(input, true);
  if (!code_points) return Failure{code_points.error()};
  Url url;
  detail::Parser parser(*code_points, &base, url, std::nullopt);
  if (auto r = parser.run(); !r) return Failure{r.error()};
  return url;
}

Result<Url, ParseError> Url::parse(std::string_view input, std::string_view base) {
  auto base_url = parse(base);
  // A base that fails to parse is returned as the error.
  if (!base_url) return base_url;
  return parse(input, *base_url);
}

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Userinfo appears only with a host, and the ':' only with a non-empty password.
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without it "sc:/.//x" would read back with "x" as its host.
    out += "/.";
  }
  out += pathname();
  // An empty query still prints "?" here, while search() returns "" for it.
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return host_->serialize();
  return host_->serialize() + ":" + format_int(*port_);
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string{}; }

std::string Url::port() const { return port_ ? format_int(*port_) : std::string{}; }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// Empty and absent look alike here; href tells them apart.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string{}; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{}; }

bool Url::set_protocol(std::string_view value) {
  // ':' is appended so that the scheme state ends the value: "https:" becomes "https::" and stops
  // at the first ':'. The edges are not trimmed.
  auto code_points = prepare_input(std::string(value) + ":", false);
  if (!code_points) return false;
  // Parsed on a copy, so a refusal or a failure leaves this URL unchanged.
  Url copy = *this;
  detail::Parser parser(*code_points, nullptr, copy, detail::State::scheme_start);
  // A refused change ends the run without setting the scheme; run succeeds, yet this returns
  // false.
  if (!parser.run() || !parser.scheme_was_set()) return false;
  *this = std::move(copy);
  return true;
}

// The search and hash setters: "" removes the part; otherwise the value,
// without its leading marker, is parsed from the part's own state on a copy
// that replaces this URL only when the parse succeeds.
void Url::set_part(std::string_view value, char marker, std::optional<std::string> Url::*part, int state) {
  if (value.empty()) {
    (this->*part).reset();
    // With the part gone, an opaque path loses its trailing spaces when nothing else follows it.
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (value.front() == marker) value.remove_prefix(1);
  auto code_points = prepare_input(value, false);
  if (!code_points) return;
  Url copy = *this;
  // Set to "" so the state writes into an existing string; the query and fragment states
  // dereference it.
  copy.*part = std::string{};
  detail::Parser parser(*code_points, nullptr, copy, static_cast<detail::State>(state));
  // A failed parse leaves the URL unchanged.
  if (parser.run()) *this = std::move(copy);
}

void Url::set_search(std::string_view value) { set_part(value, '?', &Url::query_, static_cast<int>(detail::State::query)); }

void Url::set_hash(std::string_view value) { set_part(value, '#', &Url::fragment_, static_cast<int>(detail::State::fragment)); }

void Url::strip_trailing_spaces_from_opaque_path() {
  // Acts only when neither a query nor a fragment remains.
  if (!opaque_path_ || fragment_ || query_) return;
  while (!opaque_path_->empty() && opaque_path_->back() == ' ') opaque_path_->pop_back();
}

}  // namespace tarn::url
