// An app scheme that serves one empty page, for tests that need an
// application but not its interface.
#pragma once

#include <memory>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace tarn::testing {

class BlankAssets final : public shell::AssetSource {
 public:
  std::optional<shell::Asset> find(std::string_view path) const override {
    if (path != "/" && path != "/index.html") return std::nullopt;
    return shell::Asset{"text/html; charset=utf-8", "<!doctype html><title>blank</title>", "default-src 'none'"};
  }
};

inline shell::Context blank_context() {
  shell::Context context;
  context.assets = std::make_shared<BlankAssets>();
  return context;
}

// The blank context with one incognito window "main".
inline shell::Context blank_main_window_context() {
  shell::Context context = blank_context();
  shell::WindowConfig main;
  main.label = "main";
  main.incognito = true;
  context.windows.push_back(main);
  return context;
}

}  // namespace tarn::testing
