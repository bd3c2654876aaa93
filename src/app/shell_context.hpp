// The window shell's view of the application context: the context's windows,
// its resolved grant table, and its embedded interface as the source the app
// scheme serves from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "app/context.hpp"
#include "shell/shell.hpp"

namespace tarn::app {

// Answers each request path from the context's asset table (with its fallback
// order), decoded, with the entry's content type and its policy header.
std::shared_ptr<const shell::AssetSource> asset_source(std::shared_ptr<const Context> context);

// A window of the context as the shell creates it; its page is on the app's
// own origin. `icon_rgba`, when not empty, is its kWindowIconSize² RGBA icon.
shell::WindowConfig shell_window(const WindowConfig& window, std::span<const std::uint8_t> icon_rgba = {});

shell::Context shell_context(std::shared_ptr<const Context> context);

}  // namespace tarn::app
