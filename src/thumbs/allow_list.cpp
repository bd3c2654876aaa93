/*
 * Keeps the process-wide list of image links taken from news data, each in the form
 * canonical_image_url gives, so any spelling of the same link finds the same entry.
 * collect_image_urls walks the JSON for image_url texts, remember_story_images adds them under the
 * mutex, and allowed brings the asked text to the same form before its scan.
 */
#include "thumbs/allow_list.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "url/url.hpp"
#include "util/text.hpp"

namespace tarn::thumbs {

namespace {

constexpr std::string_view kImageUrl = "image_url";

void collect_into(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const nlohmann::json& element : value) collect_into(element, out);
    return;
  }
  if (!value.is_object()) return;
  // nlohmann::json keeps its members in ascending byte order of their names.
  for (const auto& [name, member] : value.items()) {
    // A text image_url ends the walk of that member; any other value, including a non-text
    // image_url, is walked below.
    if (name == kImageUrl && member.is_string()) {
      if (auto link = canonical_image_url(member.get_ref<const std::string&>())) out.push_back(std::move(*link));
      continue;
    }
    collect_into(member, out);
  }
}

}  // namespace

std::optional<std::string> canonical_image_url(std::string_view text) {
  auto parsed = url::Url::parse(trim(text));
  if (!parsed) return std::nullopt;
  url::Url link = std::move(parsed).value();
  // When the protocol setter refuses, the link gets no form at all rather than staying http.
  if (link.scheme() == "http" && !link.set_protocol("https")) return std::nullopt;
  return link.href();
}

std::vector<std::string> collect_image_urls(const nlohmann::json& value) {
  std::vector<std::string> out;
  collect_into(value, out);
  return out;
}

void ThumbnailAllowList::remember_story_images(const nlohmann::json& data) {
  std::vector<std::string> links = collect_image_urls(data);
  if (links.empty()) return;
  std::lock_guard lock(mutex_);
  for (std::string& link : links) {
    // Each link is checked against entries pushed so far, so duplicates within one batch are
    // skipped too.
    if (std::find(entries_.begin(), entries_.end(), link) != entries_.end()) continue;
    // Erasing first keeps the size at most kMaxAllowedImages.
    if (entries_.size() >= kMaxAllowedImages) entries_.erase(entries_.begin());
    entries_.push_back(std::move(link));
  }
}

bool ThumbnailAllowList::allowed(std::string_view text) const {
  // Canonicalised before the lock is taken, so parsing never holds it.
  const std::optional<std::string> link = canonical_image_url(text);
  if (!link) return false;
  std::lock_guard lock(mutex_);
  return std::find(entries_.begin(), entries_.end(), *link) != entries_.end();
}

std::vector<std::string> ThumbnailAllowList::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

ThumbnailAllowList& thumbnail_allow_list() {
  static ThumbnailAllowList list;
  return list;
}

void StoryImageMemory::remember_story_images(const nlohmann::json& data) {
  // Forwards to the process's single list.
  thumbnail_allow_list().remember_story_images(data);
}

}  // namespace tarn::thumbs
