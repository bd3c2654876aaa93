// The embedded interface: a table of files, each stored as a brotli stream,
// generated from the built interface by web/scripts/gen-assets.mjs. Free of
// GTK and WebKit, so the window shell adapts it to its scheme handler.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarn::app {

struct AssetEntry {
  std::string_view key;                    // "/" + the file's path in the build
  std::span<const unsigned char> stored;   // brotli stream
  std::size_t size;                        // bytes after decoding
};

// The inline-script hashes of one page.
struct PageScripts {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;           // sorted by key in byte order
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script, in key order
  std::span<const PageScripts> pages;            // every .html entry
};

// A file ready to answer a request with.
struct ServedAsset {
  std::string_view key;           // the entry that answered
  std::string body;               // decoded bytes
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
};

// Content type by the key's extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view key);

// The policy with `sources` appended to its script-src directive, in order.
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string_view> sources);

class Assets {
 public:
  explicit Assets(const AssetTable& table) : table_(&table) {}

  const AssetTable& table() const { return *table_; }

  // Exact key lookup.
  const AssetEntry* find(std::string_view key) const;

  // The entry that answers a request path: the path, then path + ".html",
  // then path + "/index.html", then "/index.html" itself. Each fallback is a
  // debug log line; a miss under "/assets/" (a stale chunk name) is a warning.
  // Null only when the table has no "/index.html".
  const AssetEntry* resolve(std::string_view path) const;

  // The entry's bytes, brotli-decoded; fails when the stream is damaged or
  // decodes to another length than recorded.
  Result<std::string> decode(const AssetEntry& entry) const;

  // resolve() and decode() together: what a request for `path` is answered with.
  Result<ServedAsset> lookup(std::string_view path) const;

  // The inline-script hashes of a page; empty for other keys.
  std::span<const std::string_view> page_script_hashes(std::string_view key) const;

 private:
  const AssetTable* table_;
};

}  // namespace tarn::app
