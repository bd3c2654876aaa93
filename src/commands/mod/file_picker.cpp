/*
 * Supplies the program's FilePicker: each pick_file posts the window shell's open dialog to the
 * main thread, with the caller's title and one filter built from its extensions. The outcome goes
 * straight to `done`.
 */
#include "commands/mod/file_picker.hpp"

#include <utility>

#include "async/main_thread.hpp"

namespace tarn::app {

namespace {

class DialogFilePicker final : public FilePicker {
 public:
  void pick_file(const shell::App& app, std::string title, PickFilter filter,
                 std::function<void(FilePick)> done) override {
    shell::FileFilter dialog_filter{std::move(filter.name), {}};
    // Each extension becomes a "*.ext" pattern. No extensions gives a filter that lists none.
    for (const auto& extension : filter.extensions) dialog_filter.patterns.push_back("*." + extension);
    shell::FileDialogOptions options;
    options.title = std::move(title);
    options.filters.push_back(std::move(dialog_filter));
    // Dropped unrun (the main loop ended), the closure drops `done` with it.
    async::post_main([app, options = std::move(options), done = std::move(done)]() mutable {
      // Runs on the main thread, where the shell shows the dialog and later answers through
      // `done`.
      shell::show_file_dialog_outcome(app, shell::FileDialogKind::open, std::move(options), std::move(done));
    });
  }
};

}  // namespace

std::shared_ptr<FilePicker> make_dialog_file_picker() { return std::make_shared<DialogFilePicker>(); }

}  // namespace tarn::app
