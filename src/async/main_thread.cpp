/*
 * Implements post_main by boxing the function on the heap and attaching a one-shot idle source
 * that runs it on GLib's default main context.
 */
#include "async/main_thread.hpp"

#include <glib.h>

namespace tarn::async {

void post_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  // The context holds its own reference once the source is attached, so dropping ours leaves the
  // pending source alive; the destroy callback frees the box after the run.
  g_source_unref(source);
}

}  // namespace tarn::async
