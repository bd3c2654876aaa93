// The story image links that the thumbnail fetcher may load. Only links that
// the research core named in a successful "news." answer qualify; the list
// holds them in one canonical form, so that "http://IMG.example:80/a/../b.png"
// and "https://img.example/b.png" are the same entry.
//
// The list lives in memory only, starts empty, holds at most kMaxEntries
// texts without duplicates (byte-exact) in first-insertion order, and drops
// the oldest first. Every member is safe from any thread; the lock is held
// only for the scan or the insert, never across I/O.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "thumbs/services.hpp"

namespace tarn::thumbs {

inline constexpr std::size_t kMaxAllowedImages = 4096;

// Trims Unicode white space, parses the rest as an absolute URL, turns an
// "http" scheme into "https" through the protocol setter (which drops a port
// of 443), and answers the serialisation. Any other scheme is kept (the
// fetcher refuses it later); a text that does not parse has no form.
std::optional<std::string> canonical_image_url(std::string_view text);

// Depth first: arrays in order, objects in ascending byte order of their
// member names. An "image_url" member whose value is a text contributes its
// canonical form (when it has one); every other member's value, and an
// "image_url" value that is not a text, is walked in turn. Duplicates stay.
std::vector<std::string> collect_image_urls(const nlohmann::json& value);

class ThumbnailAllowList {
 public:
  // Adds the links collected from `data`: a link already present keeps its
  // place; a new one goes last, the oldest leaving first when the list is
  // full. Takes no lock when `data` names no link.
  void remember_story_images(const nlohmann::json& data);
  // True when the canonical form of `text` is in the list.
  bool allowed(std::string_view text) const;
  // A copy of the entries, oldest first.
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The one list of this process.
ThumbnailAllowList& thumbnail_allow_list();

// The relay's port over the process's list.
class StoryImageMemory final : public ThumbnailServices {
 public:
  void remember_story_images(const nlohmann::json& data) override;
};

}  // namespace tarn::thumbs
