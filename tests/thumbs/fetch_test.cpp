// The thumbnail fetch against a loopback HTTPS image host with a test CA,
// reached as "images.test" through an injected resolver (no DNS knows the
// name), and the checks that must refuse before any connection.
#include "thumbs/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/cancellation_signal.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"
#include "thumbs/calls.hpp"
#include "thumbs/images.hpp"
#include "url/url.hpp"
#include "util/encoding.hpp"

namespace tarn::thumbs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

url::IpAddress ip(std::string_view text) {
  auto host = url::parse_host(text);
  return *host->ip();
}

// A resolver with fixed answers that records every name it was asked.
class ScriptedResolver {
 public:
  explicit ScriptedResolver(std::map<std::string, std::vector<url::IpAddress>> answers)
      : answers_(std::move(answers)) {}
  HostResolver resolver() {
    return [this](const std::string& host, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      std::lock_guard lock(mutex_);
      asked_.push_back(host);
      const auto found = answers_.find(host);
      if (found == answers_.end()) return fail(std::string("unknown"));
      return found->second;
    };
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<url::IpAddress>> answers_;
  std::vector<std::string> asked_;
};

// The loopback image host: each path answers with its own writer.
class ImageHost {
 public:
  using Writer = std::function<void(test::ServerConnection&)>;

  explicit ImageHost(std::map<std::string, Writer> paths)
      : paths_(std::move(paths)),
        server_([this](const test::SeenRequest& request, test::ServerConnection& connection) {
          const auto found = paths_.find(request.path);
          if (found == paths_.end()) {
            connection.write(test::http_answer(404, ""));
            return;
          }
          found->second(connection);
        },
                certs_) {
    test::write_pem(dir_ / "ca.pem", certs_.ca_cert);
  }

  std::string link(std::string_view path) const { return link_on("images.test", path); }
  // The link under another host name; the certificate also names every
  // "*.images.test", so each stands for an image host of its own.
  std::string link_on(std::string_view name, std::string_view path) const {
    return "https://" + std::string(name) + ":" + std::to_string(server_.port()) + std::string(path);
  }
  // The fake's own resolver and an address rule that lets loopback pass:
  // only for these tests.
  FetcherSetup setup(ScriptedResolver& resolver) const {
    return FetcherSetup{resolver.resolver(), [](const url::IpAddress&) { return true; }, dir_ / "ca.pem"};
  }
  const test::LoopbackServer& server() const { return server_; }

 private:
  tarn::testing::TempDir dir_;
  test::TestCertificates certs_ = test::make_test_certificates();
  std::map<std::string, Writer> paths_;
  test::LoopbackServer server_;
};

ImageHost::Writer answer(int status, std::string body, Headers headers) {
  return [=](test::ServerConnection& c) { c.write(test::http_answer(status, body, headers)); };
}

// Status line, Content-Type (none when empty) and body, the body's end
// shown only by the close.
ImageHost::Writer unsized(std::string body, std::string type = "image/png") {
  return [=](test::ServerConnection& c) {
    const std::string typed = type.empty() ? "" : "Content-Type: " + type + "\r\n";
    c.write("HTTP/1.1 200 OK\r\n" + typed + "Connection: close\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      if (!c.write(std::string_view(body).substr(at, 65536))) return;
    }
  };
}

// A host that answers 404 only once `gate` opens (bounded, so a failed
// check never leaves the host waiting).
ImageHost::Writer held_until(std::shared_future<void> gate) {
  return [gate](test::ServerConnection& c) {
    gate.wait_for(60s);
    c.write(test::http_answer(404, ""));
  };
}

Result<std::string> fetch(const FetcherSetup& setup, const std::string& link, const ThumbnailAllowList& list) {
  ThumbnailFetcher fetcher(setup);
  return test::on_shell(fetcher.fetch(link, list));
}

void allow(ThumbnailAllowList& list, const std::vector<std::string>& links) {
  json items = json::array();
  for (const std::string& link : links) items.push_back({{"image_url", link}});
  list.remember_story_images(json{{"items", items}});
}

// The PNG inside a data link.
std::optional<Image> data_link_image(const std::string& answer) {
  if (!answer.starts_with(kDataLinkStart)) return std::nullopt;
  auto bytes = base64_decode(std::string_view(answer).substr(kDataLinkStart.size()));
  if (!bytes || sniff_image_format(*bytes) != ImageFormat::png) return std::nullopt;
  auto image = decode_image(*bytes);
  if (!image) return std::nullopt;
  return std::move(image).value();
}

// A link fetched under a setup and the sentence that refuses it.
struct RefusalRow {
  std::string name;
  const FetcherSetup& setup;
  std::string link;
  std::string_view sentence;
};

TEST(ThumbnailFetch, RefusesInOrderBeforeAnyConnection) {
  ImageHost host({{"/a.png", answer(200, fixtures::png_of(fixtures::solid(8, 8, 3)), {{"Content-Type", "image/png"}})}});
  const std::string port = std::to_string(host.server().port());
  ScriptedResolver resolver({
      {"images.test", {ip("127.0.0.1")}},
      {"mixed.example", {ip("93.184.216.34"), ip("10.0.0.1")}},
      {"loop.example", {ip("127.0.0.1")}},
      {"mapped.example", {ip("[::ffff:10.0.0.1]")}},
      {"public.example", {ip("93.184.216.34")}},
  });
  // The product's address rule with the scripted resolver.
  FetcherSetup product = host.setup(resolver);
  product.allow_address = product_fetcher_setup().allow_address;
  const FetcherSetup loopback = host.setup(resolver);
  ThumbnailAllowList list;
  allow(list, {
      host.link("/a.png"), "https://user:pw@images.test:" + port + "/a.png", "ftp://images.test/a.png",
      "https://mixed.example/a.png", "https://loop.example/a.png", "https://mapped.example/a.png",
      "https://nowhere.example/a.png", "https://[::1]:" + port + "/a.png",
  });
  const std::vector<RefusalRow> rows = {
      {"a link no news answer named", loopback, host.link("/b.png"), kNotFromNews},
      {"not even a link", loopback, "a.png", kNotFromNews},
      {"the http form of a named link", loopback, "http://images.test:" + port + "/a.png", kHttpsOnly},
      {"another scheme", loopback, "ftp://images.test/a.png", kHttpsOnly},
      {"credentials", loopback, "https://user:pw@images.test:" + port + "/a.png", kCredentials},
      {"one public and one private address", product, "https://mixed.example/a.png", kNotPublic},
      {"127.0.0.1 under the product's rule", product, "https://loop.example/a.png", kNotPublic},
      {"::ffff:10.0.0.1", product, "https://mapped.example/a.png", kNotPublic},
      {"the fake itself under the product's rule", product, host.link("/a.png"), kNotPublic},
      {"a name that does not resolve", loopback, "https://nowhere.example/a.png", kNotResolved},
  };
  for (const RefusalRow& row : rows) {
    auto result = fetch(row.setup, row.link, list);
    ASSERT_FALSE(result.ok()) << row.name;
    EXPECT_EQ(result.error(), row.sentence) << row.name;
  }
  // The link's own checks come before a render place is asked for: with
  // every place taken, a link refused outright still gets its refusal (the
  // page remembers a refusal, and asks again after busy); a fine link, and
  // one whose name would have to be resolved, are answered busy.
  {
    std::vector<async::DecodePlace> taken;
    while (auto place = async::reserve_decode_place()) taken.push_back(std::move(*place));
    ASSERT_EQ(taken.size(), async::kMaxWaitingDecodes);
    const std::size_t names_before = resolver.asked().size();
    for (const RefusalRow& row : rows) {
      const bool outright = row.sentence != kNotPublic && row.sentence != kNotResolved;
      auto result = fetch(row.setup, row.link, list);
      ASSERT_FALSE(result.ok()) << row.name << ", every place taken";
      EXPECT_EQ(result.error(), outright ? row.sentence : kDecodesBusy) << row.name << ", every place taken";
    }
    auto fine = fetch(loopback, host.link("/a.png"), list);
    ASSERT_FALSE(fine.ok()) << "a fine link, every place taken";
    EXPECT_EQ(fine.error(), kDecodesBusy) << "a fine link, every place taken";
    EXPECT_EQ(resolver.asked().size(), names_before) << "a name was resolved while every place was taken";
  }
  // An IPv6 literal reaches the system resolver with its brackets, which
  // does not resolve it.
  auto literal = fetch(product_fetcher_setup(), "https://[::1]:" + port + "/a.png", list);
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error(), kNotResolved);
  EXPECT_EQ(host.server().connections(), 0) << "no refused link reached the host";
}

TEST(ThumbnailFetch, ConnectsOnlyToThePinnedAddressesOfTheCheckedHost) {
  const std::string png = fixtures::png_of(fixtures::solid(600, 300, 3));
  ImageHost host({
      {"/a.png", answer(200, png, {{"Content-Type", "image/png"}})},
      {"/@evil.test/a.png", answer(200, png, {{"Content-Type", "image/png"}})},
  });
  ScriptedResolver resolver({{"images.test", {ip("127.0.0.1")}}});
  // Read by other rules, this names the host "evil.test" and the user
  // "images.test:port\"; the URL Standard reads host images.test and a path.
  const std::string crafted = "https://images.test:" + std::to_string(host.server().port()) + "\\@evil.test/a.png";
  ThumbnailAllowList list;
  allow(list, {host.link("/a.png"), crafted});

  auto plain = fetch(host.setup(resolver), host.link("/a.png"), list);
  ASSERT_TRUE(plain.ok()) << plain.error();
  const std::optional<Image> image = data_link_image(*plain);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 480u);
  EXPECT_EQ(image->height, 240u);
  EXPECT_EQ(resolver.asked(), std::vector<std::string>{"images.test"}) << "resolved once, by the check";

  auto odd = fetch(host.setup(resolver), crafted, list);
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(resolver.asked(), (std::vector<std::string>{"images.test", "images.test"}));
  const auto seen = host.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/@evil.test/a.png");
  EXPECT_EQ(seen[1].header("Host"), "images.test:" + std::to_string(host.server().port()));
  EXPECT_EQ(seen[0].header("Accept"), "image/*");
}

TEST(ThumbnailFetch, JudgesTheAnswerOfTheImageHost) {
  const std::string png = fixtures::png_of(fixtures::solid(8, 8, 3));
  std::string exact = png;
  exact.resize(kMaxImageBytes, '\0');  // bytes after the image's end are not read by the decoder
  std::string over = exact + "x";
  ImageHost host({
      {"/redirect.png", answer(302, "", {{"Location", "https://images.test/elsewhere.png"}})},
      {"/missing.png", answer(404, "gone", {{"Content-Type", "image/png"}})},
      {"/caps.png", answer(200, png, {{"Content-Type", "IMAGE/PNG; charset=x"}})},
      {"/svg.png", answer(200, png, {{"Content-Type", "image/svg+xml"}})},
      {"/untyped.png", unsized(png, "")},
      {"/octets.png", answer(200, png, {{"Content-Type", "application/octet-stream"}})},
      {"/exact.png", answer(200, exact, {{"Content-Type", "image/png"}})},
      {"/over.png", unsized(over)},
      {"/bmp.png", answer(200, fixtures::bmp_bytes(), {{"Content-Type", "image/png"}})},
  });
  ScriptedResolver resolver({{"images.test", {ip("127.0.0.1")}}});
  std::vector<std::string> links;
  for (const char* path : {"/redirect.png", "/missing.png", "/caps.png", "/svg.png", "/untyped.png", "/octets.png",
                           "/exact.png", "/over.png", "/bmp.png"}) {
    links.push_back(host.link(path));
  }
  ThumbnailAllowList list;
  allow(list, links);
  struct Row {
    std::string name;
    std::string path;
    std::optional<std::string_view> sentence;  // none: a thumbnail
  };
  const std::vector<Row> rows = {
      {"302 with a Location", "/redirect.png", kRedirect},
      {"404", "/missing.png", "The image host answered HTTP 404."},
      {"IMAGE/PNG with a charset", "/caps.png", std::nullopt},
      {"image/svg+xml", "/svg.png", kNotAnImage},
      {"no Content-Type", "/untyped.png", kNotAnImage},
      {"application/octet-stream with PNG bytes", "/octets.png", kNotAnImage},
      {"exactly 524,288 bytes", "/exact.png", std::nullopt},
      {"524,289 bytes without a length", "/over.png", kTooLarge},
      {"BMP bytes as image/png", "/bmp.png", kNotSupportedImage},
  };
  for (const Row& row : rows) {
    const std::size_t before = host.server().requests().size();
    auto result = fetch(host.setup(resolver), host.link(row.path), list);
    if (row.sentence) {
      ASSERT_FALSE(result.ok()) << row.name;
      EXPECT_EQ(result.error(), *row.sentence) << row.name;
    } else {
      ASSERT_TRUE(result.ok()) << row.name << ": " << result.error();
      EXPECT_TRUE(data_link_image(*result)) << row.name;
    }
    EXPECT_EQ(host.server().requests().size(), before + 1) << row.name << ": one request, nothing followed";
  }
}

TEST(ThumbnailFetch, RefusesADeclaredLengthWithoutReadingTheBody) {
  // The host declares more than the limit and then sends nothing: only a
  // client that judges the head alone answers before the time limit.
  ImageHost host({{"/big.png", [](test::ServerConnection& c) {
                     c.write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 524289\r\n\r\n");
                     c.wait_for_close();
                   }}});
  ScriptedResolver resolver({{"images.test", {ip("127.0.0.1")}}});
  ThumbnailAllowList list;
  allow(list, {host.link("/big.png")});
  const auto start = std::chrono::steady_clock::now();
  auto result = fetch(host.setup(resolver), host.link("/big.png"), list);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ThumbnailFetch, AHostTooSlowAnswersTheClientsTimeOutWithoutTheLink) {
  ImageHost host({{"/slow.png", [](test::ServerConnection& c) {
                      if (c.sleep(9s)) c.write(test::http_answer(200, "late", {{"Content-Type", "image/png"}}));
                    }}});
  ScriptedResolver resolver({{"images.test", {ip("127.0.0.1")}}});
  ThumbnailAllowList list;
  allow(list, {host.link("/slow.png")});
  const auto start = std::chrono::steady_clock::now();
  auto result = fetch(host.setup(resolver), host.link("/slow.png"), list);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("No answer from the server: ", 0), 0u) << result.error();
  EXPECT_EQ(result.error().find("images.test"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("slow"), std::string::npos) << result.error();
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 8900ms);
}

// How many requests for `path` the host has read whole.
std::size_t requests_for(const ImageHost& host, std::string_view path) {
  const auto seen = host.server().requests();
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(), [&](const test::SeenRequest& r) { return r.path == path; }));
}

// The name of the `n`th image host of a test, all served by one loopback host.
std::string publisher(std::size_t n) { return "p" + std::to_string(n) + ".images.test"; }

// Answers for the resolver: images.test and the first `count` publishers at
// the loopback address.
std::map<std::string, std::vector<url::IpAddress>> loopback_names(std::size_t count) {
  std::map<std::string, std::vector<url::IpAddress>> names{{"images.test", {ip("127.0.0.1")}}};
  for (std::size_t n = 0; n < count; ++n) names[publisher(n)] = {ip("127.0.0.1")};
  return names;
}

// Waits until the host has read `count` requests for `path` (the limit only
// keeps a broken build from hanging).
bool wait_for_requests(const ImageHost& host, std::string_view path, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (requests_for(host, path) < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until every fetch has its image or its answer (the limit only keeps
// a broken build from hanging).
bool wait_until_no_fetch_in_flight() {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (testing::fetches_in_flight() > 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The page asks for every story's picture at once, and each picture fetched
// reveals the user's address to its publisher. A fetch takes its render's
// waiting place before anything is sent: with both decode threads held and
// eight fetched images waiting for them, a ninth link is answered busy at
// once, its name never resolved and its publisher never asked. Every other
// way out of a fetch gives its place back: after a run of failures and a
// cancelled fetch, all eight places are free again.
TEST(ThumbnailSecurity, AFetchAskedWhileEveryRenderPlaceIsTakenSendsNothing) {
  const std::string png = fixtures::png_of(fixtures::solid(64, 32, 3));
  std::promise<void> open_gate;
  const std::shared_future<void> gate = open_gate.get_future().share();
  ImageHost host({
      {"/a.png", answer(200, png, {{"Content-Type", "image/png"}})},
      {"/missing.png", answer(404, "gone", {{"Content-Type", "image/png"}})},
      {"/text.png", answer(200, "words", {{"Content-Type", "text/plain"}})},
      {"/over.png", unsized(std::string(kMaxImageBytes + 1, 'x'))},
      {"/bmp.png", answer(200, fixtures::bmp_bytes(), {{"Content-Type", "image/png"}})},
      {"/held.png", held_until(gate)},
  });
  ScriptedResolver resolver(loopback_names(async::kMaxWaitingDecodes + 1));
  const FetcherSetup setup = host.setup(resolver);
  FetcherSetup broken = setup;
  broken.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
    throw std::runtime_error("the resolver broke");
  };
  ThumbnailAllowList list;
  allow(list, {host.link("/a.png"), host.link("/missing.png"), host.link("/text.png"), host.link("/over.png"),
               host.link("/bmp.png"), host.link("/held.png"), "https://nowhere.example/a.png"});
  // Each of the nine fetches below goes to a host of its own: one host may
  // hold only kMaxFetchesPerHost of them.
  for (std::size_t n = 0; n < async::kMaxWaitingDecodes + 1; ++n) allow(list, {host.link_on(publisher(n), "/a.png")});

  // A place taken and given back on each way out.
  const std::vector<RefusalRow> rows = {
      {"404", setup, host.link("/missing.png"), "The image host answered HTTP 404."},
      {"not an image", setup, host.link("/text.png"), kNotAnImage},
      {"too large", setup, host.link("/over.png"), kTooLarge},
      {"refused by the render", setup, host.link("/bmp.png"), kNotSupportedImage},
      {"not resolved", setup, "https://nowhere.example/a.png", kNotResolved},
      {"the resolver threw", broken, host.link("/a.png"), "the resolver broke"},
  };
  for (const RefusalRow& row : rows) {
    for (std::size_t i = 0; i < async::kMaxWaitingDecodes + 1; ++i) {
      auto result = fetch(row.setup, row.link, list);
      ASSERT_FALSE(result.ok()) << row.name;
      ASSERT_EQ(result.error(), row.sentence) << row.name << ", time " << i + 1;
    }
  }

  const ThumbnailFetcher fetcher(setup);
  test_support::Calls calls;
  {
    asio::cancellation_signal signal;
    calls.start(fetcher.fetch(host.link("/held.png"), list), &signal);
    ASSERT_TRUE(wait_for_requests(host, "/held.png", 1));
    calls.cancel(signal);
    const auto cancelled = calls.wait_for(1);
    ASSERT_EQ(cancelled.size(), 1u) << "the cancelled fetch answered";
    EXPECT_FALSE(cancelled[0].ok());
    open_gate.set_value();
  }

  test_support::DecodeThreadsHeld held;
  const std::size_t names_before = resolver.asked().size();
  // Fetches in flight hold only half of the places: the eight go in two turns.
  for (std::size_t turn = 1; turn <= 2; ++turn) {
    for (std::size_t i = 0; i < kMaxFetchesInFlight; ++i) {
      calls.start(fetcher.fetch(host.link_on(publisher((turn - 1) * kMaxFetchesInFlight + i), "/a.png"), list));
    }
    ASSERT_TRUE(wait_for_requests(host, "/a.png", turn * kMaxFetchesInFlight)) << "turn " << turn << " was sent";
    ASSERT_TRUE(wait_until_no_fetch_in_flight()) << "turn " << turn << " fetched its images";
  }

  calls.start(fetcher.fetch(host.link_on(publisher(async::kMaxWaitingDecodes), "/a.png"), list));
  const auto at_once = calls.wait_for(2, 30s);
  ASSERT_EQ(at_once.size(), 2u) << "answered while both decode threads were held";
  EXPECT_EQ(test_support::count_busy({at_once[1]}), 1u) << "the ninth answered busy";

  held.release();
  const auto all = calls.wait_for(2 + async::kMaxWaitingDecodes);
  ASSERT_EQ(all.size(), 2 + async::kMaxWaitingDecodes);
  std::size_t drawn = 0;
  for (const auto& a : all) drawn += a.ok() && data_link_image(*a) ? 1 : 0;
  EXPECT_EQ(drawn, async::kMaxWaitingDecodes) << "the eight that waited were drawn";
  EXPECT_EQ(test_support::count_busy(all), 1u) << "only the ninth was answered busy";
  EXPECT_EQ(requests_for(host, "/a.png"), async::kMaxWaitingDecodes) << "the ninth link reached its publisher";
  EXPECT_EQ(resolver.asked().size(), names_before + async::kMaxWaitingDecodes) << "the ninth link's name resolved";
}

// Publishers that never answer hold a fetch for its whole time limit. Four
// of them, each its own host, hold four render places; a fetch from a fifth
// is answered busy at once and sends nothing, and an image that another
// link gave still finds a place to wait for its render.
TEST(ThumbnailSecurity, SlowPublishersHoldAtMostHalfTheRenderPlaces) {
  const std::string png = fixtures::png_of(fixtures::solid(64, 32, 3));
  std::promise<void> open_gate;
  const std::shared_future<void> gate = open_gate.get_future().share();
  ImageHost host({{"/slow.png", held_until(gate)}});
  ScriptedResolver resolver(loopback_names(kMaxFetchesInFlight + 1));
  const FetcherSetup setup = host.setup(resolver);
  ThumbnailAllowList list;
  for (std::size_t n = 0; n <= kMaxFetchesInFlight; ++n) allow(list, {host.link_on(publisher(n), "/slow.png")});
  const ThumbnailFetcher fetcher(setup);

  test_support::Calls calls;
  for (std::size_t i = 0; i < kMaxFetchesInFlight; ++i) {
    calls.start(fetcher.fetch(host.link_on(publisher(i), "/slow.png"), list));
  }
  ASSERT_TRUE(wait_for_requests(host, "/slow.png", kMaxFetchesInFlight)) << "the four slow fetches were sent";

  calls.start(fetcher.fetch(host.link_on(publisher(kMaxFetchesInFlight), "/slow.png"), list));
  const auto fifth = calls.wait_for(1, 30s);
  ASSERT_EQ(fifth.size(), 1u) << "the fifth fetch was not answered while the four were held";
  EXPECT_EQ(test_support::count_busy(fifth), 1u) << "the fifth fetch was answered busy";
  EXPECT_EQ(resolver.asked().size(), kMaxFetchesInFlight) << "the fifth link's name was resolved";

  // Every place a render can wait in, less the four the fetches hold.
  {
    test_support::DecodeThreadsHeld held;
    for (std::size_t i = 0; i < async::kMaxWaitingDecodes - kMaxFetchesInFlight; ++i) {
      calls.start(render_off_runtime(png));
    }
    calls.start(render_off_runtime(png));  // one more than there are places
    const auto busy = calls.wait_for(2, 30s);
    ASSERT_EQ(busy.size(), 2u) << "the render past the places was not answered at once";
    EXPECT_EQ(test_support::count_busy(busy), 2u) << "the render past the places was answered busy";
    held.release();
    const auto rendered = calls.wait_for(2 + async::kMaxWaitingDecodes - kMaxFetchesInFlight);
    std::size_t drawn = 0;
    for (const auto& a : rendered) drawn += a.ok() && sniff_image_format(*a) == ImageFormat::png ? 1 : 0;
    EXPECT_EQ(drawn, async::kMaxWaitingDecodes - kMaxFetchesInFlight) << "the renders of other images were drawn";
  }

  open_gate.set_value();
  const auto all = calls.wait_for(2 + async::kMaxWaitingDecodes);
  ASSERT_EQ(all.size(), 2 + async::kMaxWaitingDecodes);
  std::size_t refused = 0;
  for (const auto& a : all) refused += !a.ok() && a.error() == "The image host answered HTTP 404." ? 1 : 0;
  EXPECT_EQ(refused, kMaxFetchesInFlight) << "the four slow fetches had their answers";
  EXPECT_EQ(requests_for(host, "/slow.png"), kMaxFetchesInFlight) << "the fifth link reached its publisher";
  EXPECT_TRUE(wait_until_no_fetch_in_flight());
}

// Two fetches from an image host that does not answer hold all that host
// may: a third link of that host (the same, another path, its name written
// in capitals or ending in a dot) is answered busy at once, its name not resolved and no
// connection made, while a link of another host is fetched and drawn. Once
// the two have their answers the host is fetched from again.
TEST(ThumbnailSecurity, OneImageHostHoldsAtMostTwoFetches) {
  const std::string png = fixtures::png_of(fixtures::solid(64, 32, 3));
  std::promise<void> open_gate;
  const std::shared_future<void> gate = open_gate.get_future().share();
  ImageHost host({{"/slow.png", held_until(gate)},
                  {"/a.png", answer(200, png, {{"Content-Type", "image/png"}})}});
  ScriptedResolver resolver({{"slow.images.test", {ip("127.0.0.1")}}, {"fine.images.test", {ip("127.0.0.1")}}});
  const FetcherSetup setup = host.setup(resolver);
  const std::string slow = host.link_on("slow.images.test", "/slow.png");
  struct Row {
    const char* name;
    std::string link;
    bool busy;
  };
  const Row rows[] = {
      {"the same link", slow, true},
      {"another path of the same host", host.link_on("slow.images.test", "/a.png"), true},
      {"the same host's name in capitals", host.link_on("SLOW.Images.TEST", "/a.png"), true},
      // The resolver reads both names as one host.
      {"the same host's name ending in a dot", host.link_on("slow.images.test.", "/a.png"), true},
      {"another host", host.link_on("fine.images.test", "/a.png"), false},
  };
  ThumbnailAllowList list;
  allow(list, {slow});
  for (const Row& row : rows) allow(list, {row.link});
  const ThumbnailFetcher fetcher(setup);

  test_support::Calls calls;
  for (std::size_t i = 0; i < kMaxFetchesPerHost; ++i) calls.start(fetcher.fetch(slow, list));
  ASSERT_TRUE(wait_for_requests(host, "/slow.png", kMaxFetchesPerHost)) << "the two slow fetches were sent";

  for (const Row& row : rows) {
    const std::size_t names_before = resolver.asked().size();
    const int connections_before = host.server().connections();
    auto result = fetch(setup, row.link, list);
    if (row.busy) {
      ASSERT_FALSE(result.ok()) << row.name;
      EXPECT_EQ(result.error(), kDecodesBusy) << row.name;
      EXPECT_EQ(resolver.asked().size(), names_before) << row.name << ": its name was resolved";
      EXPECT_EQ(host.server().connections(), connections_before) << row.name << ": it connected to the host";
    } else {
      ASSERT_TRUE(result.ok()) << row.name << ": " << result.error();
      EXPECT_TRUE(data_link_image(*result).has_value()) << row.name << ": no image drawn";
    }
  }

  open_gate.set_value();
  const auto held = calls.wait_for(kMaxFetchesPerHost);
  ASSERT_EQ(held.size(), kMaxFetchesPerHost);
  for (const auto& a : held) {
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "The image host answered HTTP 404.") << "a slow fetch's answer";
  }
  auto again = fetch(setup, slow, list);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "The image host answered HTTP 404.") << "the host's places were not given back";
  EXPECT_EQ(requests_for(host, "/slow.png"), kMaxFetchesPerHost + 1);
  EXPECT_TRUE(wait_until_no_fetch_in_flight());
}

// A host's places count fetches on their way, not renders: an image that
// has arrived gives its host's place back while it waits for a render
// thread, so two of a host's images waiting there leave the host's next
// link free to be fetched.
TEST(ThumbnailSecurity, AnArrivedImageGivesItsHostsPlaceBackBeforeItsRender) {
  const std::string png = fixtures::png_of(fixtures::solid(64, 32, 3));
  ImageHost host({{"/a.png", answer(200, png, {{"Content-Type", "image/png"}})}});
  ScriptedResolver resolver({{"one.images.test", {ip("127.0.0.1")}}});
  const FetcherSetup setup = host.setup(resolver);
  const std::string link = host.link_on("one.images.test", "/a.png");
  ThumbnailAllowList list;
  allow(list, {link});
  const ThumbnailFetcher fetcher(setup);

  test_support::Calls calls;
  test_support::DecodeThreadsHeld held;
  for (std::size_t i = 0; i < kMaxFetchesPerHost; ++i) calls.start(fetcher.fetch(link, list));
  ASSERT_TRUE(wait_for_requests(host, "/a.png", kMaxFetchesPerHost)) << "the host's fetches were sent";
  ASSERT_TRUE(wait_until_no_fetch_in_flight()) << "the images arrived";

  // With the renders held, the next link is either sent or answered at once.
  calls.start(fetcher.fetch(link, list));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (requests_for(host, "/a.png") <= kMaxFetchesPerHost && calls.wait_for(0, 0s).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  const auto early = calls.wait_for(0, 0s);
  EXPECT_EQ(test_support::count_busy(early), 0u) << "the host's next link was answered busy during the renders";
  EXPECT_EQ(requests_for(host, "/a.png"), kMaxFetchesPerHost + 1) << "the host's next link was not sent";

  held.release();
  const auto all = calls.wait_for(kMaxFetchesPerHost + 1);
  ASSERT_EQ(all.size(), kMaxFetchesPerHost + 1);
  for (const auto& a : all) {
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(data_link_image(*a).has_value()) << "an image was not drawn";
  }
  EXPECT_TRUE(wait_until_no_fetch_in_flight());
}

TEST(ImageMimeType, TakesTheEssenceOfVisibleAscii) {
  struct Row {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> type;
  };
  const std::vector<Row> rows = {
      {"plain", "image/png", "image/png"},
      {"capitals and a parameter", " IMAGE/PNG ; charset=x", "image/png"},
      {"a tab", "image/png\t", "image/png"},
      {"missing", std::nullopt, std::nullopt},
      {"a control character", "image/png\x01", std::nullopt},
      {"not ASCII", "image/p\xC3\xA9g", std::nullopt},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    const std::optional<std::string_view> value =
        row.value ? std::optional<std::string_view>(*row.value) : std::nullopt;
    EXPECT_EQ(image_mime_type(value), row.type) << row.name;
  }
}

}  // namespace
}  // namespace tarn::thumbs
