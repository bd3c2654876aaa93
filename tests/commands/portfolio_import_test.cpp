// The portfolio file imports: read_limited_file and the answers for a chosen
// path on real files, then import_pdf and import_csv through the build's
// dispatcher with a scripted picker on the real shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "commands/mod/portfolio_import.hpp"
#include "shell/blank_assets.hpp"
#include "support/command_call.hpp"
#include "support/fake_services.hpp"
#include "support/scripted_file_dialog.hpp"
#include "support/temp_env.hpp"
#include "util/encoding.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// Created at namespace scope, so it exists before any test in this file runs and lasts until all
// of them end.
const tarn::testing::PrivateDataHome private_data_home;

// Writes content to name inside dir and returns that path, so each case's file exists before its
// reader runs.
std::filesystem::path file_with(const TempDir& dir, const std::string& name, const std::string& content) {
  const auto path = dir / name;
  write_text(path, content);
  return path;
}

// The refusal given for a file over the limit, carrying the size found and the limit it broke.
json too_large(std::uint64_t size, std::uint64_t limit) { return {{"error", "too_large"}, {"size", size}, {"limit", limit}}; }
json refused(const char* code) { return {{"error", code}}; }

// size is the byte count before encoding, and content_b64 is the base64 of those same bytes.
json pdf_answer(const std::string& name, const std::string& bytes) {
  return {{"name", name}, {"size", bytes.size()}, {"mime", "application/pdf"}, {"content_b64", base64_encode(bytes)}};
}

TEST(PortfolioImport, AnswersForAChosenPath) {
  TempDir dir;
  // The five bytes of "%PDF-" plus limit minus five filler bytes make a file of exactly
  // kPdfImportLimit bytes; one more "p" puts it one byte over.
  const std::string pdf_exact = "%PDF-" + std::string(kPdfImportLimit - 5, 'p');
  // Holds single high bytes that are not valid UTF-8, so the data reader refuses the file with
  // not_utf8.
  const std::string latin1 = "name;city\nJos\xe9;K\xf6ln\n";
  // The explicit length 8 keeps the NUL byte; built from the literal alone, the string would end
  // at the NUL.
  const std::string with_nul("a,b\n\0,c\n", 8);
  // A file name whose two high bytes are not UTF-8; the answer shows each one as U+FFFD.
  const std::string bad_name = "statement-\xff\xfe.csv";
  const auto fifo = dir / "pipe";
  // Nothing ever writes to this FIFO, so a reader that opened it would wait forever. Both readers
  // must refuse it as not a regular file, and the 20 s check in the loop would catch a hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");

  using Reader = json (*)(const std::filesystem::path&);
  struct Case {
    std::string name;
    Reader read;
    std::filesystem::path path;
    json wanted;
  };
  // Four bytes of "%PDF" are refused because all five bytes of "%PDF-" are needed. Only the first
  // byte-order mark is stripped. A path that runs through a regular file counts as unreadable, not
  // as irregular.
  const std::vector<Case> cases = {
      {"a PDF of exactly the limit", pdf_import_answer, file_with(dir, "exact.pdf", pdf_exact),
       pdf_answer("exact.pdf", pdf_exact)},
      {"a PDF one byte over", pdf_import_answer, file_with(dir, "over.pdf", pdf_exact + "p"),
       too_large(kPdfImportLimit + 1, kPdfImportLimit)},
      {"the four bytes %PDF", pdf_import_answer, file_with(dir, "short.pdf", "%PDF"), refused("not_a_pdf")},
      {"a text file as a PDF", pdf_import_answer, file_with(dir, "notes.pdf", "just text\n"), refused("not_a_pdf")},
      {"an empty PDF", pdf_import_answer, file_with(dir, "empty.pdf", ""), refused("not_a_pdf")},
      {"a small PDF", pdf_import_answer, file_with(dir, "s.pdf", "%PDF-1.7\n\x01\xff"), pdf_answer("s.pdf", "%PDF-1.7\n\x01\xff")},
      {"a data file of exactly the limit", data_import_answer,
       file_with(dir, "exact.csv", std::string(kDataImportLimit, 'd')),
       json{{"name", "exact.csv"}, {"text", std::string(kDataImportLimit, 'd')}}},
      {"a data file one byte over", data_import_answer, file_with(dir, "over.csv", std::string(kDataImportLimit + 1, 'd')),
       too_large(kDataImportLimit + 1, kDataImportLimit)},
      {"one byte-order mark is stripped", data_import_answer, file_with(dir, "bom.csv", "\xEF\xBB\xBF" "a,b\n"),
       json{{"name", "bom.csv"}, {"text", "a,b\n"}}},
      {"a second byte-order mark stays", data_import_answer,
       file_with(dir, "bom2.csv", "\xEF\xBB\xBF\xEF\xBB\xBF" "a,b\n"), json{{"name", "bom2.csv"}, {"text", "\xEF\xBB\xBF" "a,b\n"}}},
      {"Latin-1", data_import_answer, file_with(dir, "latin1.csv", latin1), refused("not_utf8")},
      {"NUL bytes are UTF-8", data_import_answer, file_with(dir, "nul.csv", with_nul), json{{"name", "nul.csv"}, {"text", with_nul}}},
      {"an empty data file", data_import_answer, file_with(dir, "empty.csv", ""), json{{"name", "empty.csv"}, {"text", ""}}},
      {"a name that is not UTF-8", data_import_answer, file_with(dir, bad_name, "x;y\n"),
       json{{"name", "statement-\uFFFD\uFFFD.csv"}, {"text", "x;y\n"}}},
      {"a FIFO (data)", data_import_answer, fifo, refused("not_a_regular_file")},
      {"a FIFO (PDF)", pdf_import_answer, fifo, refused("not_a_regular_file")},
      {"/dev/null", pdf_import_answer, "/dev/null", refused("not_a_regular_file")},
      {"a folder", data_import_answer, dir / "folder", refused("not_a_regular_file")},
      {"a missing file", data_import_answer, dir / "missing.csv", refused("unreadable_file")},
      {"a path through a file", pdf_import_answer, dir / "s.pdf" / "inner.pdf", refused("unreadable_file")},
  };
  for (const auto& c : cases) {
    // Each case is timed on its own, so a reader that blocks, as it would on the FIFO, fails that
    // case rather than the whole run.
    const auto started = std::chrono::steady_clock::now();
    const json got = c.read(c.path);
    EXPECT_EQ(got, c.wanted) << c.name << ": " << got.dump().substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name << ": no hang";
  }
}

// A 10-byte file read with limit 10 succeeds. Read with limit 9 it fails, and the error reports
// the size 10 it actually found.
TEST(PortfolioImport, ReadLimitedFileStopsAfterTheLimit) {
  TempDir dir;
  const auto path = file_with(dir, "grows.csv", std::string(10, 'x'));
  const auto exact = read_limited_file(path, 10);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, std::string(10, 'x'));
  const auto over = read_limited_file(path, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "too_large");
  EXPECT_EQ(over.error().size, 10u) << "the size found";
  EXPECT_EQ(over.error().limit, 9u);
}

// ---- through the dispatcher ----

shell::App launch(const std::shared_ptr<FilePicker>& picker) {
  // Builds the real shell with fake services, swapping in only the scripted file picker, and uses
  // the app's own setup_app. A build or launch error is thrown so the test stops.
  test::FakeServices fakes;
  shell::Context context = tarn::testing::blank_context();
  // The single main window is hidden and incognito, so nothing shows while the commands run.
  context.windows.push_back(shell::WindowConfig{.label = "main", .incognito = true, .visible = false});
  Services services = fakes.services();
  services.file_picker = picker;
  auto built = shell::Builder().manage(std::make_shared<Services>(std::move(services))).setup(setup_app).build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  // The app is launched before it is returned, so commands can be dispatched to it.
  if (auto launched = built->launch(); !launched) throw std::runtime_error(launched.error());
  return *built;
}

// Parsing with exceptions off yields a discarded value on bad input. The function then returns the
// raw envelope plus the command name as a JSON string, so a failed comparison shows what came
// back.
json call(const shell::App& app, std::string name, json args = json::object()) {
  const std::string envelope = test::dispatch_call(app, name, std::move(args));
  const json parsed = json::parse(envelope, nullptr, false);
  return parsed.is_discarded() ? json(envelope + " (" + name + ")") : parsed;
}

TEST(PortfolioImport, ThroughTheDispatcher) {
  TempDir dir;
  const auto pdf = file_with(dir, "statement.pdf", "%PDF-1.4\nbody");
  const auto csv = file_with(dir, "holdings.csv", "\xEF\xBB\xBFsymbol,qty\nABC,3\n");
  auto picker = std::make_shared<test::ScriptedFileDialog>();
  const shell::App app = launch(picker);
  using Mode = test::ScriptedFileDialog::Mode;
  struct Case {
    std::string name;
    Mode mode;
    std::filesystem::path path;
    std::string command;
    json args;
    json wanted;                        // the envelope
    std::optional<PickFilter> filter;   // none: no dialog
  };
  // When import_csv gets no extensions, or null, the filter defaults to csv, txt and tsv. An empty
  // list passes through as a filter with no extensions.
  const PickFilter pdfs{"PDF documents", {"pdf"}};
  const PickFilter data_default{"Data files", {"csv", "txt", "tsv"}};
  const std::vector<Case> cases = {
      {"a chosen PDF", Mode::chosen, pdf, "import_pdf", json::object(),
       {{"ok", {{"content_b64", base64_encode("%PDF-1.4\nbody")}, {"mime", "application/pdf"}, {"name", "statement.pdf"}, {"size", 13}}}},
       pdfs},
      {"a dismissed PDF dialog", Mode::dismissed, {}, "import_pdf", json::object(), {{"ok", nullptr}}, pdfs},
      {"a PDF choice that is not local", Mode::not_local, {}, "import_pdf", json::object(), {{"ok", nullptr}}, pdfs},
      {"a dropped PDF callback", Mode::drop, {}, "import_pdf", json::object(), {{"err", "channel closed"}}, pdfs},
      {"data, extensions absent", Mode::chosen, csv, "import_csv", json::object(),
       {{"ok", {{"name", "holdings.csv"}, {"text", "symbol,qty\nABC,3\n"}}}}, data_default},
      {"data, extensions null", Mode::dismissed, {}, "import_csv", {{"extensions", nullptr}}, {{"ok", nullptr}}, data_default},
      {"data, only json", Mode::dismissed, {}, "import_csv", {{"extensions", {"json"}}}, {{"ok", nullptr}},
       PickFilter{"Data files", {"json"}}},
      {"data, no extension", Mode::not_local, {}, "import_csv", {{"extensions", json::array()}}, {{"ok", nullptr}},
       PickFilter{"Data files", {}}},
      {"a dropped data callback", Mode::drop, {}, "import_csv", json::object(), {{"err", "channel closed"}}, data_default},
      {"extensions not a list", Mode::chosen, csv, "import_csv", {{"extensions", "csv"}},
       {{"err", "invalid args `extensions` for command `import_csv`: invalid type: a string, expected an array of strings"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case scripts the picker's next answer, and the number of dialogs asked before the call
    // lets the test count only the dialog this call opened.
    picker->script(c.mode, c.path);
    const auto before = picker->asked().size();
    EXPECT_EQ(call(app, c.command, c.args), c.wanted) << c.name;
    const auto asked = picker->asked();
    if (c.filter) {
      ASSERT_EQ(asked.size(), before + 1) << c.name << ": one dialog";
      EXPECT_EQ(asked.back().title, "") << c.name << ": the import dialog has no title";
      EXPECT_EQ(asked.back().filter.name, c.filter->name) << c.name;
      EXPECT_EQ(asked.back().filter.extensions, c.filter->extensions) << c.name;
      EXPECT_EQ(asked.back().file_name, "") << c.name << ": an open dialog proposes no name";
    } else {
      // A malformed extensions argument is refused during argument checking, before any dialog
      // opens.
      EXPECT_EQ(asked.size(), before) << c.name << ": no dialog";
    }
  }
}

}  // namespace
}  // namespace tarn::app
