/*
 * Implements the provider slot rules over a vault store. The ".env" fallback comes from a capped
 * prefix of the file, scanned line by line, and the last LLM_PROVIDER assignment wins. Each write
 * stages onto the caller's store and then re-reads the index through read_through on that same
 * store, so it sees what was staged just before. apply_llm_changes runs in a fixed order:
 * adoption, switch checks, staging of every entry, then the codex removal or the slot fill, then
 * the base-URL removal. Any failing step returns at once, and writes staged before it stay on the
 * overlay for the caller to abandon.
 */
#include "secrets/provider_slots.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "secrets/naming.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

// ---- the ".env" file ----

constexpr std::string_view kEnvFileName = ".env";
// With this prefix the line "export LLM_PROVIDER=x" counts the same as "LLM_PROVIDER=x", and white
// space after the prefix is trimmed away.
constexpr std::string_view kExportPrefix = "export ";

// The first `limit` bytes of the file, or none when it cannot be opened or read.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// One matching pair of `quote` around the value is removed.
bool strip_quotes(std::string_view& value, char quote) {
  if (value.size() < 2 || value.front() != quote || value.back() != quote) return false;
  value = value.substr(1, value.size() - 2);
  return true;
}

// The value of an LLM_PROVIDER assignment on this line: none when the line
// assigns something else (or nothing), "" when it assigns the empty text.
std::optional<std::string_view> provider_assignment(std::string_view line) {
  line = trim(line);
  // Only whole-line comments are skipped. A trailing "# note" stays in the value, so
  // "LLM_PROVIDER=openai # x" later fails the id check.
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with(kExportPrefix)) line = trim_start(line.substr(kExportPrefix.size()));
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // The name is trimmed before the exact, case-sensitive comparison, and the split uses the first
  // '=': "LLM_PROVIDER = b" matches, "llm_provider=b" does not.
  if (trim(line.substr(0, equals)) != kProviderName) return std::nullopt;
  std::string_view value = trim(line.substr(equals + 1));
  // Double quotes are tried first and only one layer is removed: `'"x"'` yields `"x"`. The
  // unquoted text is not trimmed again; resolve_active_provider trims it later.
  if (!strip_quotes(value, '"')) strip_quotes(value, '\'');
  return value;
}

// ---- the index ----

std::string join_ids(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return joined;
}

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string llm_key(std::string_view name) { return vault_key(CredentialScope::llm, name); }

}  // namespace

std::string not_a_provider_id(std::string_view id) { return "'" + std::string(id) + "' is not a provider id."; }

// The lambda captures the store by reference, so the getter must not outlive the store.
VaultGetter read_through(CredentialStore& store) {
  return [&store](std::string_view key) { return store.get(key); };
}

// The size check comes before front(), so the empty text is never dereferenced. "open_ai" and "4o"
// pass; "_x", "OpenAI" and " a" fail.
bool is_valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_or_digit(c) || c == '_'; });
}

// substr(0, npos) takes the rest of the text, so a last line without a newline is still examined.
std::optional<std::string> read_env_llm_provider(const std::filesystem::path& data_dir) {
  const auto text = read_prefix(data_dir / kEnvFileName, kEnvFileLimit);
  // The UTF-8 check covers the whole prefix, so one bad byte anywhere discards every assignment.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::string> answer;
  std::string_view rest = *text;
  while (true) {
    const std::size_t end = rest.find('\n');
    if (const auto value = provider_assignment(rest.substr(0, end))) {
      // An empty assignment resets the answer, so "LLM_PROVIDER=a\nLLM_PROVIDER=" gives none.
      // Other values are kept unvalidated here.
      answer = value->empty() ? std::nullopt : std::optional<std::string>(*value);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return answer;
}

// An invalid stored value such as "Open AI" falls through to the environment provider rather than
// failing. A read error returns before the environment is consulted.
Result<std::optional<std::string>> resolve_active_provider(const VaultGetter& get,
                                                           const std::optional<std::string>& env_provider) {
  auto stored = get(llm_key(kProviderName));
  if (!stored) return fail(std::move(stored).error());
  if (stored->has_value()) {
    const std::string_view id = trim(**stored);
    if (is_valid_provider_id(id)) return std::optional<std::string>(id);
  }
  if (env_provider) {
    const std::string_view id = trim(*env_provider);
    if (is_valid_provider_id(id)) return std::optional<std::string>(id);
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> read_provider_key(const VaultGetter& get, std::string_view provider) {
  if (!is_valid_provider_id(provider)) return std::optional<std::string>();
  auto stored = get(provider_key(provider));
  if (!stored) return fail(std::move(stored).error());
  // An empty slot counts as absent, so adoption will fill it.
  if (!stored->has_value() || (*stored)->empty()) return std::optional<std::string>();
  return std::move(stored).value();
}

// For example, "openai,,anthropic,openai, x" gives ["openai","anthropic"]: the empty piece and "
// x" are invalid and the repeat is skipped. A present but empty index yields [].
Result<std::vector<std::string>> read_provider_index(const VaultGetter& get) {
  auto stored = get(kProviderIndexKey);
  if (!stored) return fail(std::move(stored).error());
  std::vector<std::string> ids;
  if (!stored->has_value()) return ids;
  std::string_view rest = **stored;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (is_valid_provider_id(piece) && !lists(ids, piece)) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

Status write_provider_index(CredentialStore& staged, const std::vector<std::string>& ids) {
  // The index is deleted rather than stored as "".
  if (ids.empty()) return staged.remove(kProviderIndexKey);
  return staged.set(kProviderIndexKey, join_ids(ids));
}

Status store_provider_key(CredentialStore& staged, std::string_view provider, std::string_view key) {
  if (!is_valid_provider_id(provider)) return fail(not_a_provider_id(provider));
  const std::string_view trimmed = trim(key);
  if (trimmed.empty()) return fail(std::string(kEmptyKey));
  // The slot gets the trimmed key. The index is read afterwards through the staged store, so
  // earlier staged index changes in the same transaction are seen.
  if (auto stored = staged.set(provider_key(provider), trimmed); !stored) return stored;
  auto ids = read_provider_index(read_through(staged));
  if (!ids) return fail(std::move(ids).error());
  // A listed provider keeps the stored text exactly as it is.
  if (lists(*ids, provider)) return Ok{};
  ids->emplace_back(provider);
  return write_provider_index(staged, *ids);
}

// Each invalid or repeated piece is already dropped by read_provider_index, so the rewrite
// normalises the stored text even when the provider was not listed.
Status delete_provider_slot(CredentialStore& staged, std::string_view provider) {
  if (!is_valid_provider_id(provider)) return fail(not_a_provider_id(provider));
  if (auto removed = staged.remove(provider_key(provider)); !removed) return removed;
  auto ids = read_provider_index(read_through(staged));
  if (!ids) return fail(std::move(ids).error());
  std::erase(*ids, std::string(provider));
  return write_provider_index(staged, *ids);
}

// For example: LLM_PROVIDER=openai and LLM_API_KEY="sk" are stored, but openai has no slot. The
// key is then copied to openai's slot and openai is appended to the index.
Status adopt_legacy_provider_key(CredentialStore& staged, const std::optional<std::string>& env_provider) {
  const VaultGetter get = read_through(staged);
  auto active = resolve_active_provider(get, env_provider);
  if (!active) return fail(std::move(active).error());
  if (!active->has_value() || **active == kCodexProvider) return Ok{};
  auto slot = read_provider_key(get, **active);
  if (!slot) return fail(std::move(slot).error());
  if (slot->has_value()) return Ok{};
  auto legacy = get(llm_key(kApiKeyName));
  if (!legacy) return fail(std::move(legacy).error());
  if (!legacy->has_value() || (*legacy)->empty()) return Ok{};
  return store_provider_key(staged, **active, **legacy);
}

Result<std::vector<std::string>> apply_llm_changes(CredentialStore& staged, const LlmChangeSet& changes,
                                                   const std::optional<std::string>& env_provider) {
  // Adoption runs before anything is staged, so the old provider's key reaches its slot before a
  // new LLM_API_KEY overwrites "llm/LLM_API_KEY".
  if (auto adopted = adopt_legacy_provider_key(staged, env_provider); !adopted) return fail(adopted.error());
  const VaultGetter get = read_through(staged);

  std::optional<std::string> new_provider;
  if (const auto it = changes.find(kProviderName); it != changes.end()) new_provider = it->second;
  const bool brings_key = changes.contains(kApiKeyName);

  // Resolved before the entries are staged, so this is the provider before the change.
  auto current = resolve_active_provider(get, env_provider);
  if (!current) return fail(std::move(current).error());
  bool is_switch = false;
  if (new_provider) {
    // Tested untrimmed, so " openai" fails with kUnknownProvider.
    if (!is_valid_provider_id(*new_provider)) return fail(std::string(kUnknownProvider));
    // With openai current, a change naming "anthropic" without a key fails; naming "openai" again
    // is no switch and needs no key.
    is_switch = !current->has_value() || **current != *new_provider;
    if (is_switch && *new_provider != kCodexProvider && !brings_key) return fail(std::string(kSwitchNeedsKey));
  }

  for (const auto& [name, value] : changes) {
    // Values are staged as sent, so "llm/LLM_API_KEY" keeps its untrimmed text while the slot gets
    // the trimmed copy.
    if (auto set = staged.set(llm_key(name), value); !set) return fail(set.error());
  }

  std::vector<std::string> dropped;
  // The key staged above is removed again, even when the change brought one.
  if (new_provider == kCodexProvider) {
    if (auto removed = staged.remove(llm_key(kApiKeyName)); !removed) return fail(removed.error());
    dropped.emplace_back(kApiKeyName);
  } else if (brings_key) {
    // LLM_PROVIDER is staged already, so without a new one this resolves to
    // the stored or environment provider.
    auto target = new_provider ? Result<std::optional<std::string>>(new_provider)
                               : resolve_active_provider(get, env_provider);
    if (!target) return fail(std::move(target).error());
    // With no provider anywhere, the key lives only in "llm/LLM_API_KEY". A key of only white
    // space fails the whole change with kEmptyKey.
    if (target->has_value() && **target != kCodexProvider) {
      if (auto slot = store_provider_key(staged, **target, changes.find(kApiKeyName)->second); !slot) {
        return fail(slot.error());
      }
    }
  }
  // A real switch without its own base URL drops the old one. Switching openai to codex answers
  // ["LLM_API_KEY","LLM_BASE_URL"]; a switch to anthropic with a key answers ["LLM_BASE_URL"].
  if (new_provider && is_switch && !changes.contains(kBaseUrlName)) {
    if (auto removed = staged.remove(llm_key(kBaseUrlName)); !removed) return fail(removed.error());
    dropped.emplace_back(kBaseUrlName);
  }
  return dropped;
}

}  // namespace tarn::secrets
