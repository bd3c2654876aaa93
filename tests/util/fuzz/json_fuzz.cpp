// libFuzzer target for the strict JSON reader. Besides crashes and sanitizer
// reports it checks what callers rely on: the two readers agree; whatever is
// accepted is JSON that a plain reader accepts too and that writes out and
// reads back unchanged; a refusal of valid JSON is only ever for a repeated
// member name or too deep a nesting; an error text names a category and a
// byte position and nothing of the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace {

using tarn::json::ErrorKind;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

void check_error(const tarn::json::ParseError& error, std::size_t size) {
  if (error.position > size) violated("error position past the end of the input");
  const std::string expected = std::string(tarn::json::kind_name(error.kind)) + " at byte " + std::to_string(error.position);
  if (error.message() != expected) violated("error text is more than a category and a byte position");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = tarn::json::parse_strict(text);
  const auto ordered = tarn::json::parse_strict_ordered(text);

  if (strict.ok() != ordered.ok()) violated("the two readers disagree on acceptance");
  // The plain reader ends its input at a NUL byte and ignores what follows;
  // JSON holds none outside a string and none unescaped inside one.
  const bool plain_accepts = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);

  if (!strict.ok()) {
    const auto& a = strict.error();
    const auto& b = ordered.error();
    if (a.kind != b.kind || a.position != b.position) violated("the two readers disagree on the error");
    check_error(a, size);
    if (plain_accepts && a.kind != ErrorKind::duplicate_key && a.kind != ErrorKind::too_deep) {
      violated("valid JSON refused for a reason other than a repeated name or depth");
    }
    return 0;
  }

  if (!plain_accepts) violated("accepted text that is not JSON");
  if (nlohmann::json(ordered.value()) != strict.value()) violated("the two readers built different documents");
  const std::string written = strict.value().dump();
  const auto again = tarn::json::parse_strict(written);
  if (!again.ok()) violated("a written document does not read back");
  if (again.value().dump() != written) violated("a written document reads back changed");
  return 0;
}
