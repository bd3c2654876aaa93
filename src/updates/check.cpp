/*
 * Decides whether the update service offers something newer and turns the answer into the shared
 * update state. check() marks the state "checking" under the lock in one short block, publishes,
 * awaits run_check(), then either records the returned sentence with fail_update or keeps the
 * phase run_check already set, and publishes again. run_check() fills the endpoint, sends one GET,
 * and filters the release through read_release, which compares versions with build metadata as a
 * tie-break. It then verifies the signed receipt, matches it against the offer and its download
 * address, and applies is_newer_offer before publishing the offer. The order matters: the key and
 * receipt are checked only once a newer release is actually described.
 */
#include "updates/check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"

namespace tarn::updates {

namespace {

using nlohmann::json;

// A release description is small; anything larger is not one.
constexpr std::uint64_t kMaxDescriptionBytes = 1u << 20;

// ---- versions ----

bool all_digits(std::string_view text) {
  // An empty identifier (as in "1..2") is not numeric, so it is compared as alphanumeric text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "a..b" gives "a", "", "b" and "a." gives "a", "". An empty text gives an
// empty list, so two empty prerelease strings compare equal.
std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Example: "10" against "9" differ in length (2 against 1), so the answer is 1; at equal length,
// character order equals numeric order.
int compare_numbers(std::string_view a, std::string_view b) {
  // Digits only, without leading zeros in a valid version: the longer is larger.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Identifier lists in SemVer precedence: numeric ones numerically and below
// alphanumeric ones, others in ASCII order, a shorter equal prefix lower.
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto left = identifiers(a);
  const auto right = identifiers(b);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const bool ln = all_digits(left[i]);
    const bool rn = all_digits(right[i]);
    int order = 0;
    if (ln && rn) {
      order = compare_numbers(left[i], right[i]);
    } else if (ln != rn) {
      order = ln ? -1 : 1;
    } else {
      order = left[i] < right[i] ? -1 : (left[i] > right[i] ? 1 : 0);
    }
    if (order != 0) return order;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Precedence; with `build_tie_break`, build metadata decides between
// otherwise equal versions (none below any).
int compare_versions(const SemVer& a, const SemVer& b, bool build_tie_break) {
  // Major, then minor, then patch; the first difference decides.
  for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above any prerelease of the same numbers: 1.0.0 is above 1.0.0-rc.1.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  if (const int order = compare_identifiers(a.prerelease, b.prerelease); order != 0) return order;
  if (!build_tie_break) return 0;
  // Example with the tie-break: 1.0.0+2 against 1.0.0+1 reaches compare_identifiers("2", "1"),
  // which answers 1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

// ---- the endpoint ----

// Matches `brace` ("{" or "}") at `pos`, literally or as "%7B"/"%7D" in
// either case; answers the length matched, 0 for none.
std::size_t match_brace(std::string_view text, std::size_t pos, char brace) {
  if (pos < text.size() && text[pos] == brace) return 1;
  // Only the last character can differ in case, since '7' is a digit; hex[1] - 'a' + 'A' turns 'b'
  // into 'B' and 'd' into 'D'.
  const std::string_view hex = brace == '{' ? "7b" : "7d";
  if (pos + 3 <= text.size() && text[pos] == '%' && text[pos + 1] == '7' &&
      (text[pos + 2] == hex[1] || text[pos + 2] == static_cast<char>(hex[1] - 'a' + 'A'))) {
    return 3;
  }
  return 0;
}

// The length of "{{name}}" (in any encoding of its braces) at `pos`, or 0.
std::size_t match_placeholder(std::string_view text, std::size_t pos, std::string_view name) {
  // Each brace may use its own encoding: "{%7Btarget}}" matches with length 1 + 3 + 6 + 2 = 12.
  // The name is compared case-sensitively, and a name cut off by the end of the text does not
  // match.
  std::size_t at = pos;
  for (int i = 0; i < 2; ++i) {
    const auto n = match_brace(text, at, '{');
    if (n == 0) return 0;
    at += n;
  }
  if (text.substr(at, name.size()) != name) return 0;
  at += name.size();
  for (int i = 0; i < 2; ++i) {
    const auto n = match_brace(text, at, '}');
    if (n == 0) return 0;
    at += n;
  }
  return at - pos;
}

// The base for expected_download_url; the path and query of the endpoint are dropped.
std::string origin_of(const url::Url& address) { return address.scheme() + "://" + address.host(); }

// ---- the release description ----

std::optional<std::string> member_text(const json& object, std::string_view key) {
  // A member that is present but not a string, such as a numeric "version", counts as absent.
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The "url" and "signature" pair of the description or of its platform
// entry for this channel (the channel's own key first).
std::optional<std::pair<std::string, std::string>> download_pair(const json& description, std::string_view channel) {
  // An entry yields a pair only when both "url" and "signature" are strings.
  const auto pair_of = [](const json& entry) -> std::optional<std::pair<std::string, std::string>> {
    if (!entry.is_object()) return std::nullopt;
    auto address = member_text(entry, "url");
    auto signature = member_text(entry, "signature");
    if (!address || !signature) return std::nullopt;
    return std::pair{std::move(*address), std::move(*signature)};
  };
  const auto platforms = description.find("platforms");
  // Without a "platforms" member the top-level "url" and "signature" are used.
  if (platforms == description.end()) return pair_of(description);
  if (!platforms->is_object()) return std::nullopt;
  // Example: for channel "deb" the key "linux-x86_64-deb" is tried before "linux-x86_64". The
  // first key present decides, so a channel entry without a valid pair gives none instead of
  // falling back.
  for (const std::string& key : {std::string(kUpdatePlatform) + "-" + std::string(channel), std::string(kUpdatePlatform)}) {
    const auto entry = platforms->find(key);
    if (entry != platforms->end()) return pair_of(*entry);
  }
  return std::nullopt;
}

std::string http_decimal(std::uint64_t value) {
  // 24 characters hold any 64-bit value, which has at most 20 decimal digits.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return std::string(digits.data(), end);
}

}  // namespace

// Any other name, "none" included, fails with kNoChannel.
Result<PackageKind> package_channel(std::string_view package_format) {
  // The window shell's names for the formats a channel exists for.
  if (package_format == "deb") return PackageKind::deb;
  if (package_format == "appimage" || package_format == "AppImage") return PackageKind::appimage;
  if (package_format == "nsis") return PackageKind::nsis;
  if (package_format == "app") return PackageKind::app;
  return fail(std::string(kNoChannel));
}

std::string fill_endpoint(std::string_view endpoint, std::string_view bundle_type, std::string_view version) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
      {"target", kUpdateOs},
      {"arch", kUpdateArch},
      {"bundle_type", bundle_type},
      {"current_version", version},
  }};
  std::string out;
  std::size_t pos = 0;
  // Characters are copied one at a time unless a placeholder starts there. Substituted values are
  // inserted unencoded and never rescanned, so a version containing "{{arch}}" stays literal.
  while (pos < endpoint.size()) {
    bool filled = false;
    for (const auto& [name, value] : values) {
      if (const auto length = match_placeholder(endpoint, pos, name); length > 0) {
        out += value;
        pos += length;
        filled = true;
        break;
      }
    }
    if (!filled) out += endpoint[pos++];
  }
  return out;
}

Result<std::optional<ReleaseRecord>> read_release(std::string_view body, std::string_view channel,
                                                  std::string_view installed_version) {
  // Every malformed body ends with the same sentence, so no detail of the body is shown.
  const auto refused = fail(std::string(kServiceUnreachable));
  auto parsed = tarn::json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return refused;
  const json& description = *parsed;
  auto version = member_text(description, "version");
  if (!version) return refused;
  const auto offered = parse_semver(*version);
  if (!offered) return refused;
  std::optional<std::string> notes;
  // A null "notes" counts as absent; any other non-string refuses the body.
  if (const auto found = description.find("notes"); found != description.end() && !found->is_null()) {
    if (!found->is_string()) return refused;
    notes = found->get<std::string>();
  }
  // "pub_date" is only type-checked and never kept.
  if (const auto found = description.find("pub_date"); found != description.end() && !found->is_null() &&
                                                      !found->is_string()) {
    return refused;
  }
  auto pair = download_pair(description, channel);
  // Only the download address must parse here; the signature text is checked later through the
  // receipt.
  if (!pair || !url::Url::parse(pair->first)) return refused;
  // An installed version that is no semantic version leaves the decision to
  // the offer check, which names it.
  if (const auto installed = parse_semver(installed_version);
      installed && compare_versions(*offered, *installed, true) <= 0) {
    return std::optional<ReleaseRecord>();
  }
  return std::optional<ReleaseRecord>(ReleaseRecord{std::move(*version), std::move(notes), std::move(pair->first),
                                                    std::move(pair->second), std::string(body)});
}

Result<bool> is_newer_offer(std::string_view offered_version, std::uint64_t offered_build,
                            std::string_view installed_version, std::uint64_t installed_build) {
  const auto offered = parse_semver(offered_version);
  if (!offered) return fail(std::string(kInvalidUpdateVersion));
  const auto installed = parse_semver(installed_version);
  if (!installed) return fail(std::string(kInvalidInstalledVersion));
  // The build number gates first. Then, ignoring build metadata, an equal version passes: offered
  // 1.2.0 with a higher build over installed 1.2.0 is true, 1.1.9 is false.
  if (offered_build <= installed_build) return false;
  return compare_versions(*offered, *installed, false) >= 0;
}

std::string expected_download_url(std::string_view origin, const Receipt& receipt) {
  // The "v" is prefixed before encoding: version 1.2.0 gives "/download/v1.2.0/" followed by the
  // encoded artifact name.
  return std::string(origin) + "/download/" + url::percent_encode("v" + receipt.version) + "/" +
         url::percent_encode(receipt.artifact);
}

Updater::Updater(UpdaterConfig config, UpdaterLock& shared, Publisher publish)
    : config_(std::move(config)), shared_(shared), publish_(std::move(publish)) {}

asio::awaitable<UpdateState> Updater::check(bool user_initiated) const {
  record_installed_version(shared_, config_.installed_version, config_.installed_build);
  bool started = false;
  {
    auto shared = shared_.lock();
    UpdateState& state = shared->state;
    // The flag is only raised here, never cleared; the revision is bumped so that subscribers see
    // the change.
    if (user_initiated && !state.user_initiated) {
      state.user_initiated = true;
      ++state.revision;
    }
    // While an install runs or a check is already underway, no new check starts; the current state
    // is still published and returned. Starting a check drops any pending offer.
    if (!shared->install_in_progress && state.phase != UpdatePhase::checking) {
      ++state.revision;
      state.phase = UpdatePhase::checking;
      state.offer_id.reset();
      state.detail.reset();
      shared->pending.reset();
      started = true;
    }
  }
  publish_(snapshot_update_state(shared_));
  if (!started) co_return snapshot_update_state(shared_);

  std::optional<std::string> sentence;
  try {
    // Only exceptions derived from std::exception are turned into kServiceUnreachable.
    auto steps = run_check();
    sentence = co_await std::move(steps);
  } catch (const std::exception&) {
    // The check must end in one of its three phases whatever went wrong.
    sentence = std::string(kServiceUnreachable);
  }
  // No sentence means run_check has already set "upToDate" or published an offer.
  if (sentence) fail_update(shared_, std::move(*sentence));
  UpdateState last = snapshot_update_state(shared_);
  publish_(last);
  co_return last;
}

asio::awaitable<std::optional<std::string>> Updater::run_check() const {
  const auto channel = package_channel(config_.package_format);
  if (!channel) co_return channel.error();
  const std::string_view channel_name = package_name(*channel);

  // The raw package format, not the channel name, fills "{{bundle_type}}"; a result that fails to
  // parse or is not https ends with kInvalidEndpoint.
  const auto endpoint =
      url::Url::parse(fill_endpoint(config_.endpoint, config_.package_format, config_.installed_version));
  if (!endpoint || endpoint->scheme() != "https") co_return std::string(kInvalidEndpoint);
  const std::string origin = origin_of(*endpoint);

  net::HttpRequest request;
  request.url = endpoint->href();
  request.headers = {std::string(kBuildHeader) + ": " + http_decimal(config_.installed_build),
                     "Accept: application/json"};
  request.total_timeout = config_.timeout;
  request.https_only = true;
  request.max_response_bytes = kMaxDescriptionBytes;
  request.extra_ca_file = config_.extra_ca_file;
  // No proxy, https only, and the body is capped at kMaxDescriptionBytes (1 MiB).
  request.proxy = net::ProxyChoice::none;
  auto pending = net::send_http(std::move(request));
  const net::HttpResult answer = co_await std::move(pending);
  if (!answer) co_return std::string(kServiceUnreachable);
  // 204 means the service has no release for this installation.
  if (answer->status == 204) {
    set_update_phase(shared_, UpdatePhase::up_to_date);
    co_return std::nullopt;
  }
  if (answer->status != 200) co_return std::string(kServiceUnreachable);
  auto release = read_release(answer->body, channel_name, config_.installed_version);
  if (!release) co_return std::string(kServiceUnreachable);
  if (!*release) {
    set_update_phase(shared_, UpdatePhase::up_to_date);
    co_return std::nullopt;
  }
  ReleaseRecord& offered = **release;

  // A missing key fails only once a newer release is actually described.
  if (config_.pubkey.empty()) co_return std::string(kNoVerificationKey);
  // The receipt is verified from a fresh parse of the stored body, not from the fields
  // read_release extracted.
  const auto description = tarn::json::parse_strict(offered.description_json);
  if (!description) co_return std::string(kServiceUnreachable);
  auto receipt = verify_update_receipt(*description, config_.pubkey);
  if (!receipt) co_return receipt.error();
  if (receipt->platform != kUpdatePlatform || receipt->package != *channel || receipt->version != offered.version) {
    co_return std::string(kReceiptMismatch);
  }
  const auto expected = url::Url::parse(expected_download_url(origin, *receipt));
  const auto given = url::Url::parse(offered.download_url);
  // Both addresses are compared in their parsed form, so differences that parsing normalizes do
  // not cause a mismatch.
  if (!expected || !given || expected->href() != given->href()) co_return std::string(kUrlMismatch);

  // The second newness check uses the signed version and build instead of the description's own
  // version.
  const auto newer = is_newer_offer(receipt->version, receipt->build, config_.installed_version, config_.installed_build);
  if (!newer.ok()) co_return newer.error();
  if (!newer.value()) {
    set_update_phase(shared_, UpdatePhase::up_to_date);
    co_return std::nullopt;
  }
  const std::string notes = offered.notes.value_or("");
  // Version and build are copied out because the receipt is moved into the offer on the next line.
  std::string version = receipt->version;
  const std::uint64_t build = receipt->build;
  PendingOffer offer{std::move(offered), std::move(*receipt), config_.pubkey};
  publish_update_offer(shared_, std::move(offer), std::move(version), build, notes);
  co_return std::nullopt;
}

}  // namespace tarn::updates
