// libFuzzer target for the release receipt reader and the minisign file
// readers. Besides crashes and sanitizer reports it checks that a receipt
// that reads writes out (object form) and reads back the same, and that the
// signature check over arbitrary texts only ever answers its fixed sentences.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/minisign.hpp"
#include "updates/receipt.hpp"

namespace {

using tarn::updates::Receipt;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

std::string write_receipt(const Receipt& r) {
  return nlohmann::json{{"schema", r.schema},
                        {"version", r.version},
                        {"build", r.build},
                        {"platform", r.platform},
                        {"package", std::string(tarn::updates::package_name(r.package))},
                        {"artifact", r.artifact},
                        {"sha256", r.sha256},
                        {"bytes", r.bytes},
                        {"source_commit", r.source_commit},
                        {"accepted", r.accepted},
                        {"acceptance_receipt_sha256", r.acceptance_receipt_sha256},
                        {"beta", r.beta}}
      .dump();
}

bool known_sentence(std::string_view text) {
  using namespace tarn::updates;
  return text == kInvalidSignature || text == kInvalidSignatureEncoding || text == kInvalidVerificationKey ||
         text == kSignatureDidNotVerify;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto receipt = tarn::updates::read_receipt(input)) {
    const auto again = tarn::updates::read_receipt(write_receipt(*receipt));
    if (!again) violated("a written receipt does not read back");
    if (!(*again == *receipt)) violated("a written receipt reads back changed");
  }
  (void)tarn::updates::read_minisign_key(input);
  (void)tarn::updates::read_minisign_signature(input);
  // The input as the signature text and, split at its middle, as key text too.
  const auto status = tarn::updates::verify_receipt_signature("message", input, input.substr(0, size / 2));
  if (!status.ok() && !known_sentence(status.error())) violated("an unknown sentence");
  if (status.ok()) violated("arbitrary texts verified");
  return 0;
}
