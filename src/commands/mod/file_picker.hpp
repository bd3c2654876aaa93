// The port through which commands let the user pick one file to open. The
// program's picker is the window shell's file dialog; tests script one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/desktop.hpp"
#include "shell/shell.hpp"

namespace tarn::app {

// One named filter of the dialog: files ending in ".{extension}" for each
// extension given; no extension at all gives a filter that lists none.
struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;

  bool operator==(const PickFilter&) const = default;
};

// A path, dismissed, or a choice that is not a local file.
using FilePick = shell::FileDialogOutcome;

class FilePicker {
 public:
  virtual ~FilePicker() = default;

  // Shows a dialog to open one file, with `title` (empty: none) and `filter`
  // only (no starting folder or file name), and returns at once. `done` is
  // called at most once, on whatever thread the picker answers on; a picker
  // that cannot ask (or ends without an answer) drops `done` without calling
  // it. Any thread.
  virtual void pick_file(const shell::App& app, std::string title, PickFilter filter,
                         std::function<void(FilePick)> done) = 0;
};

// The shell's open dialog on the main thread, without a parent window.
std::shared_ptr<FilePicker> make_dialog_file_picker();

}  // namespace tarn::app
