/*
 * Builds a support report from the event log, the core log tail, the supervisor's status, two core
 * answers, the account record and which keys are present, then keeps the composed text as a
 * preview in the preview store. Export later finds that preview by the caller's id, asks for a
 * location through a save dialog that can be replaced, and writes the stored text to a ".txt" file
 * in one step. It then remembers the path so that reveal opens only paths saved this way. The
 * dialog's answer reaches the waiting coroutine through a one-shot that SaveReply fills with "no
 * answer" if the callback is dropped.
 */
#include "commands/mod/diagnostics_commands.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "app/build_config.hpp"
#include "app/context.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "async/main_thread.hpp"
#include "async/one_shot.hpp"
#include "commands/mod/file_picker.hpp"
#include "core/state.hpp"
#include "diagnostics/preview_store.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/saved_reports.hpp"
#include "logs/event_log.hpp"
#include "logs/redact.hpp"
#include "shell/desktop.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/inventory.hpp"
#include "secrets/naming.hpp"
#include "secrets/provider_slots.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;

// Both go to the event log under the "action" category: the build event on every preview request,
// the saved event with the preview's ref after a successful write.
constexpr std::string_view kBuildEvent = "support.diagnostics.build";
constexpr std::string_view kSavedEvent = "support.diagnostics.saved";
constexpr std::string_view kActionCategory = "action";

// "indianapi yes(on) · …", then "llm:{id} yes" for each provider slot with a
// value; any index or slot read failure leaves out every LLM part. Blocking.
std::string collect_key_presence() {
  using secrets::CredentialScope;
  std::vector<std::string> parts;
  secrets::credential_presence_label(parts, "indianapi", CredentialScope::fundamentals, "FUNDAMENTALS_INDIANAPI_API_KEY");
  secrets::credential_presence_label(parts, "genka", CredentialScope::fundamentals, "FUNDAMENTALS_GENKA_API_KEY");
  secrets::credential_presence_label(parts, "voice", CredentialScope::voice, "VOICE_GEMINI_API_KEY");
  secrets::credential_presence_label(parts, "zerodhaKite", CredentialScope::portfolio, "PORTFOLIO_KITE_ACCESS_TOKEN");
  // The provider index and each provider key are read through this one getter.
  const secrets::VaultGetter get = [](std::string_view key) { return secrets::locked_vault_get(key); };
  if (const auto index = secrets::read_provider_index(get)) {
    std::vector<std::string> llm;
    bool failed = false;
    // All or nothing: LLM parts gather apart and join only if every slot read succeeds. With index
    // [a, b], where a has a value and b's read fails, no "llm:" part appears at all.
    for (const auto& id : *index) {
      const auto key = secrets::read_provider_key(get, id);
      if (!key) {
        failed = true;
        break;
      }
      // A slot read that succeeds but holds no value adds nothing.
      if (*key) llm.push_back("llm:" + id + " yes");
    }
    if (!failed) parts.insert(parts.end(), llm.begin(), llm.end());
  }
  std::string text;
  // Joins with " · " and no leading separator, so no parts gives "".
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " · " : "") + parts[i];
  return text;
}

// The body of a 200 answer; none on an error or any other status.
asio::awaitable<std::optional<std::string>> core_answer(std::shared_ptr<core::CoreLink> link, core::CoreEndpoint endpoint,
                                                        std::string operation) {
  auto call = link->call_core_operation(std::move(endpoint), std::move(operation), std::nullopt, std::nullopt, false);
  auto reply = co_await std::move(call);
  // A failed call and a non-200 status both become none, so the report simply lacks that body.
  if (!reply || reply->status != 200) co_return std::nullopt;
  co_return std::move(reply->body_json);
}

// The extension rule of a chosen file: none gets "txt"; anything but "txt"
// in any letter case (a name ending in "." has an empty one) is refused.
std::optional<std::filesystem::path> txt_path(std::filesystem::path path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "report" becomes "report.txt". A leading dot (".notes", dot at 0) counts as no extension and
  // gives ".notes.txt".
  if (dot == std::string::npos || dot == 0) {
    path += ".txt";
    return path;
  }
  // "a.TXT" is kept as given; "a.log" and "a." (empty extension) are refused.
  if (!equals_ascii_ignoring_case(std::string_view(name).substr(dot + 1), "txt")) return std::nullopt;
  return path;
}

// One save dialog's answer; "no answer" when the picker dropped the callback.
struct SaveDelivery {
  // Tells a dropped callback (false) apart from a dialog the user dismissed, which arrives as a
  // pick.
  bool answered = false;
  FilePick pick;
};

class SaveReply {
 public:
  SaveReply() = default;
  // Copying is deleted, so each reply's destructor runs once.
  SaveReply(const SaveReply&) = delete;
  SaveReply& operator=(const SaveReply&) = delete;
  // When the last owner drops the reply, this sets an unanswered delivery, so the waiter still
  // wakes if the dialog never calls back.
  ~SaveReply() { shot_.set(SaveDelivery{}); }
  void send(FilePick pick) { shot_.set(SaveDelivery{true, std::move(pick)}); }
  async::OneShot<SaveDelivery> receiver() const { return shot_; }

 private:
  async::OneShot<SaveDelivery> shot_;
};

// The window shell's native save dialog, on the main thread.
void native_save_dialog(const shell::App& app, PickFilter filter, std::string file_name,
                        std::function<void(FilePick)> done) {
  // Each extension becomes a "*.ext" pattern. Title and starting folder stay unset.
  shell::FileFilter dialog_filter{std::move(filter.name), {}};
  for (const auto& extension : filter.extensions) dialog_filter.patterns.push_back("*." + extension);
  shell::FileDialogOptions options;
  options.filters.push_back(std::move(dialog_filter));
  options.file_name = std::move(file_name);
  // Dropped unrun (the main loop ended), the closure drops `done` with it.
  async::post_main([app, options = std::move(options), done = std::move(done)]() mutable {
    shell::show_file_dialog_outcome(app, shell::FileDialogKind::save, std::move(options), std::move(done));
  });
}

// Guards replaced_dialog, which tests set from their own thread.
std::mutex dialog_mutex;
SaveDialog replaced_dialog;

SaveDialog save_dialog() {
  std::lock_guard lock(dialog_mutex);
  // Returns a copy, so the dialog is called outside the lock; an empty replacement means the
  // native dialog.
  return replaced_dialog ? replaced_dialog : SaveDialog(native_save_dialog);
}

asio::awaitable<SaveDelivery> ask_save_location(shell::App app, std::string file_name) {
  auto reply = std::make_shared<SaveReply>();
  // The handle is taken before the reply is given away, because after the reset below this
  // coroutine no longer owns the reply.
  auto answer = reply->receiver();
  {
    std::function<void(FilePick)> done = [reply](FilePick pick) { reply->send(std::move(pick)); };
    // Once the dialog drops `done` unrun, the reply is destroyed and its destructor delivers "no
    // answer" instead of leaving the wait hanging.
    reply.reset();  // from here on the callback holds the only reply
    save_dialog()(app, PickFilter{std::string(kReportFilterName), {"txt"}}, std::move(file_name), std::move(done));
  }
  co_return co_await answer.wait();
}

// The system's source for each member the services leave empty.
diagnostics::ReportSources complete_sources(diagnostics::ReportSources sources) {
  diagnostics::ReportSources system = diagnostics::system_report_sources();
  // Members the services filled are kept; only empty ones take the system's source.
  if (!sources.now) sources.now = std::move(system.now);
  if (!sources.report_id) sources.report_id = std::move(system.report_id);
  if (!sources.preview_id) sources.preview_id = std::move(system.preview_id);
  if (!sources.home) sources.home = std::move(system.home);
  if (!sources.data_dir) sources.data_dir = std::move(system.data_dir);
  return sources;
}

}  // namespace

namespace testing {
void set_report_save_dialog(SaveDialog dialog) {
  std::lock_guard lock(dialog_mutex);
  replaced_dialog = std::move(dialog);
}
}  // namespace testing

asio::awaitable<json> build_diagnostic_report(shell::App app) {
  const diagnostics::ReportSources sources = complete_sources(app_services(app).report_sources);
  diagnostics::ReportInputs in;
  in.report_id = sources.report_id();
  in.home = sources.home();
  in.data_dir = sources.data_dir();
  // Up to kMaxReportLines of the newest app events.
  in.event_lines = logs::event_log().recent(diagnostics::kMaxReportLines);

  const std::filesystem::path log_file = in.data_dir / diagnostics::kCoreLogFile;
  // Reading the file blocks, so it runs off the coroutine; if the blocking run fails, core_lines
  // stays empty.
  auto tail = async::run_blocking([log_file, home = in.home] { return diagnostics::read_core_log_tail(log_file, home); });
  if (auto lines = co_await std::move(tail)) in.core_lines = std::move(lines).value();

  AppState& state = app_state(app);
  // Read before the core calls; the stderr tail is redacted against the home folder.
  const core::CoreStatus status = core::read_core_status(*state.supervisor);
  in.core_state = status.state;
  in.stderr_tail = logs::redact_log_lines(status.stderr_tail, in.home);

  // Core bodies are asked for only while an endpoint is known, one call after the other, state
  // first.
  if (auto endpoint = core::read_core_endpoint(*state.supervisor)) {
    const std::shared_ptr<core::CoreLink> link = app_services(app).core;
    auto state_call = core_answer(link, *endpoint, "state.get");
    in.state_body = co_await std::move(state_call);
    auto capability_call = core_answer(link, *endpoint, "providers.capability");
    in.capability_body = co_await std::move(capability_call);
  }

  // The account service may be absent, and a missing record leaves the fact out.
  if (const auto& account = app_services(app).account) {
    if (auto record = account->read_account_record(app)) {
      in.account = diagnostics::AccountFact{record->email, record->provider, record->connected_since};
    }
  }
  const auto generated_at = sources.now();
  // The same instant gives local time for the report text and UTC for the answer facts.
  in.generated = format_local_time(std::chrono::system_clock::to_time_t(generated_at), diagnostics::kLocalTimePattern);
  const std::string& version = app.state<ManagedContext>().context->version_text;
  in.app_version = version;
  in.build_number = std::string(build_config::kBuildNumber);

  // Key presence reads the vault and blocks; if the run fails, the keys line stays empty.
  auto keys = async::run_blocking([] { return collect_key_presence(); });
  if (auto text = co_await std::move(keys)) in.keys = std::move(text).value();

  in.env_fact = diagnostics::env_file_fact(in.data_dir / ".env");
  in.credentials_file = secrets::credentials_file_state().has_value();

  diagnostics::ReportText report = diagnostics::compose_report(in);
  diagnostics::DiagnosticPreview preview{sources.preview_id(), in.report_id, std::move(report.text),
                                         report.app_events, report.core_lines};
  // Kept so export can later write exactly this text.
  diagnostics::preview_store().keep(preview);

  // Re-read after the build, so the answer's core facts show the state at the end and may differ
  // from the report text.
  const core::CoreStatus after = core::read_core_status(*state.supervisor);
  diagnostics::AnswerFacts facts;
  facts.build_number = build_number(build_config::kBuildNumber);
  facts.app_version = version;
  facts.generated_at_utc = diagnostics::rfc3339_utc(generated_at);
  facts.core = {after.state, after.attempts, after.launch_error};
  facts.credentials_file = in.credentials_file;
  co_return diagnostics::preview_answer(preview, facts);
}

asio::awaitable<Answer> diagnostics_preview(CommandCall call) {
  // Logged before the build starts, whether or not it succeeds.
  logs::append_event_log(kActionCategory, kBuildEvent);
  auto build = build_diagnostic_report(call.app());
  co_return co_await std::move(build);
}

asio::awaitable<Answer> diagnostics_export(CommandCall call) {
  auto id = call.arg<std::string>("reportId");
  if (!id) co_return fail(std::move(id).error());
  const auto preview = diagnostics::preview_store().find(*id);
  // A missing argument or a preview the store no longer has ends before any dialog opens.
  if (!preview) co_return fail(std::string(kPreviewExpired));

  // The proposed name carries the preview's ref, for example "tarnagent-diagnostics-{ref}.txt".
  auto ask = ask_save_location(call.app(), "tarnagent-diagnostics-" + preview->ref + ".txt");
  const SaveDelivery delivery = co_await std::move(ask);
  // A dropped dialog is a failure, while a dismissal answers null and is not one.
  if (!delivery.answered) co_return fail(std::string(kSaveChannelClosed));
  switch (delivery.pick.kind) {
    case FilePick::Kind::dismissed:
      co_return json(nullptr);
    case FilePick::Kind::not_local:
      co_return fail(std::string(kNotALocalFile));
    case FilePick::Kind::chosen:
      break;
  }
  const auto path = txt_path(delivery.pick.path);
  if (!path) co_return fail(std::string(kChooseTxtName));

  // The path and text are captured as copies for the blocking write.
  auto write = async::run_blocking([path = *path, text = preview->text] {
    return diagnostics::write_file_atomically(path, text);
  });
  auto written = co_await std::move(write);
  // Two failure layers share the same prefix: the blocking run itself, then the write's own error.
  if (!written) co_return fail(std::string(kCouldNotSave) + written.error());
  if (!*written) co_return fail(std::string(kCouldNotSave) + written->error());

  // The path is remembered as the exact string answered, so reveal must be given that same string.
  diagnostics::saved_report_paths().remember(path->string());
  logs::append_event_log(kActionCategory, kSavedEvent, preview->ref);
  co_return json(path->string());
}

asio::awaitable<Answer> diagnostics_reveal(CommandCall call) {
  auto path = call.arg<std::string>("path");
  if (!path) co_return fail(std::move(path).error());
  if (!diagnostics::saved_report_paths().contains(*path)) co_return fail(std::string(kNotSavedHere));
  std::error_code error;
  const auto canonical = std::filesystem::canonical(*path, error);
  // A path that no longer resolves (moved or deleted) is refused like an unknown one.
  if (error) co_return fail(std::string(kNotSavedHere));
  auto reveal = app_services(call.app()).support->reveal_in_folder(call.app(), canonical);
  co_return null_or_text(co_await std::move(reveal));
}

}  // namespace tarn::app
