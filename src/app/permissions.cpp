/*
 * Builds the window shell's grant set from the generated grant table and derives the app's
 * permission catalogue from the command table.
 */
#include "app/permissions.hpp"

#include <algorithm>
#include <cassert>

namespace tarn::app {

// Bit i of a grant's mask grants labels[i]: mask 0b101 grants labels[0] and labels[2]. table_ only
// views `grants`, whose storage must outlive this object.
Permissions::Permissions(std::span<const Grant> grants, std::span<const std::string_view> labels)
    : table_(grants) {
  // The mask has eight bits, so further labels could never be granted.
  assert(labels.size() <= 8);
  for (const Grant& grant : grants) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (grant.windows & (1u << i)) shell_.allow(grant.key, labels[i]);
    }
  }
}

Permissions Permissions::generated() {
  return Permissions(generated::grants(), generated::window_labels());
}

Status Permissions::check(std::string_view key, std::string_view window_label, std::string_view page) const {
  if (shell_.permits(key, window_label, page)) return Ok{};
  return fail(shell::acl_refusal(key));
}

std::vector<AppPermission> app_permission_catalogue(std::span<const CommandInfo> commands) {
  std::vector<AppPermission> out;
  out.reserve(commands.size() * 2);
  for (const CommandInfo& command : commands) {
    std::string kebab(command.name);
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    // Example: "open_external" yields "allow-open-external" and "deny-open-external", both naming
    // the original command.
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
