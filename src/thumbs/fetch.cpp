#include "thumbs/fetch.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "thumbs/render.hpp"
#include "url/url.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tarn::thumbs {

namespace {

constexpr std::uint16_t kHttpsPort = 443;
static_assert(kMaxFetchesInFlight * 2 == async::kMaxWaitingDecodes, "fetches hold half of the render places");

// The share of the render places that fetches in flight may hold.
async::Semaphore& fetch_places() {
  static async::Semaphore places(kMaxFetchesInFlight);
  return places;
}

// How many fetches are in flight to each image host, by host_key of its
// name (one host has one key); a host is forgotten when its last fetch ends.
class HostPlaces {
 public:
  // One of the host's places, given back when destroyed.
  class Hold {
   public:
    Hold(HostPlaces& places, std::string host) : places_(&places), host_(std::move(host)) {}
    Hold(Hold&& other) noexcept : places_(std::exchange(other.places_, nullptr)), host_(std::move(other.host_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (places_) places_->give_back(host_);
    }

   private:
    HostPlaces* places_;
    std::string host_;
  };

  // None when kMaxFetchesPerHost fetches to `host` are in flight already.
  std::optional<Hold> try_take(const std::string& host) {
    std::lock_guard lock(mutex_);
    std::size_t& taken = taken_[host];
    if (taken >= kMaxFetchesPerHost) return std::nullopt;
    ++taken;
    return std::optional<Hold>(std::in_place, *this, host);
  }

 private:
  void give_back(const std::string& host) {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find(host);
    if (found == taken_.end()) return;
    if (--found->second == 0) taken_.erase(found);
  }

  std::mutex mutex_;
  std::map<std::string, std::size_t> taken_;
};

// The parse writes a domain in lower case; a name ending in dots names
// the same host to the resolver as the name without them.
std::string host_key(std::string_view hostname) {
  while (hostname.ends_with('.')) hostname.remove_suffix(1);
  return std::string(hostname);
}

HostPlaces& host_places() {
  static HostPlaces places;
  return places;
}

std::mutex g_probe_mutex;
std::function<void()> g_render_probe;

void probe_render() {
  std::lock_guard lock(g_probe_mutex);
  if (g_render_probe) g_render_probe();
}

// ---- the answer's head ----

// The sentence that refuses this head, or none when the body may be read.
std::optional<std::string> judge_head(std::uint16_t status, const std::vector<net::HttpHeader>& headers) {
  if (status >= 300 && status <= 399) return std::string(kRedirect);
  if (status < 200 || status > 299) return std::string(kHttpStatusStart) + std::to_string(status) + ".";
  const net::HttpResponse head{status, headers, {}};
  const std::optional<std::string> type = image_mime_type(head.header("Content-Type"));
  if (!type || !type->starts_with("image/") || type->find("svg") != std::string::npos) {
    return std::string(kNotAnImage);
  }
  return std::nullopt;
}

// The client's texts name no URL; this keeps it so if one ever did.
std::string without_link(std::string message, std::initializer_list<std::string_view> links) {
  for (std::string_view link : links) {
    if (link.empty()) continue;
    for (auto at = message.find(link); at != std::string::npos; at = message.find(link, at)) {
      message.replace(at, link.size(), "[link]");
    }
  }
  return message;
}

std::string address_text(const url::IpAddress& address) {
  return std::visit([](const auto& a) { return url::to_string(a); }, address);
}

}  // namespace

Result<std::vector<url::IpAddress>> resolve_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return fail(std::string(kNotResolved));
  }
  std::vector<url::IpAddress> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.emplace_back(url::Ipv4Address::from_bytes(
          std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      out.emplace_back(url::Ipv6Address::from_bytes(
          std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16)));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

FetcherSetup product_fetcher_setup() {
  return FetcherSetup{resolve_with_system, [](const url::IpAddress& a) { return url::is_public_address(a); },
                      std::nullopt};
}

std::optional<std::string> image_mime_type(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  for (const char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  const std::string_view essence = content_type->substr(0, content_type->find(';'));
  return ascii_lower(trim_ascii(essence));
}

Result<net::HostPin> resolve_image_host(const FetcherSetup& setup, const std::string& host, std::uint16_t port) {
  auto resolved = setup.resolve(host, port);
  if (!resolved || resolved->empty()) return fail(std::string(kNotResolved));
  net::HostPin pin{ascii_lower(host), port, {}};
  for (const url::IpAddress& address : *resolved) {
    if (!setup.allow_address(address)) return fail(std::string(kNotPublic));
    pin.addresses.push_back(address_text(address));
  }
  return pin;
}

namespace {

// render_off_runtime for an image that holds its waiting place already.
asio::awaitable<Result<std::string>> render_in_place(async::DecodePlace place, std::string bytes) {
  auto render = [body = std::move(bytes)] {
    probe_render();
    return render_thumbnail_png(body);
  };
  auto rendering = async::run_decoding(std::move(place), std::move(render));
  auto ran = co_await std::move(rendering);
  if (!ran) co_return fail(std::move(ran).error());
  co_return std::move(*ran);
}

}  // namespace

asio::awaitable<Result<std::string>> render_off_runtime(std::string bytes) {
  // Enough renders wait already: this image is let go unjudged, with the
  // sentence that tells the page to ask again later.
  auto place = async::reserve_decode_place();
  if (!place) co_return fail(std::string(kDecodesBusy));
  auto rendering = render_in_place(std::move(*place), std::move(bytes));
  co_return co_await std::move(rendering);
}

ThumbnailFetcher::ThumbnailFetcher(FetcherSetup setup) : setup_(std::move(setup)) {}

asio::awaitable<Result<std::string>> ThumbnailFetcher::fetch(std::string link, const ThumbnailAllowList& list) const {
  if (!list.allowed(link)) co_return fail(std::string(kNotFromNews));
  const std::string_view trimmed = trim(link);
  auto parsed = url::Url::parse(trimmed);
  if (!parsed) co_return fail(std::string(kInvalidLink));
  if (parsed->scheme() != "https") co_return fail(std::string(kHttpsOnly));
  if (parsed->has_credentials()) co_return fail(std::string(kCredentials));
  const std::optional<url::Host>& host = parsed->parsed_host();
  if (!host || host->kind() == url::HostKind::empty) co_return fail(std::string(kNoHost));
  const std::uint16_t port = parsed->port_number().value_or(kHttpsPort);

  // The render's waiting place, taken before anything leaves the computer:
  // an image that the render would refuse as busy is never fetched. It is
  // held through the fetch and handed to the render; any other way out of
  // this frame (a refusal, a failure, a cancellation) gives it back. A host
  // may hold a fetch for its whole time limit, so fetches in flight take
  // only their share of the places, and one host only its share of those.
  auto for_host = host_places().try_take(host_key(parsed->hostname()));
  if (!for_host) co_return fail(std::string(kDecodesBusy));
  auto in_flight = fetch_places().try_acquire();
  if (!in_flight) co_return fail(std::string(kDecodesBusy));
  auto place = async::reserve_decode_place();
  if (!place) co_return fail(std::string(kDecodesBusy));

  auto resolve = [setup = setup_, name = parsed->hostname(), port] { return resolve_image_host(setup, name, port); };
  auto resolving = async::run_blocking(std::move(resolve));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(std::move(resolved).error());
  if (!*resolved) co_return fail(std::move(*resolved).error());

  // The serialisation of the parse that was checked, never the raw text.
  const std::string href = parsed->href();
  auto verdict = std::make_shared<std::optional<std::string>>();
  net::HttpRequest request;
  request.url = href;
  request.headers = {"Accept: image/*"};
  request.total_timeout = kFetchTimeout;
  request.https_only = true;
  request.max_response_bytes = kMaxImageBytes;
  request.extra_ca_file = setup_.extra_ca_file;
  request.proxy = net::ProxyChoice::none;
  request.pin = std::move(**resolved);
  request.inspect_head = [verdict](std::uint16_t status, const std::vector<net::HttpHeader>& headers) {
    *verdict = judge_head(status, headers);
    return !verdict->has_value();
  };
  auto sending = net::send_http(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    const net::HttpError& error = answer.error();
    if (error.kind == net::HttpFailure::head_refused && verdict->has_value()) co_return fail(**verdict);
    if (error.kind == net::HttpFailure::over_cap) co_return fail(std::string(kTooLarge));
    co_return fail(without_link(error.message, {trimmed, href}));
  }
  if (auto refused = judge_head(answer->status, answer->headers)) co_return fail(std::move(*refused));

  // The image is here: only its render place is held now.
  in_flight.reset();
  for_host.reset();
  auto rendering = render_in_place(std::move(*place), std::move(answer->body));
  auto png = co_await std::move(rendering);
  if (!png) co_return fail(std::move(png).error());
  co_return std::string(kDataLinkStart) + base64_encode(*png);
}

const ThumbnailFetcher& product_fetcher() {
  static const ThumbnailFetcher fetcher(product_fetcher_setup());
  return fetcher;
}

namespace testing {
void set_render_probe(std::function<void()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_render_probe = std::move(probe);
}
std::size_t fetches_in_flight() { return kMaxFetchesInFlight - fetch_places().available(); }
}  // namespace testing

}  // namespace tarn::thumbs
