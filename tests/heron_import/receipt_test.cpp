// The import receipt read from a data folder: the file rules (absent, size,
// what lies under the name), the strict typed reading of the report in both
// of its forms, the version, and the import lock's "running".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "heron_import/receipt.hpp"
#include "support/temp_env.hpp"

namespace tarn::heron_import {
namespace {

using namespace std::chrono_literals;

// The outcome as one comparable text: "none", the report's JSON, or "error: …".
std::string outcome(const Result<std::optional<ImportReport>>& read) {
  // Writing the report back through write_import_report puts the fields in one fixed order, so any
  // input order, or an extra key, compares equal.
  if (!read.ok()) return "error: " + read.error();
  if (!read.value()) return "none";
  return write_import_report(*read.value());
}

// Matches the text that outcome gives for a failed read.
std::string error(std::string_view text) { return "error: " + std::string(text); }

// {"version":2} padded with spaces to `size` bytes.
std::string padded_version_two(std::size_t size) {
  std::string text = R"({"version":2})";
  // Trailing spaces count as white space around the value, so the text can grow to any size and
  // still read as version 2.
  text.resize(size, ' ');
  return text;
}

// What a receipt holding only the version reads as: every text empty, updated_at 0 and every list
// empty.
constexpr const char* kEmpty =
    R"({"version":2,"ran":false,"state":"","session":"","updated_at":0,"imported":[],"already_present":[],"skipped":[],"unreadable":[]})";
// updated_at is the largest unsigned 64-bit value, the top of its accepted range.
constexpr const char* kFull =
    R"({"version":2,"ran":true,"state":"done","session":"kept","updated_at":18446744073709551615,"imported":["a","b"],"already_present":["c"],"skipped":[],"unreadable":["d"]})";

TEST(ImportReport, TheNotStartedReportInItsWrittenOrder) {
  EXPECT_EQ(write_import_report(not_started_report()),
            R"({"version":2,"ran":false,"state":"not_started","session":"fresh_sign_in","updated_at":0,)"
            R"("imported":[],"already_present":[],"skipped":[],"unreadable":[]})");
}

TEST(ImportReceipt, ReceiptTable) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path& receipt)> plant;  // none: no receipt
    std::string wanted;
  };
  // Builds a planter that writes fixed content at the receipt path.
  const auto text = [](std::string content) {
    return [content = std::move(content)](const std::filesystem::path& receipt) {
      tarn::testing::write_text(receipt, content);
    };
  };
  // The array form gives the nine fields by position in written order: version, ran, state,
  // session, updated_at, imported, already_present, skipped, unreadable. A shorter array fills the
  // rest with defaults, while ten entries are refused. The size limit is inclusive. A directory, a
  // FIFO, an empty file, a byte-order mark or a second value is unreadable. A missing version is
  // unsupported rather than unreadable.
  const std::vector<Row> rows = {
      {"no receipt", nullptr, "none"},
      {"the version alone", text(R"({"version":2})"), kEmpty},
      {"every field, another order, an extra key",
       text(R"({"unreadable":["d"],"extra":{"x":[1]},"skipped":[],"already_present":["c"],"imported":["a","b"],)"
            R"("updated_at":18446744073709551615,"session":"kept","state":"done","ran":true,"version":2})"),
       kFull},
      {"white space around the value", text(" \n\t{\"version\":2}\r\n "), kEmpty},
      {"the array form", text(R"([2,true,"done","kept",18446744073709551615,["a","b"],["c"],[],["d"]])"), kFull},
      {"a short array: the rest empty", text(R"([2])"), kEmpty},
      {"state twice", text(R"({"version":2,"state":"a","state":"b"})"), error(kReceiptUnreadable)},
      {"exactly the size limit", text(padded_version_two(kReceiptSizeLimit)), kEmpty},
      {"one byte over the size limit", text(padded_version_two(kReceiptSizeLimit + 1)), error(kReceiptTooLarge)},
      {"version 1", text(R"({"version":1})"), error(kReceiptVersionUnsupported)},
      {"version 3", text(R"({"version":3,"ran":true})"), error(kReceiptVersionUnsupported)},
      {"no version", text(R"({"ran":false})"), error(kReceiptVersionUnsupported)},
      {"an array without the version", text("[]"), error(kReceiptVersionUnsupported)},
      {"an empty file", text(""), error(kReceiptUnreadable)},
      {"white space only", text("  \n"), error(kReceiptUnreadable)},
      {"a directory", [](const auto& receipt) { std::filesystem::create_directories(receipt); },
       error(kReceiptUnreadable)},
      {"a FIFO", [](const auto& receipt) { ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0); },
       error(kReceiptUnreadable)},
      {"a negative integer", text(R"({"version":2,"updated_at":-1})"), error(kReceiptUnreadable)},
      {"a version wider than 32 bits", text(R"({"version":4294967298})"), error(kReceiptUnreadable)},
      {"updated_at wider than 64 bits", text(R"({"version":2,"updated_at":18446744073709551616})"),
       error(kReceiptUnreadable)},
      {"a fractional number", text(R"({"version":2.0})"), error(kReceiptUnreadable)},
      {"null for a text", text(R"({"version":2,"state":null})"), error(kReceiptUnreadable)},
      {"a number for a boolean", text(R"({"version":2,"ran":1})"), error(kReceiptUnreadable)},
      {"a number in a list of texts", text(R"({"version":2,"skipped":["a",1]})"), error(kReceiptUnreadable)},
      {"an array of ten", text(R"([2,true,"a","b",0,[],[],[],[],1])"), error(kReceiptUnreadable)},
      {"a text in the array form's version", text(R"(["2"])"), error(kReceiptUnreadable)},
      {"a text", text(R"("version")"), error(kReceiptUnreadable)},
      {"two values", text(R"({"version":2} {})"), error(kReceiptUnreadable)},
      {"broken UTF-8 in a text", text("{\"version\":2,\"state\":\"\xff\"}"), error(kReceiptUnreadable)},
      {"a byte-order mark", text("\xef\xbb\xbf{\"version\":2}"), error(kReceiptUnreadable)},
  };
  // A fresh folder for each row keeps one row's planted file from reaching the next.
  for (const Row& row : rows) {
    const tarn::testing::TempDir data;
    if (row.plant) row.plant(data / std::string(kReceiptFileName));
    // A FIFO must not hold the reading thread: the read runs beside a deadline.
    auto read = std::async(std::launch::async, [&] { return outcome(read_import_receipt(data.path())); });
    // A read still running after ten seconds fails the row instead of stalling the whole test.
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << row.name << ": the read hangs";
    EXPECT_EQ(read.get(), row.wanted) << row.name;
    // Reading never removes or replaces what was planted, even when the read fails.
    if (row.plant) {
      EXPECT_TRUE(std::filesystem::exists(data / std::string(kReceiptFileName))) << row.name << ": left in place";
    }
  }
}

TEST(ImportReceipt, AReceiptThatCannotBeOpenedAsksForAnotherImport) {
  // The data folder is a file: opening anything under it fails, and not as
  // "no such file".
  const tarn::testing::TempDir dir;
  tarn::testing::write_text(dir / "data", "not a folder");
  // An open that fails for any reason other than absence is an error, not "none".
  EXPECT_EQ(outcome(read_import_receipt(dir / "data")), error(kReceiptOpenFailed));
}

TEST(ImportReceipt, WhileTheImportLockIsHeldTheStateIsRunning) {
  const tarn::testing::TempDir data;
  std::string without_receipt;
  std::string with_receipt;
  {
    // This thread holds the lock, so the reads run on other threads.
    std::lock_guard held(import_lock());
    // The test is made from another thread, as from the blocking pool.
    std::thread([&] { without_receipt = outcome(read_import_receipt(data.path())); }).join();
    tarn::testing::write_text(data / std::string(kReceiptFileName), R"({"version":2,"state":"done","ran":true})");
    std::thread([&] { with_receipt = outcome(read_import_receipt(data.path())); }).join();
  }
  // Without a receipt, the answer is the not-started report with its state set to running.
  ImportReport running = not_started_report();
  running.state = "running";
  EXPECT_EQ(without_receipt, write_import_report(running));
  // With a receipt, only the state changes to running; ran and the other fields come from the
  // file.
  EXPECT_EQ(with_receipt,
            R"({"version":2,"ran":true,"state":"running","session":"","updated_at":0,"imported":[],)"
            R"("already_present":[],"skipped":[],"unreadable":[]})");
  // Released: the receipt as it is, and the lock free again afterwards.
  EXPECT_EQ(outcome(read_import_receipt(data.path())),
            R"({"version":2,"ran":true,"state":"done","session":"","updated_at":0,"imported":[],)"
            R"("already_present":[],"skipped":[],"unreadable":[]})");
  // The lock is free once the guard's scope ends. The unlock returns it to that free state for the
  // tests that follow.
  EXPECT_TRUE(import_lock().try_lock());
  import_lock().unlock();
}

}  // namespace
}  // namespace tarn::heron_import
