#include "util/json.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

  StrictBuilder(Json& root, const std::size_t& consumed) : root_(root), consumed_(consumed) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(typename Json::number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(typename Json::number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(typename Json::number_float_t v, const string_t&) override { return put(Json(v)); }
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
    } else if (lexer_fault(ex.what()).find("ill-formed UTF-8") != std::string_view::npos) {
      fail_with(ErrorKind::invalid_utf8, at);
    } else {
      fail_with(ErrorKind::syntax, at);
    }
    return false;
  }

  const std::optional<ParseError>& error() const { return error_; }

 private:
  // nlohmann's message up to the text it quotes from the input ("; last
  // read: '...'"), so that a string holding the words of a fault is not
  // taken for that fault.
  static std::string_view lexer_fault(std::string_view message) {
    return message.substr(0, message.find("; last read: "));
  }

  struct Frame {
    Json* node;
    std::set<string_t> keys;
  };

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
    stack_.push_back(Frame{place(std::move(container)), {}});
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
};

template <class Json>
Result<Json, ParseError> parse_with(std::string_view text) {
  Json root;
  std::size_t consumed = 0;
  StrictBuilder<Json> builder(root, consumed);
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
  // The nlohmann lexer takes a NUL byte for the end of its input. No string
  // holds one unescaped, so a NUL in accepted text is where the lexer
  // stopped, the last byte it read, and whatever follows it was never read.
  if (text.find('\0') != std::string_view::npos) {
    return Failure<ParseError>{ParseError{ErrorKind::trailing_text, consumed > 0 ? consumed - 1 : 0, {}}};
  }
  return root;
}

// ---- the direct reader ----

// The reader behind parse_strict: one pass over the bytes, building the
// value in place, several times faster than the SAX builder above on large
// documents (the relay reads answers of up to 64 MiB). It keeps the SAX
// reader's rules and its error kinds and positions byte for byte (the JSON
// fuzz target holds the two to that): a position is the last byte the
// nlohmann lexer would have read when it gave up, the end of the input
// counting as one byte at offset size; a repeated name is reported at its
// closing quote, too deep a nesting at the opening bracket, and after the
// root value every fault is trailing text.
class DirectReader {
 public:
  using Json = nlohmann::json;

  DirectReader(std::string_view text, NumberTexts* numbers, std::string_view within)
      : data_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()), numbers_(numbers),
        within_(within) {
    if (!numbers_) return;
    // The tokens of `within`, as member_pointer writes them.
    for (std::size_t at = 0; at < within.size();) {
      const std::size_t next = std::min(within.find('/', at + 1), within.size());
      within_tokens_.push_back(within.substr(at + 1, next - at - 1));
      at = next;
    }
  }

  Result<Json, ParseError> run() {
    Json root;
    if (!read(root)) return Failure<ParseError>{std::move(error_)};
    return root;
  }

 private:
  enum class Token {
    begin_object, end_object, begin_array, end_array, colon, comma,
    literal_true, literal_false, literal_null, string, number_unsigned, number_integer, number_float,
    end_of_input, error,
  };

  // How many tokens of `within_` lead to a container; kOffPath when it lies
  // elsewhere.
  static constexpr std::size_t kOffPath = static_cast<std::size_t>(-1);

  struct Frame {
    Json* node;
    bool object;
    std::size_t matched;
  };

  // ---- errors ----

  bool fail(ErrorKind kind, std::size_t at) {
    error_ = ParseError{kind, at, {}};
    return false;
  }
  Token lex_fail(ErrorKind kind, std::size_t at) {
    lex_kind_ = kind;
    last_ = at;
    return Token::error;
  }
  // A token the grammar does not allow here: a lexer fault keeps its kind.
  bool unexpected(Token token) {
    if (root_done_) return fail(ErrorKind::trailing_text, last_);
    return fail(token == Token::error ? lex_kind_ : ErrorKind::syntax, last_);
  }

  // ---- the lexer ----

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  Token scan() {
    while (at_ < size_ && (data_[at_] == ' ' || data_[at_] == '\t' || data_[at_] == '\n' || data_[at_] == '\r')) ++at_;
    if (at_ == size_) {
      last_ = size_;
      return Token::end_of_input;
    }
    const std::size_t start = at_;
    switch (data_[at_]) {
      case '{': last_ = at_++; return Token::begin_object;
      case '}': last_ = at_++; return Token::end_object;
      case '[': last_ = at_++; return Token::begin_array;
      case ']': last_ = at_++; return Token::end_array;
      case ':': last_ = at_++; return Token::colon;
      case ',': last_ = at_++; return Token::comma;
      case 't': return literal("true", Token::literal_true);
      case 'f': return literal("false", Token::literal_false);
      case 'n': return literal("null", Token::literal_null);
      case '"': return scan_string();
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return scan_number();
      default: return lex_fail(ErrorKind::syntax, start);
    }
  }

  Token literal(std::string_view text, Token token) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (at_ + i == size_) return lex_fail(ErrorKind::syntax, size_);
      if (data_[at_ + i] != static_cast<unsigned char>(text[i])) return lex_fail(ErrorKind::syntax, at_ + i);
    }
    at_ += text.size();
    last_ = at_ - 1;
    return token;
  }

  // The 4 hex digits at `from`: the code point, or a fault at the first
  // byte that is not one.
  std::optional<unsigned> hex4(std::size_t from) {
    unsigned value = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      if (i >= size_) {
        lex_fail(ErrorKind::syntax, size_);
        return std::nullopt;
      }
      const unsigned char c = data_[i];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        lex_fail(ErrorKind::syntax, i);
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The length of the well-formed UTF-8 sequence at `i` (lead byte 0x80 or
  // above), or 0 with the fault at the first byte out of its range.
  std::size_t utf8_sequence(std::size_t i) {
    const unsigned char lead = data_[i];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      lex_fail(ErrorKind::invalid_utf8, i);
      return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size_) {
        lex_fail(ErrorKind::invalid_utf8, size_);
        return 0;
      }
      const unsigned char c = data_[i + k];
      if (c < low || c > high) {
        lex_fail(ErrorKind::invalid_utf8, i + k);
        return 0;
      }
      low = 0x80;
      high = 0xBF;
    }
    return length;
  }

  Token scan_string() {
    string_.clear();
    std::size_t i = at_ + 1;
    for (;;) {
      const std::size_t run = i;
      while (i < size_) {
        const unsigned char c = data_[i];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
      }
      string_.append(reinterpret_cast<const char*>(data_) + run, i - run);
      if (i == size_) return lex_fail(ErrorKind::syntax, size_);
      const unsigned char c = data_[i];
      if (c == '"') {
        last_ = i;
        at_ = i + 1;
        return Token::string;
      }
      if (c < 0x20) return lex_fail(ErrorKind::syntax, i);
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence(i);
        if (length == 0) return Token::error;
        string_.append(reinterpret_cast<const char*>(data_) + i, length);
        i += length;
        continue;
      }
      // A backslash.
      if (i + 1 == size_) return lex_fail(ErrorKind::syntax, size_);
      const unsigned char e = data_[i + 1];
      switch (e) {
        case '"': string_ += '"'; break;
        case '\\': string_ += '\\'; break;
        case '/': string_ += '/'; break;
        case 'b': string_ += '\b'; break;
        case 'f': string_ += '\f'; break;
        case 'n': string_ += '\n'; break;
        case 'r': string_ += '\r'; break;
        case 't': string_ += '\t'; break;
        case 'u': {
          const auto first = hex4(i + 2);
          if (!first) return Token::error;
          unsigned cp = *first;
          std::size_t next = i + 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (next >= size_) return lex_fail(ErrorKind::syntax, size_);
            if (data_[next] != '\\') return lex_fail(ErrorKind::syntax, next);
            if (next + 1 >= size_) return lex_fail(ErrorKind::syntax, size_);
            if (data_[next + 1] != 'u') return lex_fail(ErrorKind::syntax, next + 1);
            const auto second = hex4(next + 2);
            if (!second) return Token::error;
            if (*second < 0xDC00 || *second > 0xDFFF) return lex_fail(ErrorKind::syntax, next + 5);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            next += 6;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return lex_fail(ErrorKind::syntax, i + 5);
          }
          append_utf8(string_, cp);
          i = next;
          continue;
        }
        default: return lex_fail(ErrorKind::syntax, i + 1);
      }
      i += 2;
    }
  }

  Token scan_number() {
    const std::size_t start = at_;
    std::size_t i = at_;
    const auto digits = [&] {
      while (i < size_ && is_digit(data_[i])) ++i;
    };
    const auto need_digit = [&]() -> bool {
      if (i < size_ && is_digit(data_[i])) return true;
      lex_fail(ErrorKind::syntax, i < size_ ? i : size_);
      return false;
    };
    bool negative = false;
    bool fractional = false;
    if (data_[i] == '-') {
      negative = true;
      ++i;
      if (!need_digit()) return Token::error;
    }
    if (data_[i] == '0') {
      ++i;
    } else {
      digits();
    }
    if (i < size_ && data_[i] == '.') {
      fractional = true;
      ++i;
      if (!need_digit()) return Token::error;
      digits();
    }
    if (i < size_ && (data_[i] == 'e' || data_[i] == 'E')) {
      fractional = true;
      ++i;
      if (i < size_ && (data_[i] == '+' || data_[i] == '-')) ++i;
      if (!need_digit()) return Token::error;
      digits();
    }
    at_ = i;
    last_ = i - 1;
    number_text_ = std::string_view(reinterpret_cast<const char*>(data_) + start, i - start);
    const char* first = number_text_.data();
    const char* last = first + number_text_.size();
    if (!fractional) {
      if (negative) {
        const auto [end, ec] = std::from_chars(first, last, integer_);
        if (ec == std::errc() && end == last) return Token::number_integer;
      } else {
        const auto [end, ec] = std::from_chars(first, last, unsigned_);
        if (ec == std::errc() && end == last) return Token::number_unsigned;
      }
    }
    const auto [end, ec] = std::from_chars(first, last, float_);
    if (ec == std::errc::result_out_of_range) {
      // Beyond a double's range: what strtod gives, infinity (refused
      // below) or a value rounded towards zero.
      float_ = c_locale_strtod(std::string(number_text_));
    }
    return Token::number_float;
  }

  static double c_locale_strtod(const std::string& text) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return ::strtod_l(text.c_str(), nullptr, c_locale);
  }

  // ---- the grammar ----

  // The pointer token of the next value in the open container.
  std::string token_of_next() const {
    const Frame& parent = stack_.back();
    if (!parent.object) return format_int(parent.node->size());
    return member_pointer(key_).substr(1);
  }

  // How far the next value lies on the way to `within_`.
  std::size_t matched_by_next() const {
    if (stack_.empty()) return 0;
    const std::size_t parent = stack_.back().matched;
    if (parent == kOffPath || parent >= within_tokens_.size()) return kOffPath;
    return token_of_next() == within_tokens_[parent] ? parent + 1 : kOffPath;
  }

  // Keeps the text of the number about to be placed when it is the value at
  // `within_` or right inside it; numbers anywhere else are not kept, so
  // what is kept grows with the text, never with depth times count.
  void keep_number_text() {
    const std::size_t want = within_tokens_.size();
    if (!stack_.empty() && stack_.back().matched == want) {
      numbers_->insert_or_assign(std::string(within_) + "/" + token_of_next(), std::string(number_text_));
    } else if (matched_by_next() == want) {
      numbers_->insert_or_assign(std::string(within_), std::string(number_text_));
    }
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member just named.
  Json* slot(Json& root) {
    if (stack_.empty()) return &root;
    if (!stack_.back().object) {
      auto& array = *stack_.back().node->get_ptr<Json::array_t*>();
      array.emplace_back();
      return &array.back();
    }
    return member_;
  }

  // Reads the member name held in string_ into the open object.
  bool name_member() {
    auto& object = *stack_.back().node->get_ptr<Json::object_t*>();
    auto [it, inserted] = object.try_emplace(string_);
    if (!inserted) {
      fail(ErrorKind::duplicate_key, last_);
      error_.duplicate_key = string_;
      return false;
    }
    if (numbers_ && stack_.back().matched != kOffPath) key_ = string_;
    member_ = &it->second;
    return true;
  }

  bool read(Json& root) {
    // A byte order mark is passed over, as the SAX reader does.
    if (size_ > 0 && data_[0] == 0xEF) {
      if (size_ < 2) return fail(ErrorKind::syntax, size_);
      if (data_[1] != 0xBB) return fail(ErrorKind::syntax, 1);
      if (size_ < 3) return fail(ErrorKind::syntax, size_);
      if (data_[2] != 0xBF) return fail(ErrorKind::syntax, 2);
      at_ = 3;
    }
    Token token = scan();
    for (;;) {
      // A value starts with `token`.
      switch (token) {
        case Token::begin_object:
        case Token::begin_array: {
          if (stack_.size() >= kMaxDepth) return fail(ErrorKind::too_deep, last_);
          const bool object = token == Token::begin_object;
          const std::size_t matched = numbers_ ? matched_by_next() : kOffPath;
          Json* node = slot(root);
          *node = object ? Json(Json::value_t::object) : Json(Json::value_t::array);
          stack_.push_back(Frame{node, object, matched});
          token = scan();
          if (token == (object ? Token::end_object : Token::end_array)) {
            stack_.pop_back();
            break;
          }
          if (object) {
            if (token != Token::string) return unexpected(token);
            if (!name_member()) return false;
            if ((token = scan()) != Token::colon) return unexpected(token);
            token = scan();
          }
          continue;  // the first value of the container
        }
        case Token::string: *slot(root) = Json(std::move(string_)); break;
        case Token::literal_true: *slot(root) = Json(true); break;
        case Token::literal_false: *slot(root) = Json(false); break;
        case Token::literal_null: *slot(root) = Json(nullptr); break;
        case Token::number_unsigned: *slot(root) = Json(unsigned_); break;
        case Token::number_integer: *slot(root) = Json(integer_); break;
        case Token::number_float: {
          if (!std::isfinite(float_)) return fail(ErrorKind::syntax, last_);
          if (numbers_) keep_number_text();
          *slot(root) = Json(float_);
          break;
        }
        default: return unexpected(token);
      }
      // A value has ended; what follows it?
      for (;;) {
        if (stack_.empty()) {
          root_done_ = true;
          token = scan();
          if (token != Token::end_of_input) return unexpected(token);
          return true;
        }
        const bool object = stack_.back().object;
        token = scan();
        if (token == Token::comma) {
          token = scan();
          if (object) {
            if (token != Token::string) return unexpected(token);
            if (!name_member()) return false;
            if ((token = scan()) != Token::colon) return unexpected(token);
            token = scan();
          }
          break;  // the next value
        }
        if (token != (object ? Token::end_object : Token::end_array)) return unexpected(token);
        stack_.pop_back();
      }
    }
  }

  const unsigned char* data_;
  std::size_t size_;
  NumberTexts* numbers_;
  std::string_view within_;
  std::vector<std::string_view> within_tokens_;
  std::size_t at_ = 0;    // the next byte to read
  std::size_t last_ = 0;  // the last byte read (size_ for the end)
  ErrorKind lex_kind_ = ErrorKind::syntax;
  bool root_done_ = false;
  ParseError error_;
  std::vector<Frame> stack_;
  std::string string_;
  std::string key_;
  Json* member_ = nullptr;
  std::string_view number_text_;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
};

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

Result<nlohmann::json, ParseError> parse_strict(std::string_view text) {
  return DirectReader(text, nullptr, {}).run();
}

Result<nlohmann::json, ParseError> parse_strict(std::string_view text, NumberTexts& numbers, std::string_view within) {
  numbers.clear();
  auto parsed = DirectReader(text, &numbers, within).run();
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
