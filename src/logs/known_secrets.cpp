#include "logs/known_secrets.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tarn::logs {
namespace {

void wipe(void* data, std::size_t size) {
  if (size > 0) ::explicit_bzero(data, size);
}

void wipe(std::string& s) {
  wipe(s.data(), s.capacity());
  s.clear();
}

// ---- the forms a value is printed in ----------------------------------

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

std::string percent_encode(std::string_view value, const PercentEncoder& encoder, const char* hex) {
  std::string out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || encoder.kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && encoder.blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

void append_u_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// A JSON string's content; with `ascii`, every character past ASCII as
// \uXXXX (surrogate pairs past the first plane), as Python's json does.
std::string json_escape(std::string_view value, bool ascii) {
  std::string out;
  out.reserve(value.size() * 6);  // the most one byte becomes: no copy is left behind by a growth
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = i;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const auto code = next_code_point(value, i);
      if (!code) i = start + 1;  // a stray byte is written as it is
      if (!ascii || !code) {
        out.append(value.substr(start, i - start));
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// A Python string literal's content as repr writes it: in single quotes
// (`quote` '\'') the quote is escaped, in double quotes nothing is; with
// `bytes`, every byte past ASCII as \xNN, as a bytes object's repr does.
std::string python_escape(std::string_view value, char quote, bool bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 4);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == quote) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The escapes of one string-escaping level.
std::vector<std::string> escaped_once(std::string_view value) {
  return {json_escape(value, false), json_escape(value, true), python_escape(value, '\'', false),
          python_escape(value, '"', false), python_escape(value, '\'', true)};
}

// Every form of `value` the text may hold it in, each once. Every string
// made on the way is wiped before it goes.
std::set<std::string> forms_of(std::string_view value) {
  std::set<std::string> forms;
  const auto keep = [&forms](std::string& form) {
    if (forms.find(form) == forms.end()) forms.insert(form);
    wipe(form);
  };
  std::string raw(value);
  keep(raw);
  for (const PercentEncoder& encoder : kPercentEncoders) {
    for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
      std::string encoded = percent_encode(value, encoder, hex);
      keep(encoded);
    }
  }
  std::vector<std::string> once = escaped_once(value);
  for (std::string& first : once) {
    std::vector<std::string> twice = escaped_once(first);
    for (std::string& second : twice) keep(second);
    keep(first);
  }
  return forms;
}

template <class Less>
void wipe(std::set<std::string, Less>& strings) {
  // The keys are not read again: wiping them in place ends their life.
  for (const std::string& s : strings) wipe(const_cast<char*>(s.data()), s.capacity());
  strings.clear();
}

// ---- the matcher --------------------------------------------------------

// Aho-Corasick over the bytes of every form: one step a byte, with the
// failure links bounded by the depth each byte added, so a pass is linear in
// the text whatever the forms are. Each state knows the longest form that
// ends there (itself or through its failure links); the union of those spans
// is the union of every occurrence of every form.
class Matcher {
 public:
  explicit Matcher(const std::set<std::string>& forms) {
    nodes_.emplace_back();
    root_.fill(0);
    for (const std::string& form : forms) add(form);
    link();
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher() {
    wipe(root_.data(), sizeof(root_));
    for (Node& node : nodes_) wipe(node.next.data(), node.next.capacity() * sizeof(Edge));
  }

  // The spans [begin, end) to hide, ascending, merged where they overlap or
  // touch.
  std::vector<std::pair<std::size_t, std::size_t>> spans(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      state = step(state, c);
      const std::uint32_t length = nodes_[state].longest;
      if (length == 0) continue;
      const std::size_t end = i + 1;
      std::size_t begin = end - length;
      // Ends only grow; a span that reaches back over earlier ones absorbs them.
      while (!out.empty() && begin <= out.back().second) {
        begin = std::min(begin, out.back().first);
        out.pop_back();
      }
      out.emplace_back(begin, end);
    }
    return out;
  }

 private:
  struct Edge {
    unsigned char byte;
    std::uint32_t to;
  };
  struct Node {
    std::vector<Edge> next;
    std::uint32_t fail = 0;
    std::uint32_t depth = 0;
    std::uint32_t longest = 0;
  };

  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    for (const Edge& e : nodes_[node].next) {
      if (e.byte == c) return e.to;
    }
    return 0;
  }

  std::uint32_t step(std::uint32_t state, unsigned char c) const {
    for (;;) {
      if (const std::uint32_t to = child(state, c); to != 0 || state == 0) return to;
      state = nodes_[state].fail;
    }
  }

  void add(std::string_view form) {
    std::uint32_t node = 0;
    for (const char ch : form) {
      const auto c = static_cast<unsigned char>(ch);
      std::uint32_t to = child(node, c);
      if (to == 0) {
        to = static_cast<std::uint32_t>(nodes_.size());
        const std::uint32_t depth = nodes_[node].depth + 1;
        nodes_.emplace_back();
        nodes_.back().depth = depth;
        if (node == 0) {
          root_[c] = to;
        } else {
          nodes_[node].next.push_back({c, to});
        }
      }
      node = to;
    }
    nodes_[node].longest = nodes_[node].depth;
  }

  // Breadth first, so that a node's failure target is linked before it.
  void link() {
    std::queue<std::uint32_t> queue;
    for (unsigned c = 0; c < 256; ++c) {
      if (root_[c] != 0) queue.push(root_[c]);
    }
    while (!queue.empty()) {
      const std::uint32_t node = queue.front();
      queue.pop();
      Node& n = nodes_[node];
      if (n.longest == 0) n.longest = nodes_[n.fail].longest;
      for (const Edge& e : nodes_[node].next) {
        std::uint32_t fail = nodes_[node].fail;
        std::uint32_t target = child(fail, e.byte);
        while (target == 0 && fail != 0) {
          fail = nodes_[fail].fail;
          target = child(fail, e.byte);
        }
        nodes_[e.to].fail = target;
        queue.push(e.to);
      }
    }
  }

  std::array<std::uint32_t, 256> root_{};
  std::vector<Node> nodes_;
};

// ---- the held values ----------------------------------------------------

class HeldSecrets {
 public:
  void hold(std::string_view value) {
    if (value.size() < kShortestHeldSecret) return;
    const std::lock_guard lock(mutex_);
    if (values_.find(value) != values_.end()) return;
    values_.emplace(value);
    matcher_.reset();
    any_.store(true, std::memory_order_release);
  }

  std::shared_ptr<const Matcher> matcher() {
    if (!any_.load(std::memory_order_acquire)) return nullptr;
    const std::lock_guard lock(mutex_);
    if (!matcher_ && !values_.empty()) {
      std::set<std::string> forms;
      for (const std::string& value : values_) {
        std::set<std::string> of = forms_of(value);
        forms.merge(of);
        wipe(of);
      }
      form_count_ = forms.size();
      matcher_ = std::make_shared<const Matcher>(forms);
      wipe(forms);
    }
    return matcher_;
  }

  void forget() {
    const std::lock_guard lock(mutex_);
    any_.store(false, std::memory_order_release);
    wipe(values_);
    matcher_.reset();
    form_count_ = 0;
  }

  std::size_t form_count() {
    matcher();
    const std::lock_guard lock(mutex_);
    return form_count_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> any_{false};
  std::set<std::string, std::less<>> values_;  // guarded by mutex_
  std::shared_ptr<const Matcher> matcher_;     // guarded; null until asked after a change
  std::size_t form_count_ = 0;                 // guarded
};

// Never destroyed, so a line logged while static objects are torn down still
// finds it; its values are wiped at exit instead.
HeldSecrets& held() {
  static HeldSecrets* const instance = [] {
    auto* made = new HeldSecrets;
    std::atexit([] { held().forget(); });
    return made;
  }();
  return *instance;
}

}  // namespace

void hold_secret(std::string_view value) { held().hold(value); }

bool hide_held_secrets(std::string_view text, std::string_view marker, std::string& out) {
  const std::shared_ptr<const Matcher> matcher = held().matcher();
  if (!matcher) return false;
  const auto spans = matcher->spans(text);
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

std::vector<std::pair<std::size_t, std::size_t>> held_secret_spans(std::string_view text) {
  const std::shared_ptr<const Matcher> matcher = held().matcher();
  if (!matcher) return {};
  return matcher->spans(text);
}

namespace testing {
void forget_held_secrets() { held().forget(); }
std::size_t held_form_count() { return held().form_count(); }
}  // namespace testing

}  // namespace tarn::logs
