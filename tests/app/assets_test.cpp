// The embedded asset tables: the committed fixture build and the real
// interface build, each checked against the files it was generated from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "app/assets.hpp"
#include "app/permissions.hpp"
#include "fixture_assets.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "web_assets.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "'sha256-" + Base64(SHA-256) + "'", computed with OpenSSL.
std::string openssl_script_hash(std::string_view bytes) {
  // A SHA-256 digest is 32 bytes, which Base64 turns into 44 characters, so the quoted source is 8
  // + 44 + 1 = 53 characters, the length every table hash must have.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "'";
}

std::vector<std::string> keys_of_folder(const fs::path& root) {
  std::vector<std::string> keys;
  // Regular files only, each keyed as "/" plus its path relative to root with forward slashes,
  // then sorted; directories add no key.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) keys.push_back("/" + fs::relative(entry.path(), root).generic_string());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every entry decodes to its file, the keys are exactly the folder's files,
// and every script's hash, recomputed from the served bytes, is listed.
void expect_table_matches_folder(const AssetTable& table, const fs::path& root) {
  const Assets assets(table);
  std::vector<std::string> keys;
  std::set<std::string> script_hashes;
  for (const auto& entry : table.entries) {
    SCOPED_TRACE(std::string(entry.key));
    // Keys are collected in table order and compared with the sorted folder listing, so the table
    // must be sorted too.
    keys.emplace_back(entry.key);
    const auto served = assets.lookup(entry.key);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->key, entry.key);
    // The key without its leading slash names the file under root.
    EXPECT_EQ(served->body, read_file(root / std::string(entry.key.substr(1))));
    // Only the bytes served under a .js key are hashed.
    if (entry.key.ends_with(".js")) script_hashes.insert(openssl_script_hash(served->body));
  }
  EXPECT_EQ(keys, keys_of_folder(root));
  // The set comparison checks that the hashes match; the size check catches duplicates in the
  // table.
  EXPECT_EQ(std::set<std::string>(table.script_hashes.begin(), table.script_hashes.end()), script_hashes);
  EXPECT_EQ(table.script_hashes.size(), script_hashes.size());
  for (const auto& hash : table.script_hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(FixtureAssets, EveryEntryIsTheFileItWasBuiltFrom) {
  expect_table_matches_folder(generated::fixture_assets(), TARN_FIXTURE_DIST);
}

struct Fallback {
  std::string_view path;
  std::string_view key;
};

TEST(FixtureAssets, FallbackOrder) {
  const Assets assets(generated::fixture_assets());
  // A path is served as itself, with ".html" added, or with "/index.html" added, as these cases
  // show. A trailing slash, another letter case, an unknown chunk and the empty path all land on
  // /index.html.
  const Fallback cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/nothing/here", "/index.html"},
      {"/foo", "/foo.html"},
      {"/foo.html", "/foo.html"},
      {"/dir", "/dir/index.html"},
      {"/dir/", "/index.html"},
      {"/dir/index", "/dir/index.html"},
      {"/assets/main-f1.js", "/assets/main-f1.js"},
      {"/assets/main-stale.js", "/index.html"},
      {"/FOO", "/index.html"},
      {"", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = assets.lookup(c.path);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->body, read_file(fs::path(TARN_FIXTURE_DIST) / std::string(c.key.substr(1))));
  }
}

TEST(FixtureAssets, AStaleChunkNameIsAWarningOtherMissesAreDebug) {
  struct Seen {
    log::Level level;
    std::string message;
  };
  std::vector<Seen> seen;
  std::mutex mutex;
  // Trace level, so that debug records reach the sink.
  log::set_max_level(log::Level::trace);
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mutex);
    seen.push_back({r.level, std::string(r.message)});
  });
  const Assets assets(generated::fixture_assets());
  (void)assets.resolve("/assets/index-OLD.js");
  (void)assets.resolve("/settings");
  // The sink is cleared before the local vector and mutex it writes to go out of scope.
  log::set_sink({});
  log::set_max_level(log::Level::info);

  std::vector<std::string> warnings;
  int debug = 0;
  for (const auto& s : seen) {
    if (s.level == log::Level::warn) warnings.push_back(s.message);
    debug += s.level == log::Level::debug;
  }
  // Only the stale chunk under /assets warns, once; the unknown page "/settings" is logged at
  // debug level only.
  EXPECT_THAT(warnings, testing::ElementsAre(testing::HasSubstr("/assets/index-OLD.js")));
  EXPECT_EQ(debug, 5);  // two fallbacks for the chunk, three for "/settings"
}

TEST(FixtureAssets, PagesCarryTheirInlineScriptHashes) {
  const Assets assets(generated::fixture_assets());
  EXPECT_TRUE(assets.page_script_hashes("/index.html").empty());
  EXPECT_TRUE(assets.page_script_hashes("/dir/index.html").empty());
  const std::string foo = read_file(fs::path(TARN_FIXTURE_DIST) / "foo.html");
  // 8 is the length of "<script>", so body is exactly the inline script's text.
  const auto open = foo.find("<script>") + 8;
  const auto body = foo.substr(open, foo.find("</script>") - open);
  EXPECT_THAT(assets.page_script_hashes("/foo.html"), testing::ElementsAre(openssl_script_hash(body)));
  std::vector<std::string_view> pages;
  for (const auto& p : generated::fixture_assets().pages) pages.push_back(p.page);
  // Page entries are listed in ascending order.
  EXPECT_THAT(pages, testing::ElementsAre("/dir/index.html", "/foo.html", "/index.html"));
}

TEST(FixtureAssets, DamagedStreamsAreRefused) {
  const Assets assets(generated::fixture_assets());
  const AssetEntry* page = assets.find("/index.html");
  ASSERT_NE(page, nullptr);
  // Four damaged copies of one entry: a declared size one too large, one too small, half the
  // stored stream, and four junk bytes claiming ten. Each is refused with one message that names
  // the key.
  const AssetEntry longer{page->key, page->stored, page->size + 1};
  const AssetEntry shorter{page->key, page->stored, page->size - 1};
  const AssetEntry cut{page->key, page->stored.first(page->stored.size() / 2), page->size};
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  const AssetEntry garbage{page->key, junk, 10};
  for (const AssetEntry& bad : {longer, shorter, cut, garbage}) {
    const auto decoded = assets.decode(bad);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), "the embedded file /index.html is damaged");
  }
}

TEST(Assets, ContentTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1.js", "text/javascript; charset=utf-8"},
      {"/pcm-worklet.js", "text/javascript; charset=utf-8"},
      {"/assets/index-1.css", "text/css; charset=utf-8"},
      {"/assets/bricolage-grotesque-400-x.ttf", "font/ttf"},
      {"/logo.png", "image/png"},
      {"/LOGO.PNG", "image/png"},
      {"/licenses/OFL-JetBrainsMono.txt", "text/plain; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/archive.tar", "application/octet-stream"},
      {"/dir.v2/README", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  // The type follows the extension, case-insensitively. No extension, an unknown one, or a dot
  // only in a directory name gives application/octet-stream.
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(Assets, ScriptSourcesGoIntoScriptSrcOnly) {
  const std::string_view a = "'sha256-a'", b = "'sha256-b'";
  const std::vector<std::string_view> both{a, b};
  // Sources are appended to the script-src directive alone, leaving script-src-elem and the other
  // directives as they were, even when script-src is the last, empty directive.
  EXPECT_EQ(policy_with_script_sources("default-src 'none'; script-src 'self'; style-src 'self'", both),
            "default-src 'none'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'");
  EXPECT_EQ(policy_with_script_sources("script-src-elem 'self'; script-src", both),
            "script-src-elem 'self'; script-src 'sha256-a' 'sha256-b'");
  // An empty list leaves the policy unchanged.
  EXPECT_EQ(policy_with_script_sources(generated::content_security_policy(), {}),
            generated::content_security_policy());
}

// The interface this build embeds.
TEST(WebAssets, EveryEntryIsTheFileItWasBuiltFrom) {
  expect_table_matches_folder(generated::web_assets(), TARN_WEB_DIST);
}

TEST(WebAssets, HoldsThePageWorkletLogoFontsAndLicences) {
  const Assets assets(generated::web_assets());
  int fonts = 0;
  for (const auto& e : generated::web_assets().entries) fonts += e.key.ends_with(".ttf");
  // Eight .ttf fonts in the table.
  EXPECT_EQ(fonts, 8);
  for (std::string_view key : {"/index.html", "/pcm-worklet.js", "/logo.png", "/licenses/OFL-BricolageGrotesque.txt",
                               "/licenses/OFL-JetBrainsMono.txt"}) {
    EXPECT_NE(assets.find(key), nullptr) << key;
  }
  const auto logo = assets.lookup("/logo.png");
  ASSERT_TRUE(logo.ok());
  // PNG signature, then IHDR: 256 × 256, 8 bits, RGBA.
  ASSERT_GE(logo->body.size(), 26u);
  EXPECT_EQ(logo->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Bytes 8 to 15 are the IHDR chunk's length and type. Width and height start at byte 16 as
  // four-byte big-endian numbers, followed by the bit depth and color type 6.
  EXPECT_EQ(logo->body.substr(16, 10), std::string("\0\0\1\0\0\0\1\0\x08\x06", 10));
}

TEST(WebAssets, ThePageHasItsOwnPolicyAndNoInlineScript) {
  const Assets assets(generated::web_assets());
  // One page entry, with no inline script hash.
  EXPECT_THAT(generated::web_assets().pages, testing::SizeIs(1));
  EXPECT_TRUE(assets.page_script_hashes("/index.html").empty());
  // The root path is served as /index.html through the fallback.
  const auto page = assets.lookup("/");
  ASSERT_TRUE(page.ok());
  EXPECT_THAT(page->body, testing::HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                             std::string(generated::page_content_security_policy()) + "\""));
  EXPECT_THAT(page->body, testing::HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(page->body, testing::HasSubstr("<title>Tarn Agent</title>"));
  EXPECT_THAT(page->body, testing::HasSubstr("<div id=\"root\"></div>"));
  EXPECT_THAT(page->body, testing::ContainsRegex("<script type=\"module\" crossorigin src=\"/assets/index-[^\"]+\\.js\"></script>"));
  EXPECT_THAT(page->body, testing::ContainsRegex("<link rel=\"stylesheet\" crossorigin href=\"/assets/index-[^\"]+\\.css\">"));
}

}  // namespace
}  // namespace tarn::app
