/*
 * Builds and checks the application's immutable Context from the asset table and the build
 * settings. Each setting is validated first, and the first check that fails becomes the whole
 * answer. create_context_or_exit runs a builder on a dedicated pthread with a chosen stack size
 * and joins it. It hands the result back through a stack-held Job, and ends the process with
 * status 101 when no context comes back. The remaining helpers fill in fixed window settings, look
 * up windows by label and compose the Content-Security-Policy header.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/build_config.hpp"
#include "util/encoding.hpp"

namespace tarn::app {
namespace {

// The RGBA pixels are embedded at compile time, and the span in Context refers to this static
// array for the life of the program.
constexpr std::uint8_t kWindowIcon[] = {
#include "app/window_icon.inc"
};
// Rejects at compile time an included pixel table whose size is not 32 × 32 pixels × 4 bytes, that
// is 4096 bytes.
static_assert(sizeof(kWindowIcon) == kWindowIconSize * kWindowIconSize * 4);

constexpr std::string_view kUpdatePath = "/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}";

// An https address with a host, ending in the updater's path template.
bool valid_update_endpoint(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || !url.ends_with(kUpdatePath)) return false;
  // The search for '/' always succeeds once the suffix check passed, because the template itself
  // starts with a slash.
  const auto authority = url.substr(scheme.size(), url.find('/', scheme.size()) - scheme.size());
  // Refusing '@' rules out a userinfo part in front of the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (char c : url) {
    // Refuses control characters, space, DEL and every non-ASCII byte anywhere in the address.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

// 152 Base64 characters of a minisign public-key file: an untrusted comment
// line naming the key, then the Base64 of "Ed", the 8-byte key id and the
// 32-byte Ed25519 key, each line ended by a line break.
bool valid_update_pubkey(std::string_view pubkey) {
  // 152 Base64 characters decode to exactly 114 bytes.
  if (pubkey.size() != 152) return false;
  const auto file = base64_decode(pubkey);
  if (!file) return false;
  const std::string_view text(*file);
  const auto first = text.find('\n');
  if (first == std::string_view::npos || !text.starts_with("untrusted comment: ")) return false;
  const auto key_line = text.substr(first + 1);
  // The key line must end with its own line break, which is cut off before decoding.
  if (key_line.size() < 2 || key_line.back() != '\n') return false;
  const auto key = base64_decode(key_line.substr(0, key_line.size() - 1));
  // 42 bytes is 2 for "Ed", 8 for the key id and 32 for the key; in Base64 that is 56 characters.
  return key && key->size() == 42 && key->starts_with("Ed");
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tarn Agent";
  w.width = 1320;
  w.height = 840;
  w.min_width = 1040;
  w.min_height = 680;
  // Only the label, page, title and sizes differ from WindowConfig's defaults.
  return w;  // every other setting keeps its declared default
}

// _Exit skips atexit handlers and stream flushing, so stderr is flushed by hand first or the line
// could be lost.
[[noreturn]] void die(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// Lives on the calling thread's stack; the worker writes into it, and the caller reads it only
// after pthread_join.
struct Job {
  const ContextBuilder* builder;
  std::optional<Context> context;
  std::string failure;  // the builder's own text, when it answered a failure
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Linux thread names hold 15 bytes plus the terminator, so longer names would make
  // pthread_setname_np fail.
  const std::string name(kContextThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  try {
    auto result = (*job->builder)();
    if (result) {
      job->context.emplace(std::move(result).value());
    } else {
      job->failure = std::move(result).error();
    }
  } catch (...) {
    // A throwing builder is a failed one; the caller reports it.
  }
  return nullptr;
}

}  // namespace

std::string Context::policy_header(std::string_view key) const {
  const auto table_hashes = assets.table().script_hashes;
  // The table's hashes come first, then the entry's own; for a key that is not a page the second
  // list is expected to be empty.
  const auto page_hashes = assets.page_script_hashes(key);
  std::vector<std::string_view> sources(table_hashes.begin(), table_hashes.end());
  sources.insert(sources.end(), page_hashes.begin(), page_hashes.end());
  return policy_with_script_sources(content_security_policy, sources);
}

const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& w : windows) {
    // The first window with a matching label wins; an unknown label gives nullptr.
    if (w.label == label) return &w;
  }
  return nullptr;
}

BuildSettings default_build_settings() {
  return BuildSettings{
      std::string(build_config::kVersion),
      std::string(build_config::kUpdateEndpoint),
      std::string(build_config::kUpdatePubkey),
      std::string(build_config::kDeepLinkScheme),
  };
}

Result<Context> build_context(const AssetTable& table, const BuildSettings& settings) {
  auto version = parse_semver(settings.version);
  // The checks run in this order, so a bad version hides any later setting's error.
  if (!version) return fail("the version " + settings.version + " is not a semantic version");
  if (!valid_update_endpoint(settings.update_endpoint)) return fail(std::string("the update endpoint does not parse"));
  if (!valid_update_pubkey(settings.update_pubkey)) return fail(std::string("the update key is not a minisign public key"));
  if (settings.deep_link_scheme.empty()) return fail(std::string("no deep-link scheme"));

  Assets assets(table);
  // The main window's url "index.html" is served from this entry, so a table without it is
  // refused.
  if (!assets.find("/index.html")) return fail(std::string("the asset table has no /index.html"));

  nlohmann::json deep_link = {{"desktop", {{"schemes", {settings.deep_link_scheme}}}}};
  nlohmann::json updater = {{"endpoints", {settings.update_endpoint}}, {"pubkey", settings.update_pubkey}};

  return Context{
      .product_name = "Tarn Agent",
      .version_text = settings.version,
      .version = std::move(*version),
      .identifier = "com.tarnagent.desktop",
      .description = "Tarn Agent desktop host",
      .windows = {main_window()},
      .content_security_policy = std::string(generated::content_security_policy()),
      .capabilities = {{"main-capability", {"main"}}, {"tray-capability", {"tray"}}},
      .permissions = Permissions::generated(),
      .assets = assets,
      .deep_link_schemes = {settings.deep_link_scheme},
      .updater = {{settings.update_endpoint}, settings.update_pubkey},
      .deep_link_settings_json = deep_link.dump(),
      .updater_settings_json = updater.dump(),
      .window_icon_rgba = kWindowIcon,
  };
}

void apply_acceptance_windows(Context& context, const std::filesystem::path& acceptance_dir) {
  for (auto& w : context.windows) {
    // Labels are assumed distinct; two windows with the same label would share one data directory,
    // for example <dir>/webview/main.
    w.incognito = true;
    w.data_directory = acceptance_dir / "webview" / w.label;
  }
}

Context create_context_or_exit(const ContextBuilder& builder) {
  return detail::create_context_or_exit(builder, kContextThreadStack);
}

Context detail::create_context_or_exit(const ContextBuilder& builder, std::size_t stack_bytes) {
  Job job{&builder, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  // The message names 8MiB even when the detail overload was given another size.
  if (!started) die("unable to create thread with 8MiB stack");
  // The join must come before any return, since job lives on this stack and the worker writes into
  // it.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::string line(kContextPanicked);
    if (!job.failure.empty()) line += ": " + job.failure;
    die(line);
  }
  return std::move(*job.context);
}

}  // namespace tarn::app
