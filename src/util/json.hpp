// Strict JSON reading. nlohmann's DOM parser keeps the last of two equal
// member names and quotes the input in its error texts; this reader reports
// duplicates, refuses trailing text (a NUL byte included: it ends nothing),
// and its errors name only a byte position and a category, so a secret in
// the input never reaches a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/number_texts.hpp"
#include "util/result.hpp"

namespace tarn::json {

enum class ErrorKind {
  syntax,          // not JSON at all, or broken inside
  trailing_text,   // a complete value followed by more than white space
  duplicate_key,   // an object names one member twice
  invalid_utf8,    // a string that is not valid UTF-8
  too_deep,        // nesting beyond the reader's limit
};

struct ParseError {
  ErrorKind kind = ErrorKind::syntax;
  std::size_t position = 0;   // byte offset where the reader stopped
  std::string duplicate_key;  // the repeated member name, for duplicate_key only

  // "duplicate member name at byte 17" and the like; never contains input.
  std::string message() const;
};

// Nesting deeper than this is refused rather than risking the stack later.
inline constexpr std::size_t kMaxDepth = 512;

Result<nlohmann::json, ParseError> parse_strict(std::string_view text);

// parse_strict, also collecting into `numbers` (util/number_texts.hpp) the
// texts of the numbers held as doubles that are the value at the JSON
// pointer `within` ("" for the document, "/query" for its member "query")
// or right inside it, under their full pointers. Numbers deeper down or
// elsewhere are not kept: what is kept stays within a small multiple of the
// text, however deep the document. `numbers` is left empty when the text is
// refused.
Result<nlohmann::json, ParseError> parse_strict(std::string_view text, NumberTexts& numbers,
                                                std::string_view within = "");

// The entries of `numbers` inside the value at `pointer`, with pointers
// relative to that value.
NumberTexts number_texts_under(const NumberTexts& numbers, std::string_view pointer);

// The JSON pointer of an object's member: "/" and the name with "~" written
// as "~0" and "/" as "~1".
std::string member_pointer(std::string_view name);

// Same rules, keeping object members in document order.
Result<nlohmann::ordered_json, ParseError> parse_strict_ordered(std::string_view text);

// An answer body read by the strict rules where only its shape matters:
// anything unreadable (not JSON, a repeated member, ...) reads as null.
nlohmann::json parse_or_null(std::string_view text);

std::string_view kind_name(ErrorKind kind);

}  // namespace tarn::json
