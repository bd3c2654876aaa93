// The news thumbnail fetch: a story image that the research core named is
// fetched under a strict policy and answered as a data link of a small PNG,
// since the page itself may only show its own images and data links.
//
// Checks, in order (the first that fails answers its sentence): the link is
// on the allow-list; it parses; its scheme is https; it has no credentials;
// it has a host; every address the host resolves to is public. The client
// then connects only to those vetted addresses (no second lookup), follows
// no redirect, uses no proxy, ends the whole exchange after 8 s and reads at
// most kMaxImageBytes. The image is always decoded and encoded again.
//
// The client is given the serialisation of the same parse that was checked,
// never the raw text: a parser with other rules could read another host out
// of a crafted link (a backslash before "@") and pass the checks by.
//
// Nothing persists between calls: each builds its own client. Texts from
// outside in an answer: the client's transport failures (never holding the
// link), the PNG encoder's failure, and a failed blocking-pool step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/http.hpp"
#include "thumbs/allow_list.hpp"
#include "url/address.hpp"
#include "util/result.hpp"

namespace tarn::thumbs {

inline constexpr std::uint64_t kMaxImageBytes = 524'288;
// Fetches in flight hold at most this many of the render's waiting places
// (half of them): hosts that never answer keep no more than these for their
// whole time limit, and the rest stay for images already fetched.
inline constexpr std::size_t kMaxFetchesInFlight = 4;
// Fetches in flight to one image host (its name in lower case, without a
// final dot: "host." and "host" are one host), within
// kMaxFetchesInFlight: hosts that never answer cannot take every fetch's
// place between them, so another host's images still come through.
inline constexpr std::size_t kMaxFetchesPerHost = 2;
inline constexpr std::chrono::milliseconds kFetchTimeout{8'000};

inline constexpr std::string_view kNotFromNews = "Only story images from the news feed are fetched.";
inline constexpr std::string_view kInvalidLink = "That is not a valid image link.";
inline constexpr std::string_view kHttpsOnly = "Only https images are fetched.";
inline constexpr std::string_view kCredentials = "Image links with credentials are refused.";
inline constexpr std::string_view kNoHost = "That image link has no host.";
inline constexpr std::string_view kNotResolved = "The image host could not be resolved.";
inline constexpr std::string_view kNotPublic = "Images are only fetched from public addresses.";
inline constexpr std::string_view kRedirect = "The image link answered with a redirect, which is not followed.";
inline constexpr std::string_view kHttpStatusStart = "The image host answered HTTP ";
inline constexpr std::string_view kNotAnImage = "That link is not an image.";
inline constexpr std::string_view kTooLarge = "The image is too large.";
// A render refused because enough renders wait already: the image may be
// fine, so the page asks again later instead of remembering a failure. The
// page reads this sentence from here (web/scripts/gen-contracts.mjs), as
// the command answers every failure as one sentence.
inline constexpr std::string_view kDecodesBusy = "Too many images are being prepared; try again shortly.";
inline constexpr std::string_view kDataLinkStart = "data:image/png;base64,";

// The addresses of `host` (as the link names it) for `port`; a failure or an
// empty list means "not resolved". Blocking.
using HostResolver = std::function<Result<std::vector<url::IpAddress>>(const std::string& host, std::uint16_t port)>;
// True when the address may be fetched from.
using AddressPolicy = std::function<bool(const url::IpAddress&)>;

struct FetcherSetup {
  HostResolver resolve;
  AddressPolicy allow_address;
  // Further trusted CAs beside the system roots; none in the product.
  std::optional<std::filesystem::path> extra_ca_file;
};

// The system resolver (getaddrinfo), the public-address rule and the system
// roots. Nothing in the environment or on the command line changes them.
FetcherSetup product_fetcher_setup();

// The system resolver as a HostResolver.
Result<std::vector<url::IpAddress>> resolve_with_system(const std::string& host, std::uint16_t port);

// The media type essence of a Content-Type value: the text before the first
// ";", trimmed and in ASCII lower case; none when there is no value or it
// holds anything but visible ASCII and tabs.
std::optional<std::string> image_mime_type(std::optional<std::string_view> content_type);

// Resolves once and vets every address; the pin for a client that connects
// to exactly those addresses under the host name in lower case. Blocking.
Result<net::HostPin> resolve_image_host(const FetcherSetup& setup, const std::string& host, std::uint16_t port);

// render_thumbnail_png on the decode pool (async/runtime.hpp): at most two
// renders run at once, and however costly an image, it never holds the
// blocking pool that transfers, name resolution and the vault wait on. At
// most async::kMaxWaitingDecodes renders wait for a thread, each holding
// its image (a fetch in progress holds one of those places too); one more
// is refused at once with kDecodesBusy and lets its image go. A failed step
// answers the runtime's own description of it.
asio::awaitable<Result<std::string>> render_off_runtime(std::string bytes);

class ThumbnailFetcher {
 public:
  explicit ThumbnailFetcher(FetcherSetup setup);

  // Every check after the command gate, the fetch and the render: the data
  // link, or the one sentence. Resolution runs on the blocking pool,
  // rendering on the decode pool. The render's waiting place is taken once
  // the link's own checks pass (a link refused outright gets its refusal
  // however busy the renders are), before the name is resolved: when none
  // is free, or kMaxFetchesInFlight fetches hold one already, or
  // kMaxFetchesPerHost fetches to the link's host are in flight, the answer
  // is kDecodesBusy at once and nothing is sent anywhere.
  asio::awaitable<Result<std::string>> fetch(std::string link, const ThumbnailAllowList& list) const;

 private:
  FetcherSetup setup_;
};

// The program's own fetcher over product_fetcher_setup().
const ThumbnailFetcher& product_fetcher();

namespace testing {
// When set, called on the thread that renders, right before each render, so
// a test can tell which pool ran it. Only test targets call this.
void set_render_probe(std::function<void()> probe);
// How many fetches hold a render place while their image is on the way.
std::size_t fetches_in_flight();
}  // namespace testing

}  // namespace tarn::thumbs
