/*
 * Converts the application context into the window shell's context. Each configured window becomes
 * a shell window whose page address is on the app origin, and the permission table becomes the
 * shell's grants. The embedded assets become an asset source that keeps a shared pointer to the
 * context, so the context lives as long as the shell holds that source. A serve failure is logged
 * and answered as no asset.
 */
#include "app/shell_context.hpp"

#include "shell/origin.hpp"
#include "util/log.hpp"

namespace tarn::app {
namespace {

// Adapts the context's serve call to the shell's asset interface.
class ContextAssets final : public shell::AssetSource {
 public:
  explicit ContextAssets(std::shared_ptr<const Context> context) : context_(std::move(context)) {}

  std::optional<shell::Asset> find(std::string_view path) const override {
    auto served = context_->serve(path);
    // A serve error is logged under "app::assets" and reported as no asset, so the shell treats it
    // like a path that does not exist.
    if (!served) {
      log::error("app::assets", served.error());
      return std::nullopt;
    }
    // The policy header is looked up by the served entry's key, not by the requested path, so a
    // path answered through the fallback order gets the policy of the entry actually sent.
    return shell::Asset{
        .content_type = std::string(served->content_type),
        .body = std::move(served->body),
        .content_security_policy = context_->policy_header(served->key),
    };
  }

 private:
  std::shared_ptr<const Context> context_;
};

}  // namespace

std::shared_ptr<const shell::AssetSource> asset_source(std::shared_ptr<const Context> context) {
  return std::make_shared<const ContextAssets>(std::move(context));
}

shell::WindowConfig shell_window(const WindowConfig& window, std::span<const std::uint8_t> icon_rgba) {
  std::string url(shell::kAppOrigin);
  // A slash is inserted only when the configured url lacks one, so "index.html" and "/index.html"
  // both become the origin followed by "/index.html".
  if (!window.url.starts_with('/')) url += '/';
  url += window.url;
  // An empty icon span gives a window without an icon; otherwise the bytes are copied into a
  // square icon of kWindowIconSize per side.
  return shell::WindowConfig{
      .label = window.label,
      .title = window.title,
      .width = window.width,
      .height = window.height,
      .min_width = window.min_width,
      .min_height = window.min_height,
      .centered = window.centered,
      .url = std::move(url),
      .incognito = window.incognito,
      .data_directory = window.data_directory,
      .create = window.create_at_start,
      .visible = window.visible,
      .resizable = window.resizable,
      .decorations = window.decorations,
      .file_drop = window.file_drop,
      .zoom_hotkeys = window.zoom_hotkeys,
      .icon = icon_rgba.empty() ? std::nullopt
                                : std::optional<shell::WindowIcon>(shell::WindowIcon{
                                      kWindowIconSize, kWindowIconSize, {icon_rgba.begin(), icon_rgba.end()}}),
  };
}

shell::Context shell_context(std::shared_ptr<const Context> context) {
  shell::Context out;
  out.identifier = context->identifier;
  for (const WindowConfig& window : context->windows) {
    out.windows.push_back(shell_window(window, context->window_icon_rgba));
  }
  out.grants = context->permissions.shell_grants();
  // The context is moved into the asset source last, after its identifier, windows, icon and
  // grants have been read; moving it earlier would leave those reads with a null pointer.
  out.assets = asset_source(std::move(context));
  return out;
}

}  // namespace tarn::app
