// File helpers. Files that may hold secrets are written under a temporary
// name with mode 0600, synced, renamed into place in one step, and the
// folder synced, so that a write reported as done survives a power cut.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarn {

// Writes `data` to `path` atomically: a temporary file beside it (mode
// `mode`, default 0600), fsync, rename over the target, fsync of the folder.
// On any failure the target is unchanged and no temporary file remains; a
// failed folder sync puts the previous file (or its absence) back. (Only on
// a file system that cannot swap two names does a failed folder sync leave
// the new content in place; it is still reported as a failure.) The error
// text names the step and the system's reason, never the content.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Reads a whole file, refusing files larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

namespace testing {
// The steps of an atomic write at which a test may inject a failure.
enum class AtomicWriteStep { open, write, sync, rename, sync_folder };
// When set, called before each step; returning true makes that step fail.
// Only test targets call this.
void set_atomic_write_fault(std::function<bool(AtomicWriteStep)> hook);
}  // namespace testing

}  // namespace tarn
