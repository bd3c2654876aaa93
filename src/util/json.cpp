#include "util/json.hpp"

#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/numbers.hpp"

namespace tarn::json {
namespace {

// An input iterator that tells how many bytes the lexer has taken, so errors
// raised from SAX callbacks (which get no offset) still carry a position.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* begin = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - begin);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Builds a DOM like nlohmann's own SAX-to-DOM parser, but remembers the member
// names of every open object so that a repeat is an error, not an overwrite.
template <class Json>
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  using string_t = typename Json::string_t;

  StrictBuilder(Json& root, const std::size_t& consumed, NumberTexts* numbers)
      : root_(root), consumed_(consumed), numbers_(numbers) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(typename Json::number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(typename Json::number_unsigned_t v) override { return put(Json(v)); }
  // The lexer hands over the number's own text with every double, an
  // integer too long for 64 bits included.
  bool number_float(typename Json::number_float_t v, const string_t& text) override {
    if (numbers_) numbers_->insert_or_assign(next_pointer(), std::string(text));
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(typename Json::binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (!stack_.back().keys.insert(k).second) {
      fail_with(ErrorKind::duplicate_key, here());
      error_->duplicate_key = k;
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann counts one past the offending byte.
    const std::size_t at = position > 0 ? position - 1 : 0;
    if (root_done_) {
      fail_with(ErrorKind::trailing_text, at);
    } else if (std::string_view(ex.what()).find("ill-formed UTF-8") != std::string_view::npos) {
      fail_with(ErrorKind::invalid_utf8, at);
    } else {
      fail_with(ErrorKind::syntax, at);
    }
    return false;
  }

  const std::optional<ParseError>& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::set<string_t> keys;
    std::string pointer;  // kept only while number texts are collected
  };

  // The pointer of the value about to be placed.
  std::string next_pointer() const {
    if (stack_.empty()) return {};
    const Frame& parent = stack_.back();
    if (parent.node->is_array()) return parent.pointer + "/" + format_int(parent.node->size());
    return parent.pointer + member_pointer(pending_key_);
  }

  std::size_t here() const { return consumed_ > 0 ? consumed_ - 1 : 0; }

  void fail_with(ErrorKind kind, std::size_t at) { error_ = ParseError{kind, at, {}}; }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    Json& slot = (*parent)[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kMaxDepth) {
      fail_with(ErrorKind::too_deep, here());
      return false;
    }
    std::string pointer = numbers_ ? next_pointer() : std::string();
    stack_.push_back(Frame{place(std::move(container)), {}, std::move(pointer)});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  Json& root_;
  const std::size_t& consumed_;
  std::vector<Frame> stack_;
  string_t pending_key_;
  bool root_done_ = false;
  std::optional<ParseError> error_;
  NumberTexts* numbers_;
};

template <class Json>
Result<Json, ParseError> parse_with(std::string_view text, NumberTexts* numbers = nullptr) {
  Json root;
  std::size_t consumed = 0;
  StrictBuilder<Json> builder(root, consumed, numbers);
  CountingIterator first{text.data(), text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (...) {
    // sax_parse reports through parse_error; anything thrown is still a refusal.
    return Failure<ParseError>{ParseError{ErrorKind::syntax, consumed, {}}};
  }
  if (!ok) return Failure<ParseError>{builder.error().value_or(ParseError{ErrorKind::syntax, consumed, {}})};
  return root;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::syntax: return "syntax error";
    case ErrorKind::trailing_text: return "trailing text after the value";
    case ErrorKind::duplicate_key: return "duplicate member name";
    case ErrorKind::invalid_utf8: return "invalid UTF-8 in a string";
    case ErrorKind::too_deep: return "nesting too deep";
  }
  return "syntax error";
}

std::string ParseError::message() const {
  std::string out(kind_name(kind));
  out += " at byte ";
  out += format_int(position);
  return out;
}

Result<nlohmann::json, ParseError> parse_strict(std::string_view text) { return parse_with<nlohmann::json>(text); }

Result<nlohmann::json, ParseError> parse_strict(std::string_view text, NumberTexts& numbers) {
  numbers.clear();
  auto parsed = parse_with<nlohmann::json>(text, &numbers);
  if (!parsed) numbers.clear();
  return parsed;
}

NumberTexts number_texts_under(const NumberTexts& numbers, std::string_view pointer) {
  NumberTexts out;
  for (auto it = numbers.lower_bound(pointer); it != numbers.end() && it->first.starts_with(pointer); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(pointer.size());
    // "/query" does not hold "/query2/x"; the value itself is "".
    if (!rest.empty() && !rest.starts_with('/')) continue;
    out.emplace(std::string(rest), it->second);
  }
  return out;
}

std::string member_pointer(std::string_view name) {
  std::string out = "/";
  for (const char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Result<nlohmann::ordered_json, ParseError> parse_strict_ordered(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text);
}

nlohmann::json parse_or_null(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

}  // namespace tarn::json
