#include "secrets/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "secrets/libsecret_backend.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "secrets::file_store";
constexpr std::string_view kProtection = "machine";
constexpr std::uint32_t kEnvelopeVersion = 2;

std::string system_error(int error) { return std::strerror(error); }
StoreError os_error(int error) { return StoreError::no_storage_access(system_error(error)); }

// Clears a plaintext copy before its memory is released.
struct Wipe {
  std::string& text;
  ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The process-wide credentials-file lock; broken when a holder unwinds by an
// exception.
std::mutex file_mutex;
std::atomic<bool> file_lock_broken{false};

std::mutex state_mutex;
std::optional<CredentialsFileState> recorded_state;  // guarded by state_mutex

fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The file's folder, made this user's alone: no other account can plant a
// link or a file beside the store.
StoreResult<void> make_store_folder(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return Failure{StoreError::no_storage_access("the credentials file has no folder")};
  auto made = make_private_folder(folder);
  if (made) return Ok{};
  if (made.error().kind == PrivateFolderError::Kind::not_ours) {
    return Failure{StoreError::no_storage_access(folder.string() + std::string(kCredentialsFolderNotOwn))};
  }
  return Failure{os_error(made.error().error)};
}

StoreError not_own_regular_file(const fs::path& path) {
  return StoreError::no_storage_access(path.string() + std::string(kCredentialsFileNotOwnRegular));
}

// ---- Content and envelope -------------------------------------------------

StoreResult<CredentialsMap> content_from_json(const nlohmann::json& doc) {
  const auto malformed = [] {
    return Failure{StoreError::platform_failure("the credentials file does not hold a map of services to users and secrets")};
  };
  if (!doc.is_object()) return malformed();
  CredentialsMap content;
  for (const auto& [service, users] : doc.items()) {
    if (!users.is_object()) return malformed();
    auto& out = content[service];
    for (const auto& [user, secret] : users.items()) {
      if (!secret.is_string()) return malformed();
      out.emplace(user, secret.get<std::string>());
    }
  }
  return content;
}

StoreResult<nlohmann::json> parse_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Failure{StoreError::platform_failure("the credentials file is not valid JSON: " + doc.error().message())};
  return std::move(doc).value();
}

std::string content_to_json(const CredentialsMap& content) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [service, users] : content) {
    auto& out = doc[service] = nlohmann::json::object();
    for (const auto& [user, secret] : users) out[user] = secret;
  }
  return doc.dump();
}

struct Envelope {
  std::uint64_t version = 0;
  std::string protection, salt, nonce, sealed;  // the last three as Base64
};

StoreResult<Envelope> envelope_from_json(const nlohmann::json& doc) {
  const auto malformed = [](std::string_view member, std::string_view problem) {
    return Failure{StoreError::platform_failure("the credentials file's envelope is malformed: member \"" +
                                                std::string(member) + "\" " + std::string(problem))};
  };
  if (!doc.is_object()) return malformed("sealed", "is not in an object");
  Envelope out;
  const auto version = doc.find("version");
  if (version == doc.end()) return malformed("version", "is missing");
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return malformed("version", "is not an unsigned 32-bit number");
  }
  out.version = version->get<std::uint64_t>();
  for (auto [name, field] : {std::pair{"protection", &out.protection}, std::pair{"salt", &out.salt},
                             std::pair{"nonce", &out.nonce}, std::pair{"sealed", &out.sealed}}) {
    const auto member = doc.find(name);
    if (member == doc.end()) return malformed(name, "is missing");
    if (!member->is_string()) return malformed(name, "is not a string");
    *field = member->get<std::string>();
  }
  return out;
}

// Compact, members in their fixed order, no line feed.
std::string envelope_to_json(const Envelope& e) {
  nlohmann::ordered_json doc;
  doc["version"] = e.version;
  doc["protection"] = e.protection;
  doc["salt"] = e.salt;
  doc["nonce"] = e.nonce;
  doc["sealed"] = e.sealed;
  return doc.dump();
}

std::optional<std::string> open_envelope(const Envelope& e, std::string_view key_material) {
  if (e.version != kEnvelopeVersion || e.protection != kProtection) return std::nullopt;
  const auto salt = base64_decode(e.salt);
  const auto nonce = base64_decode(e.nonce);
  const auto sealed = base64_decode(e.sealed);
  if (!salt || !nonce || !sealed || nonce->size() != kFileNonceBytes || sealed->size() < kFileTagBytes) {
    return std::nullopt;
  }
  auto key = derive_file_key(key_material, *salt);
  if (!key) return std::nullopt;
  const Wipe wipe_key{*key};
  return open_aes256gcm(*key, *nonce, *sealed, kCredentialsFileLabel);
}

// ---- File I/O ---------------------------------------------------------------

StoreResult<std::string> read_all(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return Failure{os_error(error)};
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return out;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text, n);
}

// ---- The backend ------------------------------------------------------------

class FileBackend final : public CredentialBackend {
 public:
  FileBackend(fs::path path, std::string key_material) : path_(std::move(path)), key_material_(std::move(key_material)) {}
  ~FileBackend() override { OPENSSL_cleanse(key_material_.data(), key_material_.size()); }

  StoreResult<std::string> get(const EntryAddress& address) override {
    auto guard = lock_credentials_file(path_);
    if (!guard) return Failure{std::move(guard).error()};
    auto content = load_credentials_map(path_, key_material_);
    if (!content) return Failure{std::move(content).error()};
    const auto service = content->find(address.service);
    if (service == content->end()) return Failure{StoreError::no_entry()};
    const auto user = service->second.find(address.user);
    if (user == service->second.end()) return Failure{StoreError::no_entry()};
    std::string secret = user->second;
    wipe(*content);
    return secret;
  }

  StoreResult<void> set(const EntryAddress& address, std::string_view secret) override {
    if (!is_valid_utf8(secret)) return Failure{StoreError::bad_encoding()};
    auto guard = lock_credentials_file(path_);
    if (!guard) return Failure{std::move(guard).error()};
    auto content = load_credentials_map(path_, key_material_);
    if (!content) return Failure{std::move(content).error()};
    (*content)[address.service][address.user] = std::string(secret);
    auto written = write_credentials_file(path_, key_material_, *content);
    wipe(*content);
    return written;
  }

  StoreResult<void> remove(const EntryAddress& address) override {
    auto guard = lock_credentials_file(path_);
    if (!guard) return Failure{std::move(guard).error()};
    auto content = load_credentials_map(path_, key_material_);
    if (!content) return Failure{std::move(content).error()};
    const auto service = content->find(address.service);
    if (service == content->end() || !service->second.contains(address.user)) {
      wipe(*content);
      return Failure{StoreError::no_entry()};
    }
    service->second.erase(address.user);
    if (service->second.empty()) content->erase(service);
    auto written = write_credentials_file(path_, key_material_, *content);
    wipe(*content);
    return written;
  }

 private:
  static void wipe(CredentialsMap& content) {
    for (auto& [service, users] : content) {
      for (auto& [user, secret] : users) OPENSSL_cleanse(secret.data(), secret.size());
    }
  }

  fs::path path_;
  std::string key_material_;
};

}  // namespace

// ---- Key material -------------------------------------------------------------

std::vector<fs::path> default_machine_id_paths() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

KeyMaterial machine_key_material(const std::vector<fs::path>& machine_id_paths, uid_t uid) {
  std::string machine_id;
  bool found = false;
  for (const auto& path : machine_id_paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad() || !is_valid_utf8(text)) continue;
    machine_id = std::string(trim(text));
    found = true;
    break;
  }
  return KeyMaterial{machine_id + ":" + std::to_string(uid), found && !machine_id.empty()};
}

// ---- Locks ------------------------------------------------------------------------

CredentialsFileGuard::CredentialsFileGuard(std::unique_lock<std::mutex> lock, UniqueFd fd)
    : lock_(std::move(lock)), fd_(std::move(fd)), exceptions_at_entry_(std::uncaught_exceptions()) {}

CredentialsFileGuard::CredentialsFileGuard(CredentialsFileGuard&& other) noexcept = default;

CredentialsFileGuard::~CredentialsFileGuard() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_at_entry_) file_lock_broken.store(true);
  fd_.reset();  // drops the flock before the process-wide lock
}

StoreResult<CredentialsFileGuard> lock_credentials_file(const fs::path& path) {
  std::unique_lock lock(file_mutex);
  if (file_lock_broken.load()) return Failure{StoreError::no_storage_access(std::string(kCredentialsFileLockPoisoned))};
  if (auto folder = make_store_folder(path); !folder) return Failure{std::move(folder).error()};
  // Without the lock between processes two writers could remove each
  // other's temporary file or lose an update: no lock, no operation.
  const fs::path lock_path = sibling(path, ".lock");
  const auto not_taken = [&](int error) {
    return Failure{StoreError::no_storage_access(lock_path.string() + std::string(kCredentialsLockNotTaken) +
                                                 system_error(error))};
  };
  UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return not_taken(errno);
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return not_taken(errno);
  return CredentialsFileGuard(std::move(lock), std::move(fd));
}

// ---- Reading and writing ----------------------------------------------------------

StoreResult<std::optional<std::string>> unseal_envelope(std::string_view envelope, std::string_view key_material) {
  auto doc = parse_json(envelope);
  if (!doc) return Failure{std::move(doc).error()};
  auto parsed = envelope_from_json(*doc);
  if (!parsed) return Failure{std::move(parsed).error()};
  return open_envelope(*parsed, key_material);
}

StoreResult<std::variant<CredentialsRead, SealedElsewhere>> read_credentials_file(const fs::path& path,
                                                                                  std::string_view key_material) {
  using Outcome = std::variant<CredentialsRead, SealedElsewhere>;
  // Neither a link nor a pipe is opened for what it leads to: O_NONBLOCK
  // lets a pipe open at once, and the look below refuses it.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return Outcome{CredentialsRead{}};
    if (errno == ELOOP) return Failure{not_own_regular_file(path)};
    return Failure{os_error(errno)};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Failure{os_error(errno)};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Failure{not_own_regular_file(path)};
  if ((st.st_mode & 077) != 0) {
    return Failure{StoreError::no_storage_access(path.string() + " is open to other users; run chmod 600 on it")};
  }
  auto text = read_all(file.get());
  if (!text) return Failure{std::move(text).error()};
  const Wipe wipe_text{*text};
  if (!is_valid_utf8(*text)) return Failure{StoreError::no_storage_access("the credentials file is not UTF-8 text")};
  auto doc = parse_json(*text);
  if (!doc) return Failure{std::move(doc).error()};

  if (doc->is_object() && doc->contains("sealed")) {
    auto envelope = envelope_from_json(*doc);
    if (!envelope) return Failure{std::move(envelope).error()};
    auto plain = open_envelope(*envelope, key_material);
    if (!plain) return Outcome{SealedElsewhere{}};
    const Wipe wipe_plain{*plain};
    auto inner = parse_json(*plain);
    if (!inner) return Failure{std::move(inner).error()};
    auto content = content_from_json(*inner);
    if (!content) return Failure{std::move(content).error()};
    return Outcome{CredentialsRead{std::move(content).value(), false}};
  }
  auto content = content_from_json(*doc);
  if (!content) return Failure{std::move(content).error()};
  return Outcome{CredentialsRead{std::move(content).value(), true}};
}

StoreResult<CredentialsMap> load_credentials_map(const fs::path& path, std::string_view key_material) {
  auto read = read_credentials_file(path, key_material);
  if (!read) return Failure{std::move(read).error()};
  if (std::holds_alternative<SealedElsewhere>(*read)) {
    return Failure{StoreError::no_storage_access(
        path.string() + " was sealed on another machine, or this machine's ID changed; move it aside and relaunch")};
  }
  return std::move(std::get<CredentialsRead>(*read).content);
}

StoreResult<void> write_credentials_file(const fs::path& path, std::string_view key_material,
                                         const CredentialsMap& content, const RandomSource& random) {
  const auto seal_error = [](std::string detail) {
    return Failure{StoreError::no_storage_access("could not seal the credentials file: " + detail)};
  };
  auto salt = random(kFileSaltBytes);
  if (!salt) return seal_error(salt.error());
  auto nonce = random(kFileNonceBytes);
  if (!nonce) return seal_error(nonce.error());
  if (salt->size() != kFileSaltBytes || nonce->size() != kFileNonceBytes) return seal_error("short random read");

  std::string plain = content_to_json(content);
  const Wipe wipe_plain{plain};
  auto key = derive_file_key(key_material, *salt);
  if (!key) return seal_error("the file key could not be derived");
  const Wipe wipe_key{*key};
  auto sealed = seal_aes256gcm(*key, *nonce, plain, kCredentialsFileLabel);
  if (!sealed) return seal_error(sealed.error());
  const std::string envelope = envelope_to_json(
      Envelope{kEnvelopeVersion, std::string(kProtection), base64_encode(*salt), base64_encode(*nonce), base64_encode(*sealed)});

  if (auto folder = make_store_folder(path); !folder) return folder;

  // Synced with its folder: a change reported as saved survives a power cut.
  if (auto written = write_file_atomic(path, envelope, 0600); !written) {
    return Failure{StoreError::no_storage_access(written.error())};
  }
  return Ok{};
}

std::shared_ptr<CredentialBackend> make_file_backend(fs::path path, std::string key_material) {
  return std::make_shared<FileBackend>(std::move(path), std::move(key_material));
}

// ---- Start-up ---------------------------------------------------------------------

void choose_credential_backend(const fs::path& data_dir, const BackendChoiceOptions& options) {
  const fs::path path = data_dir / kCredentialsFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const auto probe = options.probe_secret_service ? options.probe_secret_service() : probe_secret_service();
    if (probe) return;  // the client's own Secret Service backend stays
  }

  const KeyMaterial key = machine_key_material(options.machine_id_paths, options.uid);
  if (!key.machine_bound) {
    log::warn(kTarget, "no readable machine id: the credentials file is not bound to this machine");
  }
  std::optional<fs::path> moved_aside;
  {
    // Without both locks nothing is read, resealed or moved; the error
    // meets every later operation instead.
    auto guard = lock_credentials_file(path);
    auto read = guard ? read_credentials_file(path, key.text)
                      : StoreResult<std::variant<CredentialsRead, SealedElsewhere>>(Failure{guard.error()});
    if (read && std::holds_alternative<CredentialsRead>(*read)) {
      auto& found = std::get<CredentialsRead>(*read);
      if (found.needs_resealing) {
        if (auto sealed = write_credentials_file(path, key.text, found.content); !sealed) {
          log::warn(kTarget, "could not seal the credentials file: " + sealed.error().text());
        }
      }
      for (auto& [service, users] : found.content) {
        for (auto& [user, secret] : users) OPENSSL_cleanse(secret.data(), secret.size());
      }
    } else if (read) {
      const fs::path target = sibling(path, ".unreadable-" + utc_stamp());
      if (::rename(path.c_str(), target.c_str()) == 0) {
        log::warn(kTarget, "the credentials file was sealed on another machine; moved to " + target.string());
        moved_aside = target;
      } else {
        log::warn(kTarget, "could not move the unreadable credentials file: " + system_error(errno));
      }
    }
    set_default_backend(make_file_backend(path, key.text));
    log::warn(kTarget, "no Secret Service: credentials are kept in " + path.string() + ", sealed with this machine's key");
    const std::lock_guard lock(state_mutex);
    recorded_state = CredentialsFileState{path, key.text, moved_aside};
  }
}

std::optional<CredentialsFileState> credentials_file_state() {
  const std::lock_guard lock(state_mutex);
  return recorded_state;
}

std::string_view credential_backend_word() {
  const std::lock_guard lock(state_mutex);
  return recorded_state ? kBackendWordFile : kBackendWordSecretService;
}

namespace testing {
void reset_credential_backend_choice() {
  {
    const std::lock_guard lock(state_mutex);
    recorded_state.reset();
  }
  file_lock_broken.store(false);
  set_default_backend(nullptr);
}
}  // namespace testing

}  // namespace tarn::secrets
