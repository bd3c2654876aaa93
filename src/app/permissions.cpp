#include "app/permissions.hpp"

#include <algorithm>
#include <cassert>

namespace tarn::app {

bool is_app_page(std::string_view page) {
  constexpr std::string_view origin = "mantle://localhost";
  if (page.substr(0, origin.size()) != origin) return false;
  if (page.size() == origin.size()) return true;
  const char next = page[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string refusal_text(std::string_view key) {
  std::string text = "Command ";
  text += key;
  text += " not allowed by ACL";
  return text;
}

Permissions::Permissions(std::span<const Grant> grants, std::span<const std::string_view> labels)
    : grants_(grants), labels_(labels) {
  assert(std::is_sorted(grants_.begin(), grants_.end(),
                        [](const Grant& a, const Grant& b) { return a.key < b.key; }));
  assert(labels_.size() <= 8);
}

Permissions Permissions::generated() {
  return Permissions(generated::grants(), generated::window_labels());
}

const Grant* Permissions::find(std::string_view key) const {
  auto it = std::lower_bound(grants_.begin(), grants_.end(), key,
                             [](const Grant& g, std::string_view k) { return g.key < k; });
  return it != grants_.end() && it->key == key ? &*it : nullptr;
}

Status Permissions::check(std::string_view key, std::string_view window_label, std::string_view page) const {
  const Grant* grant = find(key);
  if (grant && is_app_page(page)) {
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      if (labels_[i] == window_label && (grant->windows & (1u << i))) return Ok{};
    }
  }
  return fail(refusal_text(key));
}

std::vector<std::string_view> Permissions::labels_for(std::string_view key) const {
  std::vector<std::string_view> out;
  if (const Grant* grant = find(key)) {
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      if (grant->windows & (1u << i)) out.push_back(labels_[i]);
    }
  }
  return out;
}

std::vector<AppPermission> app_permission_catalogue(std::span<const CommandInfo> commands) {
  std::vector<AppPermission> out;
  out.reserve(commands.size() * 2);
  for (const CommandInfo& command : commands) {
    std::string kebab(command.name);
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    out.push_back({"allow-" + kebab, command.name, true});
    out.push_back({"deny-" + kebab, command.name, false});
  }
  return out;
}

std::span<const std::string_view> permission_catalogue_names() {
  static constexpr std::string_view names[] = {
      kAppAclCatalogue, "core",     "core:app",  "core:event", "core:image",        "core:menu",
      "core:path",      "core:resources", "core:tray", "core:webview", "core:window",
      "clipboard-manager", "deep-link", "dialog", "opener", "updater",
  };
  return names;
}

}  // namespace tarn::app
