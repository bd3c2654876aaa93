/*
 * Runs one broker login from the interface's request to a saved session. run_broker_login
 * registers the attempt, finds the core, starts a watchdog and gathers a record from one of four
 * sources: the saved session, a credential file, the developer-app window of a browser login, or a
 * window built from the fields the core lists. After checks on the flag, the cleanup generation
 * and the record's shape, a browser login exchanges the developer-app fields through
 * broker_browser_login. Under the session's account_operation lock it checks again, hands the
 * credentials to the core over loopback and only then writes the vault entry; a Zerodha token
 * typed in this run goes to discard_zerodha_token when a late step fails.
 */
#include "auth/broker_login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "async/blocking.hpp"
#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/zerodha_retirement.hpp"
#include "broker_forms/fields.hpp"
#include "broker_forms/form.hpp"
#include "core/loopback.hpp"
#include "secrets/held_secrets.hpp"
#include "secrets/store.hpp"
#include "url/url.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::auth {

namespace {

using nlohmann::json;

// The first pointer finds the field list in the brokers.detail answer; the second finds the expiry
// in the hand-off answer, which becomes the saved session's expires_at.
constexpr std::string_view kFieldListPointer = "/broker/credential_fields";
constexpr std::string_view kExpiresAtPointer = "/connection/expires_at";

// ---- the hand-off ----

bool is_short_lower_code(std::string_view text) {
  // Empty text passes. Only lower-case letters and underscores within kBrokerErrorCodeMaxBytes
  // count, so "bad_token" is kept and "Bad token" becomes kBrokerUnavailableCode in
  // broker_error_code.
  if (text.size() > kBrokerErrorCodeMaxBytes) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// The value at `pointer`, or none; never throws on a shape that does not fit.
std::optional<json> value_at(const json& document, std::string_view pointer) {
  // A json exception raised while the pointer is built or followed answers none, as an absent
  // value does.
  try {
    const json::json_pointer path{std::string(pointer)};
    if (!document.contains(path)) return std::nullopt;
    return document.at(path);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// ---- the credential file ----

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  // Owns `fd`; a negative value from a failed open is kept and never closed.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Copying is deleted, so only one object closes the descriptor.
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- the sources ----

json cancelled_answer() { return json{{"cancelled", true}, {"ok", false}}; }

// A gathered record; none when the user dismissed the dialog or window.
using Gathered = Result<std::optional<json>>;

// Wraps gathered values as {"credentials": ...}, the shape that the later checks and the hand-off
// read.
Gathered credentials_record(json credentials) { return std::optional<json>(json{{"credentials", std::move(credentials)}}); }

// Answers the whole stored record (broker_id, credentials, expires_at and possibly cleanup_only),
// so run_broker_login can refuse a cleanup-only record or another broker's record.
Gathered from_saved_session(const secrets::Entry& entry) {
  auto text = entry.get();
  if (!text) return fail(std::string(kNoSavedSession));
  auto parsed = tarn::json::parse_strict(*text);
  if (!parsed) return fail(std::string(kSavedSessionUnreadable));
  return std::optional<json>(std::move(parsed).value());
}

// Without a pick_file port the pick stays default-constructed, and its default kind decides the
// switch.
asio::awaitable<Gathered> from_credential_file(const BrokerLoginPorts& ports) {
  CredentialFilePick pick;
  if (ports.pick_file) {
    auto picking = ports.pick_file();
    pick = co_await std::move(picking);
  }
  switch (pick.kind) {
    // Dismissed is an empty optional, which the caller answers as cancelled rather than as an
    // error; no_reply and not_local fail with their own sentences.
    case CredentialFilePick::Kind::dismissed:
      co_return std::optional<json>();
    case CredentialFilePick::Kind::no_reply:
      co_return fail(std::string(kCredentialSelectionCancelled));
    case CredentialFilePick::Kind::not_local:
      co_return fail(std::string(kChooseLocalFile));
    case CredentialFilePick::Kind::chosen:
      break;
  }
  // The read goes through async::run_blocking. An empty outcome means the run itself gave nothing
  // and answers kCredentialFileUnreadable; an inner failure keeps read_credential_file's own
  // sentence.
  auto read = [path = pick.path] { return read_credential_file(path); };
  auto reading = async::run_blocking(std::move(read));
  auto outcome = co_await std::move(reading);
  if (!outcome) co_return fail(std::string(kCredentialFileUnreadable));
  if (!outcome->ok()) co_return fail(std::move(*outcome).error());
  co_return credentials_record(std::move(*outcome).value());
}

asio::awaitable<Gathered> from_window(const BrokerLoginPorts& ports, std::string title,
                                      std::vector<broker_forms::Field> fields, CancelFlag flag) {
  // With no presenter no window can be shown, so this is answered as a closed window.
  if (!ports.presenter) co_return fail(std::string(broker_forms::kWindowClosed));
  auto asking = broker_forms::ask_native_credentials(*ports.presenter, std::move(title), std::move(fields),
                                                     std::move(flag));
  broker_forms::NativeCredentialOutcome outcome = co_await std::move(asking);
  // Values become the credentials record, CredentialsCancelled becomes a dismissal, and any text
  // is the failure sentence.
  if (auto* values = std::get_if<json>(&outcome)) co_return credentials_record(std::move(*values));
  if (std::holds_alternative<broker_forms::CredentialsCancelled>(outcome)) co_return std::optional<json>();
  co_return fail(std::move(std::get<std::string>(outcome)));
}

// The fields the core lists for the broker. Whether the list is there is
// read leniently, so that a repeated member elsewhere in the answer does not
// matter; the list itself is read strictly.
asio::awaitable<Result<std::vector<broker_forms::Field>>> core_credential_fields(const BrokerLoginPorts& ports,
                                                                                 core::CoreEndpoint endpoint,
                                                                                 std::string broker_id) {
  // No answer gives kFieldsUnreadable; an answer that fails the lenient parse or lacks the list
  // gives kFieldsUnavailable; a list that read_field_list rejects gives kFieldsInvalid.
  auto call = ports.core->call_core_operation(std::move(endpoint), "brokers.detail",
                                              json{{"broker_id", std::move(broker_id)}}.dump(), std::nullopt, true);
  auto answered = co_await std::move(call);
  if (!answered) co_return fail(std::string(kFieldsUnreadable));
  const json lenient = json::parse(answered->body_json, nullptr, false);
  if (lenient.is_discarded() || !value_at(lenient, kFieldListPointer)) co_return fail(std::string(kFieldsUnavailable));
  auto fields = broker_forms::read_field_list(answered->body_json, kFieldListPointer);
  if (!fields) co_return fail(std::string(kFieldsInvalid));
  co_return std::move(*fields);
}

// For example, broker id "zerodha" gives "Connect zerodha".
std::string window_title(std::string_view broker_id) { return "Connect " + std::string(broker_id); }

// A browser login asks only for the developer app's key and secret, each with its third member set
// to true.
std::vector<broker_forms::Field> developer_app_fields() {
  return {{"api_key", "Developer app API key", true}, {"api_secret", "Developer app API secret", true}};
}

// ---- the final checks ----

// The same core process: what the trusted client proves and sends.
bool same_core(const core::CoreEndpoint& a, const core::CoreEndpoint& b) {
  // Every member must match: a core that restarted on the same port with a new pid, token or start
  // time counts as another core.
  return a.token == b.token && a.port == b.port && a.socket_path == b.socket_path && a.pid == b.pid &&
         a.start_time == b.start_time;
}

// With no supervisor, or no endpoint readable now, the core counts as not live, and the caller
// fails instead of handing credentials on.
bool core_still_live(const BrokerLoginPorts& ports, const core::CoreEndpoint& kept) {
  if (!ports.supervisor) return false;
  const std::optional<core::CoreEndpoint> live = core::read_core_endpoint(*ports.supervisor);
  return live && same_core(*live, kept);
}

// A Zerodha token typed in this run goes back to Kite (or into a cleanup
// record) before the step's sentence is answered; a saved session's token
// stays where it was.
asio::awaitable<std::string> discarding(bool typed_zerodha, const json& record, std::string_view sentence) {
  // Only a pair held in a typed Zerodha record is discarded; any other record answers the sentence
  // unchanged. discard_zerodha_token receives the sentence, and its answer is what the caller
  // fails with.
  const std::optional<ZerodhaToken> held = typed_zerodha ? held_zerodha_token(record) : std::nullopt;
  if (!held) co_return std::string(sentence);
  auto discard = discard_zerodha_token(held->api_key, held->access_token, std::string(sentence));
  co_return co_await std::move(discard);
}

// Before a Zerodha session entry is overwritten, the token it holds is kept
// for retirement unless the new record holds the same one: once replaced, no
// later retirement could find it.
Status keep_replaced_zerodha_token(const secrets::Entry& entry, const json& new_record) {
  // No entry yet means there is nothing to keep; any other read failure answers kSessionSaveFailed
  // and so stops the save.
  auto current = entry.get();
  if (!current) {
    if (current.error().kind() == secrets::StoreErrorKind::no_entry) return Ok{};
    return fail(std::string(kSessionSaveFailed));
  }
  auto parsed = tarn::json::parse_strict(*current);
  // An unparseable old record, one without a pair, or one holding the same pair needs no cleanup
  // record. Old (A, T1) and new (A, T2): a pending-revocation record for (A, T1) is written before
  // the new session replaces it.
  if (!parsed) return Ok{};
  const std::optional<ZerodhaToken> old_pair = held_zerodha_token(*parsed);
  if (!old_pair || old_pair == held_zerodha_token(new_record)) return Ok{};
  return save_cleanup_record(*old_pair);
}

}  // namespace

// ---- the hand-off ----

std::string broker_verification_failed_text(std::string_view code) {
  // For example, code "invalid_token" gives "Broker verification failed: invalid_token. Check the
  // account, token and API prerequisites."
  return "Broker verification failed: " + std::string(code) + ". Check the account, token and API prerequisites.";
}

// A non-object answer, a missing or non-string "error", or text that is not a short lower code all
// answer kBrokerUnavailableCode.
std::string broker_error_code(const json& answer) {
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string() && is_short_lower_code(error->get_ref<const std::string&>())) {
      return error->get<std::string>();
    }
  }
  return std::string(kBrokerUnavailableCode);
}

asio::awaitable<Result<json>> hand_off_broker_credentials(core::CoreEndpoint endpoint, json body) {
  const std::string address =
      "http://127.0.0.1:" + format_int(endpoint.port) + std::string(kCredentialHandOffPath);
  auto target = url::Url::parse(address);
  if (!target) co_return fail(std::string(kCredentialEndpointInvalid));
  // Held before the core sees them: a credential it refuses is never
  // stored, and what the core prints of it must still be hidden.
  secrets::hold_handed_secrets(body);
  auto sending = core::send_trusted_core_request(std::move(endpoint), "POST", std::move(target).value(),
                                                 std::move(body), kCredentialHandOffTimeout,
                                                 kCredentialHandOffMaxBytes);
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent).error());
  // A status outside 200 to 299 is refused without the body being read.
  if (sent->status < 200 || sent->status > 299) co_return fail(std::string(kCredentialHandOffRefused));
  auto parsed = tarn::json::parse_strict(sent->body);
  if (!parsed) co_return fail(std::string(kVerificationUnexpected));
  const json answer = std::move(parsed).value();
  if (answer.is_object()) {
    const auto ok = answer.find("ok");
    if (ok != answer.end() && *ok == true) co_return answer;
  }
  co_return fail(broker_verification_failed_text(broker_error_code(answer)));
}

// ---- the credential file ----

Result<json> read_credential_file(const std::filesystem::path& path) {
  // The path is checked before it is opened: a file that is not regular, or is larger than
  // kCredentialFileMaxBytes, is refused.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return fail(std::string(kCredentialFileUnreadable));
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > kCredentialFileMaxBytes) {
    return fail(std::string(kCredentialFileNotSmall));
  }
  // Not blocking and no controlling terminal: a pipe or device swapped in
  // after the check above must not hang the read, and is refused below.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return fail(std::string(kCredentialFileNotOpened));
  // The opened descriptor is checked again, because the path may point elsewhere after the first
  // check.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(std::string(kCredentialFileUnreadable));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(kCredentialFileNotSmall));

  // The buffer is one byte longer than the limit, so a file that grew after the size check fills
  // it. With limit N and a file now N+5 bytes long, filled reaches N+1 and kCredentialFileTooLarge
  // is answered.
  std::string bytes(kCredentialFileMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    // An interrupted read is tried again; zero bytes read means end of file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string(kCredentialFileUnreadable));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kCredentialFileMaxBytes) return fail(std::string(kCredentialFileTooLarge));
  bytes.resize(filled);

  // A leading byte order mark is removed before the strict parse.
  auto parsed = tarn::json::parse_strict(without_byte_order_mark(bytes));
  if (!parsed) return fail(std::string(kCredentialFileNotJson));
  return std::move(parsed).value();
}

// ---- the login flow ----

asio::awaitable<Result<json>> run_broker_login(BrokerLoginPorts ports, BrokerLoginRequest request) {
  // Registration comes first, so a cancel of this id or cancel_all reaches every later step; the
  // guard ends the attempt on each co_return below.
  auto registered = register_broker_attempt(request.request_id);
  if (!registered) co_return fail(std::move(registered).error());
  const BrokerAttemptGuard attempt = std::move(registered).value();
  const CancelFlag flag = attempt.flag();

  // Only a fresh browser login needs an expected account, and one of spaces alone counts as
  // missing.
  const bool browser_login = request.browser && !request.use_saved;
  if (browser_login && trim(request.expected_account.value_or(std::string())).empty()) {
    co_return fail(std::string(kExpectedAccountMissing));
  }

  auto requiring = ports.core->require_core_endpoint(ports.app);
  auto required = co_await std::move(requiring);
  if (!required) co_return fail(std::move(required).error());
  const core::CoreEndpoint endpoint = std::move(required).value();

  SessionContext& session = *ports.session;
  // The watchdog sets the flag when the account generation moves from this value; the cleanup
  // generation is read after it for this body's own later comparisons.
  const std::uint64_t account_generation = session.account_generation.load();
  spawn_broker_watchdog(ports.session, flag, account_generation);
  const std::uint64_t cleanup_generation = zerodha_cleanup_generation();

  auto finding = ports.find_broker(endpoint, request.connection_id);
  auto found = co_await std::move(finding);
  if (!found) co_return fail(std::move(found).error());
  const std::string broker_id = std::move(found).value();
  const bool zerodha = is_zerodha_broker(broker_id);
  // A pending Zerodha retirement refuses every Zerodha login before any credential is gathered.
  if (zerodha) {
    if (Status retiring = check_zerodha_retirement(); !retiring) co_return fail(std::move(retiring).error());
  }
  auto entry = open_broker_vault_entry(request.connection_id);
  if (!entry) co_return fail(std::move(entry).error());

  // The sources are tried in this order: use_saved wins over credential_file, which wins over
  // browser; otherwise the core's field list is shown.
  Gathered gathered = std::optional<json>();
  if (request.use_saved) {
    gathered = from_saved_session(*entry);
  } else if (request.credential_file) {
    auto picking = from_credential_file(ports);
    gathered = co_await std::move(picking);
  } else if (request.browser) {
    auto asking = from_window(ports, window_title(broker_id), developer_app_fields(), flag);
    gathered = co_await std::move(asking);
  } else {
    auto listing = core_credential_fields(ports, endpoint, broker_id);
    auto fields = co_await std::move(listing);
    if (!fields) co_return fail(std::move(fields).error());
    auto asking = from_window(ports, window_title(broker_id), std::move(fields).value(), flag);
    gathered = co_await std::move(asking);
  }
  // A dismissal answers {"cancelled":true,"ok":false} as a success value, not as a failure.
  if (!gathered) co_return fail(std::move(gathered).error());
  if (!gathered->has_value()) co_return cancelled_answer();
  json record = std::move(**gathered);
  // Typed, read from a file or saved: held from here on, whatever the checks
  // below or the core make of it.
  secrets::hold_handed_secrets(record);

  // The flag may have been set while a window or file pick waited, so it is read before the record
  // is used.
  if (Status running = check_broker_attempt(flag); !running) co_return fail(std::move(running).error());
  // A cleanup-only record is refused as a login, and a record whose string broker_id names another
  // broker is refused; a record without broker_id passes.
  if (record.is_object()) {
    const auto cleanup_only = record.find("cleanup_only");
    if (cleanup_only != record.end() && *cleanup_only == true) co_return fail(std::string(kSessionForCleanupOnly));
    const auto saved_broker = record.find("broker_id");
    if (saved_broker != record.end() && saved_broker->is_string() && *saved_broker != broker_id) {
      co_return fail(std::string(kCredentialsOfAnotherBroker));
    }
  }
  // A retirement that started after the generation was read ends the login here.
  if (zerodha_cleanup_generation() != cleanup_generation) co_return fail(std::string(kBrokerSetupChanged));

  json auth_attempt_id = nullptr;
  // begin_auth gives the auth_attempt_id that the delivery sends back; other logins send null.
  if (browser_login) {
    auto beginning = hand_off_broker_credentials(
        endpoint, json{{"action", "begin_auth"}, {"connection_id", request.connection_id}});
    auto begun = co_await std::move(beginning);
    if (!begun) co_return fail(std::move(begun).error());
    const auto id = begun->find("auth_attempt_id");
    if (id == begun->end() || !id->is_string()) co_return fail(std::string(kBrowserLoginNotBegun));
    auth_attempt_id = *id;
    if (!record.is_object() || !record.contains("credentials")) co_return fail(std::string(kDeveloperFieldsMissing));

    BrokerBrowserLogin login;
    login.broker_id = broker_id;
    login.expected_account = request.expected_account;
    login.flag = flag;
    login.account_generation =
        std::shared_ptr<const std::atomic<std::uint64_t>>(ports.session, &ports.session->account_generation);
    login.open = ports.open;
    // The account generation pointer shares ownership of ports.session, so the session outlives
    // the browser login that reads the counter.
    auto exchanging = broker_browser_login(std::move(login), record.at("credentials"));
    auto built = co_await std::move(exchanging);
    if (!built) {
      // The core opened a login for this connection; undo it.
      auto undo = ports.disconnect(endpoint, request.connection_id);
      (void)co_await std::move(undo);
      co_return fail(std::move(built).error());
    }
    // The built credentials replace the developer-app fields and are held again, since they carry
    // new secrets.
    record = json{{"credentials", std::move(built).value()}};
    secrets::hold_handed_secrets(record);
  }

  if (!record.is_object() || !record.contains("credentials")) co_return fail(std::string(kCredentialRecordInvalid));
  // The credential-file check applies to the record from every source.
  if (Status checked = broker_forms::check_credential_file(record.at("credentials")); !checked) {
    co_return fail(std::move(checked).error());
  }

  // The account operation lock is held until the body returns, across the final checks, the
  // hand-off and the save.
  auto locking = session.account_operation.lock();
  const auto account_lock = co_await std::move(locking);
  // Credentials from the saved session are never discarded on failure; only a typed Zerodha token
  // is.
  const bool typed_zerodha = zerodha && !request.use_saved;

  // A changed account, a started cleanup, a cancel or a different core each refuse before the core
  // sees the credentials.
  if (session.account_generation.load() != account_generation || zerodha_cleanup_generation() != cleanup_generation ||
      flag->load() || !core_still_live(ports, endpoint)) {
    auto refusing = discarding(typed_zerodha, record, kConnectionChangedBeforeHandOff);
    co_return fail(co_await std::move(refusing));
  }

  const auto expires_at = record.find("expires_at");
  // expires_at comes from the record (a saved session carries one), or null when it is absent.
  json delivery{{"auth_attempt_id", auth_attempt_id},
                {"confirm_legacy_account", request.confirm_legacy},
                {"connection_id", request.connection_id},
                {"credentials", record.at("credentials")},
                {"expires_at", expires_at == record.end() ? json(nullptr) : *expires_at}};
  auto delivering = hand_off_broker_credentials(endpoint, std::move(delivery));
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    auto refusing = discarding(typed_zerodha, record, delivered.error());
    co_return fail(co_await std::move(refusing));
  }
  // A core that restarted during the hand-off is not the one holding the connection, so nothing is
  // saved.
  if (!core_still_live(ports, endpoint)) {
    auto refusing = discarding(typed_zerodha, record, kEngineRestarted);
    co_return fail(co_await std::move(refusing));
  }

  // The saved expiry is the one in the core's answer, or null when that answer has none.
  BrokerSession saved{broker_id, record.at("credentials"), value_at(*delivered, kExpiresAtPointer).value_or(nullptr)};
  // For Zerodha the replaced token is kept first, and a failure there skips the save; either
  // failure disconnects at the core and then discards a typed token.
  Status stored = zerodha ? keep_replaced_zerodha_token(*entry, record) : Status(Ok{});
  if (stored) stored = save_broker_session(attempt, *entry, saved);
  if (!stored) {
    auto undo = ports.disconnect(endpoint, request.connection_id);
    (void)co_await std::move(undo);
    auto refusing = discarding(typed_zerodha, record, kSessionNotSavedDisconnected);
    co_return fail(co_await std::move(refusing));
  }

  // The answer carries the core's "connection" member, or null when the core sent none.
  const auto connection = delivered->find("connection");
  co_return json{{"connection", connection == delivered->end() ? json(nullptr) : *connection},
                 {"connection_id", request.connection_id},
                 {"ok", true}};
}

}  // namespace tarn::auth
