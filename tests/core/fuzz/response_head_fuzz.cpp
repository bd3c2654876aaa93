// libFuzzer target for the reader of the core's HTTP response head. Besides
// crashes and sanitizer reports it checks what the loopback client relies
// on: an accepted head has a status from 100 to 599 that is no redirect and
// a length within both limits; a header the reader does not care about
// changes nothing; a second Content-Length is always refused.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/response_head.hpp"

namespace {

using tarn::core::parse_core_response_head;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the caller's own limit on the body.
  const std::uint64_t limit = data[0] < 0x80 ? tarn::core::kMaxCoreBodyBytes : std::uint64_t{data[0]} * 1000;
  const std::string head(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto parsed = parse_core_response_head(head, limit);
  const auto with_other = parse_core_response_head(head + "\r\nX-Unrelated: 1", limit);
  if (parsed.ok() != with_other.ok()) violated("an unrelated header changed acceptance");
  if (!parsed.ok()) {
    if (parsed.error() != with_other.error()) violated("an unrelated header changed the refusal");
    return 0;
  }

  const auto [status, length] = parsed.value();
  if (status < 100 || status > 599) violated("accepted a status outside 100 to 599");
  if (status >= 300 && status <= 399) violated("accepted a redirect");
  if (length > std::min(limit, tarn::core::kMaxCoreBodyBytes)) violated("accepted a length over the limit");
  if (with_other.value().status != status || with_other.value().content_length != length) {
    violated("an unrelated header changed the answer");
  }
  if (parse_core_response_head(head + "\r\nContent-Length: 0", limit).ok()) violated("accepted a second length");
  return 0;
}
