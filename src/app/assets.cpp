/*
 * Serves the embedded interface. lookup resolves a request path to a table entry by exact key and
 * then by fallbacks, decodes its brotli stream to the recorded size, and tags it with a content
 * type taken from the key's extension. find relies on the table's byte-order sort for binary
 * search. policy_with_script_sources adds sources to a content-security policy's script-src
 * directive.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "util/log.hpp"

namespace tarn::app {
namespace {

constexpr std::string_view kLogTarget = "app::assets";
constexpr std::string_view kPage = "/index.html";

// Extensions include the leading dot and are compared case-insensitively. The declared size must
// be kept equal to the number of rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".ttf", "font/ttf"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
}};

// Only ASCII A–Z are folded, so ".PNG" matches ".png", while any other byte must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  // A dot counts only after the last slash. For example, "/a.b/c" has no extension and answers
  // octet-stream, while "/x.JS" finds ".JS" and answers text/javascript.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = key.substr(dot);
    for (const auto& [known, type] : kContentTypes) {
      if (ascii_iequal(ext, known)) return type;
    }
  }
  return "application/octet-stream";
}

// Splits on "; " exactly and appends each source, after a space, to a directive named script-src.
// For example, "default-src 'self'; script-src 'self'" with the one source 'sha256-x' gives
// "default-src 'self'; script-src 'self' 'sha256-x'". The factor 54 only sizes the reservation.
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string_view> sources) {
  std::string out;
  out.reserve(policy.size() + sources.size() * 54);
  std::size_t start = 0;
  // The <= lets a trailing "; " yield one final empty directive, so the separator is kept in the
  // output.
  while (start <= policy.size()) {
    auto end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    const auto directive = policy.substr(start, end - start);
    if (start > 0) out += "; ";
    out += directive;
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      for (const auto source : sources) {
        out += ' ';
        out += source;
      }
    }
    // Stepping past the two-byte separator; after the last directive, start exceeds the size and
    // ends the loop.
    start = end + 2;
  }
  return out;
}

const AssetEntry* Assets::find(std::string_view key) const {
  const auto entries = table_->entries;
  // lower_bound gives the first key not less than the wanted one, and it counts as a hit only if
  // it is equal.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

const AssetEntry* Assets::resolve(std::string_view path) const {
  if (const AssetEntry* hit = find(path)) return hit;
  // For example, "/about" tries "/about", "/about.html" and "/about/index.html", then falls back
  // to "/index.html".
  const std::string html = std::string(path) + ".html";
  log::debug(kLogTarget, "no asset " + std::string(path) + "; trying " + html);
  if (const AssetEntry* hit = find(html)) return hit;
  const std::string index = std::string(path) + "/index.html";
  log::debug(kLogTarget, "no asset " + html + "; trying " + index);
  if (const AssetEntry* hit = find(index)) return hit;
  if (path.starts_with("/assets/")) {
    log::warn(kLogTarget, "no asset " + std::string(path) + "; answering the page instead");
  } else {
    log::debug(kLogTarget, "no asset " + index + "; answering the page");
  }
  return find(kPage);
}

Result<std::string> Assets::decode(const AssetEntry& entry) const {
  // The buffer is sized to the recorded length, so a stream needing more room fails to decode, and
  // a shorter result is caught by the length check.
  std::string out(entry.size, '\0');
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return fail("the embedded file " + std::string(entry.key) + " is damaged");
  }
  return out;
}

Result<ServedAsset> Assets::lookup(std::string_view path) const {
  const AssetEntry* entry = resolve(path);
  if (!entry) return fail(std::string("the interface has no page"));
  auto body = decode(*entry);
  if (!body) return fail(std::move(body).error());
  return ServedAsset{entry->key, std::move(body).value(), content_type_for(entry->key)};
}

std::span<const std::string_view> Assets::page_script_hashes(std::string_view key) const {
  // A linear scan over the pages list; a key that is not a page yields an empty span.
  for (const PageScripts& page : table_->pages) {
    if (page.page == key) return page.hashes;
  }
  return {};
}

}  // namespace tarn::app
