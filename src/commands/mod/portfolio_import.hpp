// The portfolio file imports: import_pdf and import_csv let the user pick one
// file and answer its content as JSON, a machine-readable refusal
// ({"error": code}), or null when nothing local was chosen. They need no
// account and reach neither the core nor the vault. Each call is on its own:
// its own dialog, its own answer channel, its own reading thread; no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::uint64_t kPdfImportLimit = 4'000'000;
inline constexpr std::uint64_t kDataImportLimit = 20'971'520;
// The command's failure when the picker dropped its callback unanswered.
inline constexpr std::string_view kImportChannelClosed = "channel closed";

// Refusal codes.
inline constexpr std::string_view kUnreadableFile = "unreadable_file";
inline constexpr std::string_view kNotARegularFile = "not_a_regular_file";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kNotAPdf = "not_a_pdf";
inline constexpr std::string_view kNotUtf8 = "not_utf8";

struct FileRefusal {
  std::string_view code;
  std::optional<std::uint64_t> size;  // too_large: the size found, with the limit
  std::uint64_t limit = 0;
};

// {"error": code}, with "size" and "limit" for too_large.
nlohmann::json refusal_answer(const FileRefusal& refusal);

// Reads a regular file of at most `limit` bytes. The file is opened without
// waiting (a named pipe with no writer does not block) and its kind and size
// are checked on the opened descriptor before anything is read: anything but
// a regular file is not_a_regular_file, a size over the limit too_large; the
// read stops after limit + 1 bytes, so a file that grew is too_large with the
// count read. Open, metadata and read failures are unreadable_file. The
// descriptor is closed on every path. Blocking: never on the main thread or
// an async worker.
Result<std::string, FileRefusal> read_limited_file(const std::filesystem::path& path, std::uint64_t limit);

// The answers for a chosen path, as the commands give them. Blocking.
nlohmann::json pdf_import_answer(const std::filesystem::path& path);
nlohmann::json data_import_answer(const std::filesystem::path& path);

// Command bodies.
asio::awaitable<Answer> import_pdf(CommandCall call);
asio::awaitable<Answer> import_csv(CommandCall call);

}  // namespace tarn::app
