#include "logs/known_secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tarn::logs {
namespace {

// ---- buffers wiped when freed -------------------------------------------

// Every buffer that holds a piece of a value, or of a form of one, comes
// from here: it is wiped before the heap gets it back, growths included.
template <class T>
struct Wiping {
  using value_type = T;
  Wiping() = default;
  template <class U>
  Wiping(const Wiping<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const Wiping&, const Wiping&) { return true; }
};

template <class T>
using WipedVector = std::vector<T, Wiping<T>>;
using Bytes = WipedVector<char>;

std::string_view view(const Bytes& b) { return {b.data(), b.size()}; }

// ---- the forms a value is printed in ----------------------------------

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
    if (is_alnum(c) || encoder.kept.find(ch) != std::string_view::npos) {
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

// ---- reading alike ------------------------------------------------------

// Texts and forms are read through one map from byte to byte: a
// backslash (an escape's), a blank, a tab and a line break are passed over,
// so every escaped, spaced or folded printing of a value reads as the value
// itself does; a capital reads as its small letter; "-" and "_" read as "+"
// and "/", URL-safe base64 as the standard. It maps each byte alone, so what
// stands before a form cannot change how the form reads.
constexpr std::uint16_t kPassedOver = 0x100;

constexpr std::array<std::uint16_t, 256> make_fold() {
  std::array<std::uint16_t, 256> fold{};
  for (unsigned c = 0; c < 256; ++c) fold[c] = static_cast<std::uint16_t>(c);
  for (unsigned c = 'A'; c <= 'Z'; ++c) fold[c] = static_cast<std::uint16_t>(c - 'A' + 'a');
  for (const unsigned c : {'\\', ' ', '\t', '\n', '\r'}) fold[c] = kPassedOver;
  fold['-'] = '+';
  fold['_'] = '/';
  return fold;
}
constexpr std::array<std::uint16_t, 256> kFold = make_fold();

constexpr std::array<std::uint16_t, 256> make_same() {
  std::array<std::uint16_t, 256> same{};
  for (unsigned c = 0; c < 256; ++c) same[c] = static_cast<std::uint16_t>(c);
  return same;
}
constexpr std::array<std::uint16_t, 256> kSame = make_same();

using Map = std::array<std::uint16_t, 256>;

Bytes read_through(std::string_view form, const Map& map) {
  Bytes out;
  out.reserve(form.size());
  for (const char ch : form) {
    if (const std::uint16_t c = map[static_cast<unsigned char>(ch)]; c != kPassedOver) out.push_back(static_cast<char>(c));
  }
  return out;
}

// One form to search for, as read through its map.
struct Form {
  Bytes bytes;
  bool base64 = false;
};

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

// ---- the matcher --------------------------------------------------------

struct Span {
  std::size_t begin, end;
  bool base64;
};

// Adds `span` to `out`, as one with the spans at its end that it overlaps
// or touches: a text full of a value's matches keeps few spans.
void add_span(std::vector<Span>& out, Span span) {
  while (!out.empty() && span.begin <= out.back().end && out.back().begin <= span.end) {
    span.begin = std::min(span.begin, out.back().begin);
    span.end = std::max(span.end, out.back().end);
    span.base64 = span.base64 || out.back().base64;
    out.pop_back();
  }
  out.push_back(span);
}

// Where each byte read through a map stood in the text.
using Places = std::vector<std::uint32_t>;

// Aho-Corasick over every form, flat: states numbered breadth first with
// each state's children next to each other, sorted by byte, so a state costs
// its byte, where its children begin, its failure link and the longest form
// ending there: 13 bytes. Each state knows the longest form that ends
// there, itself or through its failure links; the union of those spans is
// the union of every occurrence of every form. A state's depth is its
// level's, found from where each level's numbers begin.
class Automaton {
 public:
  Automaton(std::vector<Form>& forms, const Map& map) : map_(&map) {
    // Sorted, the forms sharing a prefix of length d stand together: the
    // states of depth d + 1 are made from the states of depth d in order.
    WipedVector<std::uint32_t> order(forms.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return view(forms[a].bytes) < view(forms[b].bytes); });
    const auto byte_at = [&](std::uint32_t f, std::uint32_t d) {
      return static_cast<unsigned char>(forms[order[f]].bytes[d]);
    };
    const auto length = [&](std::uint32_t f) { return static_cast<std::uint32_t>(forms[order[f]].bytes.size()); };
    struct Group {
      std::uint32_t lo, hi;  // forms [lo, hi) in order
    };
    // Counted first, so that each table is made at its size once.
    std::size_t states = 1;
    {
      std::vector<Group> level = {{0, static_cast<std::uint32_t>(order.size())}}, next;
      for (std::uint32_t depth = 0; !level.empty(); ++depth) {
        next.clear();
        for (const Group& g : level) {
          std::uint32_t f = g.lo;
          while (f < g.hi && length(f) == depth) ++f;
          while (f < g.hi) {
            const unsigned char c = byte_at(f, depth);
            const std::uint32_t lo = f;
            while (f < g.hi && byte_at(f, depth) == c) ++f;
            next.push_back({lo, f});
          }
        }
        states += next.size();
        level.swap(next);
      }
    }
    byte_.assign(states, 0);
    first_.assign(states + 1, 0);
    fail_.assign(states, 0);
    longest_.assign(states, 0);
    std::vector<std::pair<Group, std::uint32_t>> level = {{{0, static_cast<std::uint32_t>(order.size())}, 0}}, next;
    std::uint32_t made = 1;
    for (std::uint32_t depth = 0; !level.empty(); ++depth) {
      next.clear();
      level_start_.push_back(level.front().second);
      for (const auto& [g, state] : level) {
        first_[state] = made;
        std::uint32_t f = g.lo;
        while (f < g.hi && length(f) == depth) {
          longest_[state] = depth | (forms[order[f]].base64 ? kBase64 : 0);
          ++f;
        }
        while (f < g.hi) {
          const unsigned char c = byte_at(f, depth);
          const std::uint32_t lo = f;
          while (f < g.hi && byte_at(f, depth) == c) ++f;
          byte_[made] = c;
          next.push_back({{lo, f}, made++});
        }
      }
      level.swap(next);
    }
    first_[states] = made;
    level_start_.shrink_to_fit();
    for (Form& form : forms) Bytes().swap(form.bytes);
    root_.fill(0);
    for (std::uint32_t c = first_[0]; c < first_[1]; ++c) root_[byte_[c]] = c;
    link();
  }

  std::size_t states() const { return byte_.size(); }

  // Adds the spans of `text` to hide to `out`. `places` maps each byte
  // read through this matcher's map back to the text.
  void spans(std::string_view text, Places& places, std::vector<Span>& out) const {
    places.clear();
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::uint16_t c = (*map_)[static_cast<unsigned char>(text[i])];
      if (c == kPassedOver) continue;
      // A value cut short: 16 bytes of a form, then "..." or "…".
      if ((c == '.' || c == 0xE2) && state >= level_start_[std::min<std::size_t>(16, level_start_.size() - 1)] &&
          (text.substr(i, 3) == "..." || text.substr(i, 3) == "\xE2\x80\xA6")) {
        if (const std::uint32_t depth = depth_of(state); depth >= 16) {
          add_span(out, {places[places.size() - depth], i + 3, false});
        }
      }
      places.push_back(static_cast<std::uint32_t>(i));
      state = step(state, static_cast<unsigned char>(c));
      const std::uint32_t longest = longest_[state];
      if (longest == 0) continue;
      const std::uint32_t length = longest & ~kBase64;
      add_span(out, {places[places.size() - length], i + 1, (longest & kBase64) != 0});
    }
  }

 private:
  static constexpr std::uint32_t kBase64 = 0x80000000u;

  // States are numbered level by level: a state's depth is its level's.
  std::uint32_t depth_of(std::uint32_t state) const {
    return static_cast<std::uint32_t>(std::upper_bound(level_start_.begin(), level_start_.end(), state) -
                                      level_start_.begin() - 1);
  }

  std::uint32_t child(std::uint32_t state, unsigned char c) const {
    if (state == 0) return root_[c];
    const auto begin = byte_.begin() + first_[state];
    const auto end = byte_.begin() + first_[state + 1];
    const auto at = std::lower_bound(begin, end, c);
    return at != end && *at == c ? static_cast<std::uint32_t>(at - byte_.begin()) : 0;
  }

  std::uint32_t step(std::uint32_t state, unsigned char c) const {
    for (;;) {
      if (const std::uint32_t to = child(state, c); to != 0 || state == 0) return to;
      state = fail_[state];
    }
  }

  // Breadth first: a state's failure target, shallower, is linked before
  // it, with its longest form already inherited from its own links.
  void link() {
    for (std::uint32_t state = 0; state < byte_.size(); ++state) {
      for (std::uint32_t to = first_[state]; to < first_[state + 1]; ++to) {
        std::uint32_t target = 0;
        if (state != 0) {
          std::uint32_t fail = fail_[state];
          for (;;) {
            target = child(fail, byte_[to]);
            if (target != 0 || fail == 0) break;
            fail = fail_[fail];
          }
        }
        fail_[to] = target;
        if (longest_[to] == 0) longest_[to] = longest_[target];
      }
    }
  }

  const Map* map_;
  std::array<std::uint32_t, 256> root_{};
  WipedVector<unsigned char> byte_;
  WipedVector<std::uint32_t> first_;
  WipedVector<std::uint32_t> fail_;
  WipedVector<std::uint32_t> longest_;
  std::vector<std::uint32_t> level_start_;  // the first state of each depth
};

// ---- values too long to hold whole --------------------------------------

// A value longer than kLongestWholeValue is indexed by every run of this many
// bytes of its forms (as read through kFold). One run is no evidence: a
// long value's 8-byte runs include many a word of prose. Text is hidden where
// runs that match it follow each other byte by byte over kRunHidden bytes of
// it or more (with the blanks and backslashes between and beside them, less
// the blank that parts two words), so any 16 bytes of a form in a row are
// hidden and a word the value merely shares is not. A chain of runs of one
// byte repeated only ("========", "00000000") hides nothing: a rule of "="
// or a row of zeros in a log is no piece of a secret.
constexpr std::size_t kRun = kShortestHeldSecret;
constexpr std::size_t kRunHidden = 16;
static_assert(kRun == sizeof(std::uint64_t));
static_assert(kRunHidden > kRun);

std::uint64_t run_at(const unsigned char* bytes) {
  std::uint64_t run;
  std::memcpy(&run, bytes, sizeof(run));
  return run;
}

bool one_byte_repeated(std::uint64_t run) { return run == (run & 0xFF) * 0x0101010101010101ull; }

std::size_t seen_index(std::uint64_t run) {
  run ^= run >> 33;
  run *= 0xff51afd7ed558ccdull;
  run ^= run >> 33;
  return static_cast<std::size_t>(run);
}

class Runs {
 public:
  // Indexes the runs of `forms` and frees them.
  explicit Runs(std::vector<Form>& forms) {
    std::size_t count = 0;
    for (const Form& f : forms) count += f.bytes.size() >= kRun ? f.bytes.size() - kRun + 1 : 0;
    runs_.reserve(count);
    for (Form& f : forms) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(f.bytes.data());
      for (std::size_t i = 0; i + kRun <= f.bytes.size(); ++i) runs_.push_back(run_at(bytes + i));
      Bytes().swap(f.bytes);
    }
    std::sort(runs_.begin(), runs_.end());
    runs_.erase(std::unique(runs_.begin(), runs_.end()), runs_.end());
    runs_.shrink_to_fit();
    for (const std::uint64_t run : runs_) {
      const std::size_t at = seen_index(run) & (kSeenBits - 1);
      seen_[at / 64] |= 1ull << (at % 64);
    }
  }

  void spans(std::string_view text, Places& places, std::vector<Span>& out) const {
    places.clear();
    std::array<unsigned char, kRun * 2> window{};
    std::size_t have = 0;  // bytes read
    // The chain of matching runs, each one byte after the last: its first
    // byte read, the blanks and backslashes it counts before that byte, and
    // the count of bytes read when its last run matched.
    std::size_t chain_begin = 0, chain_before = 0, last_match = 0;
    bool varied = false;  // whether a run of the chain is more than one byte repeated
    const auto passed_over = [&](std::size_t at) { return kFold[static_cast<unsigned char>(text[at])] == kPassedOver; };
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::uint16_t c = kFold[static_cast<unsigned char>(text[i])];
      if (c == kPassedOver) continue;
      places.push_back(static_cast<std::uint32_t>(i));
      // The last bytes read, kept twice so that a run reads in one piece.
      window[have % kRun] = window[have % kRun + kRun] = static_cast<unsigned char>(c);
      ++have;
      if (have < kRun) continue;
      const std::uint64_t run = run_at(window.data() + have % kRun);
      if (!holds(run)) continue;
      if (last_match + 1 != have) {
        varied = false;
        chain_begin = have - kRun;
        std::size_t at = places[chain_begin], backslashes = 0;
        while (at > 0 && passed_over(at - 1)) backslashes += text[--at] == '\\' ? 1 : 0;
        chain_before = beside(places[chain_begin] - at - backslashes, backslashes, at > 0);
      }
      last_match = have;
      varied = varied || !one_byte_repeated(run);
      if (!varied) continue;
      std::size_t after = i + 1, backslashes = 0;
      for (; after < text.size() && passed_over(after); ++after) backslashes += text[after] == '\\' ? 1 : 0;
      const std::size_t extent = chain_before + (i + 1 - places[chain_begin]) +
                                 beside(after - i - 1 - backslashes, backslashes, after < text.size());
      if (extent >= kRunHidden) add_span(out, {places[chain_begin], i + 1, false});
    }
    ::explicit_bzero(window.data(), window.size());
  }

 private:
  // How many of the `blanks` and `backslashes` beside a chain count toward
  // its extent: a value printed escaped has its backslashes at its ends too,
  // each counted, and a value printed spaced a blank, but one blank between
  // it and a word beside it is only the blank between two words ("in
  // certificate" is no 16 bytes of a PEM header's "BEGIN CERTIFICATE" in
  // " in certificate "), and many are an indent or padding: at most two
  // blanks count on each side, as a piece of a value may begin or end with
  // two of its own.
  static std::size_t beside(std::size_t blanks, std::size_t backslashes, bool word_beyond) {
    const std::size_t own = word_beyond && blanks > 0 ? blanks - 1 : blanks;
    return backslashes + std::min<std::size_t>(own, kBlanksBeside);
  }
  static constexpr std::size_t kBlanksBeside = 2;

  bool holds(std::uint64_t run) const {
    const std::size_t at = seen_index(run) & (kSeenBits - 1);
    if ((seen_[at / 64] & (1ull << (at % 64))) == 0) return false;
    return std::binary_search(runs_.begin(), runs_.end(), run);
  }

  static constexpr std::size_t kSeenBits = 1 << 20;
  WipedVector<std::uint64_t> runs_;
  std::array<std::uint64_t, kSeenBits / 64> seen_{};
};

// ---- the held values ----------------------------------------------------

// A set of values held in one build, and their search.
struct Part {
  WipedVector<Bytes> values;  // sorted
  std::size_t bytes = 0;
  std::size_t forms = 0;
  std::unique_ptr<Automaton> folded;  // forms read through kFold
  std::unique_ptr<Automaton> exact;   // values mostly passed over by kFold: forms as they are
  std::unique_ptr<Runs> runs;         // values longer than kLongestWholeValue

  explicit Part(WipedVector<Bytes> held) : values(std::move(held)) {
    std::sort(values.begin(), values.end(), [](const Bytes& a, const Bytes& b) { return view(a) < view(b); });
    std::vector<Form> folded_forms, exact_forms, run_forms;
    for (const Bytes& value : values) {
      bytes += value.size();
      // A value mostly passed over by kFold is searched as it is written.
      const bool exactly =
          value.size() <= kLongestWholeValue && read_through(view(value), kFold).size() < kShortestHeldSecret;
      std::vector<Form> of;  // each form once (the same form of two values is one state)
      const Map& map = exactly ? kSame : kFold;
      add_forms_of(view(value), !exactly,
                   [&](std::string_view form, bool base64) { add_form(of, form, map, base64); });
      forms += of.size();
      std::vector<Form>& into = value.size() > kLongestWholeValue ? run_forms : exactly ? exact_forms : folded_forms;
      for (Form& f : of) into.push_back(std::move(f));
    }
    if (!folded_forms.empty()) folded = std::make_unique<Automaton>(folded_forms, kFold);
    if (!exact_forms.empty()) exact = std::make_unique<Automaton>(exact_forms, kSame);
    if (!run_forms.empty()) runs = std::make_unique<Runs>(run_forms);
  }

  bool holds(std::string_view value) const {
    return std::binary_search(values.begin(), values.end(), value,
                              [](const auto& a, const auto& b) { return as_view(a) < as_view(b); });
  }

  void spans(std::string_view text, Places& places, std::vector<Span>& out) const {
    if (folded) folded->spans(text, places, out);
    if (exact) exact->spans(text, places, out);
    if (runs) runs->spans(text, places, out);
  }

 private:
  static std::string_view as_view(const Bytes& b) { return view(b); }
  static std::string_view as_view(std::string_view s) { return s; }
};

// The parts held so far, each built once: a value held later is built
// apart into a small part beside the big ones, and parts of like size are
// built into one again, so a scrub reads few parts and a hold rebuilds
// little.
struct Search {
  std::vector<std::shared_ptr<const Part>> parts;
};

bool is_base64_char(char c) {
  return is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_';
}

// The test's gate a build waits at (testing::BuildGate).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool reached = false;

  void pass() {
    std::unique_lock lock(mutex);
    if (!armed) return;
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !armed; });
  }
};

Gate& build_gate() {
  static Gate& gate = *new Gate;
  return gate;
}

// Whether `search` holds `value` already.
bool holds(const std::shared_ptr<const Search>& search, const Bytes& value) {
  return search && std::any_of(search->parts.begin(), search->parts.end(),
                               [&](const auto& part) { return part->holds(view(value)); });
}

class HeldSecrets {
 public:
  void hold(WipedVector<Bytes> values) {
    // What is held already is known from the search in use, under the short
    // lock: a vault read holding what it read, held long ago, never waits
    // for a build of something else.
    std::erase_if(values, [&, now = current()](const Bytes& value) {
      return value.size() < kShortestHeldSecret || holds(now, value);
    });
    if (values.empty()) return;
    const std::lock_guard build(build_mutex_);
    build_gate().pass();
    std::shared_ptr<const Search> now = current();
    WipedVector<Bytes> fresh;
    for (Bytes& value : values) {
      const bool known =
          std::any_of(fresh.begin(), fresh.end(), [&](const Bytes& v) { return v == value; }) || holds(now, value);
      if (!known) fresh.push_back(std::move(value));
    }
    if (fresh.empty()) return;
    std::vector<std::shared_ptr<const Part>> parts;
    if (now) parts = now->parts;
    parts.push_back(std::make_shared<const Part>(std::move(fresh)));
    builds_.fetch_add(1);
    // A part no larger than four times the one after it is built into one
    // with it: the sizes fall by four or more from the first part on.
    while (parts.size() >= 2 && parts[parts.size() - 2]->bytes <= 4 * parts.back()->bytes) {
      WipedVector<Bytes> both;
      for (std::size_t p = parts.size() - 2; p < parts.size(); ++p) {
        for (const Bytes& v : parts[p]->values) both.push_back(v);
      }
      parts.resize(parts.size() - 2);
      parts.push_back(std::make_shared<const Part>(std::move(both)));
      builds_.fetch_add(1);
    }
    auto next = std::make_shared<const Search>(Search{std::move(parts)});
    const std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }

  std::shared_ptr<const Search> current() {
    const std::lock_guard lock(mutex_);
    return current_;
  }

  void forget() {
    const std::lock_guard build(build_mutex_);
    std::shared_ptr<const Search> gone;
    {
      const std::lock_guard lock(mutex_);
      gone.swap(current_);
    }
  }

  std::size_t form_count() {
    const auto now = current();
    std::size_t count = 0;
    if (now) {
      for (const auto& part : now->parts) count += part->forms;
    }
    return count;
  }

  std::size_t builds() const { return builds_.load(); }

  // At exit, or when the last logger goes after it: wiped when no logger is
  // left to write.
  bool exit_reached() {
    exiting_.store(true);
    if (users_.load() > 0) return false;
    wipe_at_exit();
    return true;
  }
  void use() { users_.fetch_add(1); }
  void unuse() {
    if (users_.fetch_sub(1) == 1 && exiting_.load()) wipe_at_exit();
  }
  void reset_exit() {
    exiting_.store(false);
    wiped_.store(false);
  }

  // Whether the values were wiped at exit. Set before the search is let go,
  // so a scrub that finds no search finds this set.
  bool wiped() const { return wiped_.load(); }

 private:
  void wipe_at_exit() {
    wiped_.store(true);
    forget();
  }

  std::mutex build_mutex_;  // one build at a time; never taken by a scrub
  std::mutex mutex_;        // guards current_ only, held for a pointer's copy
  std::shared_ptr<const Search> current_;
  std::atomic<std::size_t> builds_{0};
  std::atomic<int> users_{0};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> wiped_{false};
};

// Never destroyed, so a line logged while static objects are torn down still
// finds it; its values are wiped at exit once no logger is left.
HeldSecrets& held() {
  static HeldSecrets* const instance = [] {
    auto* made = new HeldSecrets;
    std::atexit([] { held().exit_reached(); });
    return made;
  }();
  return *instance;
}

// This thread's holds while a HoldTogether is open.
thread_local int together_depth = 0;
thread_local WipedVector<Bytes>* together_values = nullptr;

}  // namespace

void hold_secret(std::string_view value) {
  if (value.size() < kShortestHeldSecret) return;
  if (together_depth > 0) {
    together_values->emplace_back(value.begin(), value.end());
    return;
  }
  WipedVector<Bytes> one;
  one.emplace_back(value.begin(), value.end());
  held().hold(std::move(one));
}

HoldTogether::HoldTogether() {
  if (together_depth++ == 0) together_values = new WipedVector<Bytes>;
}

HoldTogether::~HoldTogether() {
  if (--together_depth > 0) return;
  std::unique_ptr<WipedVector<Bytes>> values(together_values);
  together_values = nullptr;
  if (!values->empty()) held().hold(std::move(*values));
}

HeldSecretsUse::HeldSecretsUse() { held().use(); }
HeldSecretsUse::~HeldSecretsUse() { held().unuse(); }

std::vector<std::pair<std::size_t, std::size_t>> held_secret_spans(std::string_view text) {
  const std::shared_ptr<const Search> search = held().current();
  if (!search || search->parts.empty()) {
    // A thread still writing once the values are wiped at exit cannot tell
    // a held value from other text: its line is hidden whole.
    if (held().wiped() && !text.empty()) return {{0, text.size()}};
    return {};
  }
  thread_local Places places;
  thread_local std::vector<Span> spans;
  spans.clear();
  for (const auto& part : search->parts) part->spans(text, places, spans);
  if (places.capacity() > (1u << 20)) Places().swap(places);
  if (spans.empty()) return {};
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // A base64 form hides the whole run it stands in, its padding too. Each
  // byte is read once: a run is read back no further than the last run's
  // end (where that run stopped), and a span inside a run already read
  // takes that run.
  std::size_t run_begin = 0, run_end = 0;  // the last run read
  for (Span& span : spans) {
    if (!span.base64) continue;
    if (span.begin < run_end) {
      span.begin = run_begin;
      span.end = std::max(span.end, run_end);
      continue;
    }
    while (span.begin > run_end && is_base64_char(text[span.begin - 1])) --span.begin;
    while (span.end < text.size() && is_base64_char(text[span.end])) ++span.end;
    while (span.end < text.size() && text[span.end] == '=') ++span.end;
    run_begin = span.begin;
    run_end = span.end;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.end);
    } else {
      merged.emplace_back(span.begin, span.end);
    }
  }
  return merged;
}

bool hide_held_secrets(std::string_view text, std::string_view marker, std::string& out) {
  const auto spans = held_secret_spans(text);
  if (spans.empty()) return false;
  out.clear();
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(pos, begin - pos));
    out += marker;
    pos = end;
  }
  out.append(text.substr(pos));
  return true;
}

namespace testing {
void forget_held_secrets() {
  held().forget();
  held().reset_exit();
}
std::size_t held_form_count() { return held().form_count(); }
std::size_t held_search_builds() { return held().builds(); }
bool wipe_held_secrets_as_at_exit() { return held().exit_reached(); }

BuildGate::BuildGate() {
  const std::lock_guard lock(build_gate().mutex);
  build_gate().armed = true;
  build_gate().reached = false;
}
BuildGate::~BuildGate() { release(); }
void BuildGate::wait_for_build() {
  std::unique_lock lock(build_gate().mutex);
  build_gate().changed.wait(lock, [] { return build_gate().reached; });
}
void BuildGate::release() {
  const std::lock_guard lock(build_gate().mutex);
  build_gate().armed = false;
  build_gate().changed.notify_all();
}
}  // namespace testing

}  // namespace tarn::logs
