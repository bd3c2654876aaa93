// A file dialog that answers as scripted, for the commands that ask the user
// for a file: as the open-file port (FilePicker) and as the report's save
// dialog. Each answer comes from a thread of its own, the way the real
// dialog answers from the main loop; what each dialog was asked to show is
// recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/mod/diagnostics_commands.hpp"
#include "commands/mod/file_picker.hpp"

namespace tarn::test {

class ScriptedFileDialog final : public app::FilePicker, public std::enable_shared_from_this<ScriptedFileDialog> {
 public:
  // "drop" lets the callback go uncalled, as a dialog that never answers.
  enum class Mode { chosen, dismissed, not_local, drop };
  struct Asked {
    std::string title;      // empty when none
    app::PickFilter filter;
    std::string file_name;  // empty for an open dialog
  };

  void pick_file(const shell::App&, std::string title, app::PickFilter filter,
                 std::function<void(app::FilePick)> done) override {
    answer(std::move(title), std::move(filter), {}, std::move(done));
  }

  // This dialog as the report's save dialog.
  app::SaveDialog save_dialog() {
    return [self = shared_from_this()](const shell::App&, app::PickFilter filter, std::string file_name,
                                       std::function<void(app::FilePick)> done) {
      self->answer({}, std::move(filter), std::move(file_name), std::move(done));
    };
  }

  void script(Mode mode, std::filesystem::path path = {}) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    path_ = std::move(path);
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void answer(std::string title, app::PickFilter filter, std::string file_name,
              std::function<void(app::FilePick)> done) {
    Mode mode;
    std::filesystem::path path;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({std::move(title), std::move(filter), std::move(file_name)});
      mode = mode_;
      path = path_;
    }
    if (mode == Mode::drop) return;
    std::thread([done = std::move(done), mode, path] {
      using Kind = app::FilePick::Kind;
      if (mode == Mode::chosen) done(app::FilePick{Kind::chosen, path});
      if (mode == Mode::dismissed) done(app::FilePick{Kind::dismissed, {}});
      if (mode == Mode::not_local) done(app::FilePick{Kind::not_local, {}});
    }).detach();
  }

  mutable std::mutex mutex_;
  Mode mode_ = Mode::dismissed;
  std::filesystem::path path_;
  std::vector<Asked> asked_;
};

}  // namespace tarn::test
