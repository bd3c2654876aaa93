// Waiting on the GTK main thread in tests: runs the default main context
// until a condition holds or a deadline passes.
#pragma once

#include <glib.h>

#include <chrono>

namespace tarn::test {

template <class Pred>
bool iterate_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source so that a blocking iteration wakes up to look at the clock.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = pred();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = pred();
  }
  g_source_remove(tick);
  return met;
}

}  // namespace tarn::test
