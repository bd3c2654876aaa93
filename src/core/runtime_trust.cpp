#include "core/runtime_trust.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/build_config.hpp"
#include "core/seal_manifest.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarnagent_mantle_lib::core";
constexpr std::string_view kSealName = "runtime-seal.json";
constexpr std::size_t kMaxSealBytes = 8u << 20;  // 8,388,608
constexpr std::size_t kHashChunk = 64u << 10;
constexpr std::string_view kInventoryChanged = "Bundled runtime resource inventory changed.";

Failure<LaunchError> refuse(std::string_view text) {
  return Failure<LaunchError>{LaunchError{std::string(text), true}};
}

std::string errno_text(int error) { return std::system_category().message(error); }

// `inner` lies inside (or is) `outer`, compared name by name.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator names nothing
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool update(const void* data, std::size_t size) { return ctx_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1; }
  std::optional<std::string> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md.data(), &len) != 1) return std::nullopt;
    return hex_encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// ---- the list of runtimes that passed in this process ----

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Keyed by the root as passed and the canonical program, as the product
// expects; the device and inode of both pin the entry to the very folder and
// program that were checked, so a runtime folder swapped in later (through a
// writable ancestor) is checked again instead of being trusted.
struct VerifiedRuntime {
  std::string root;
  std::string program;
  FileId root_id;
  FileId program_id;
  std::string digest;  // lower case
  uid_t owner_uid;
};

std::mutex g_hook_mutex;
std::function<void()> g_after_containment;
std::function<void(const std::filesystem::path&)> g_before_entry_open;

void after_containment() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_after_containment;
  }
  if (hook) hook();
}

void before_entry_open(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_before_entry_open;
  }
  if (hook) hook(path);
}

std::mutex g_verified_mutex;
std::vector<VerifiedRuntime> g_verified;

bool is_verified(const VerifiedRuntime& wanted) {
  std::lock_guard lock(g_verified_mutex);
  return std::any_of(g_verified.begin(), g_verified.end(), [&](const VerifiedRuntime& v) {
    return v.root == wanted.root && v.program == wanted.program && v.root_id == wanted.root_id &&
           v.program_id == wanted.program_id && v.digest == wanted.digest && v.owner_uid == wanted.owner_uid;
  });
}

void add_verified(VerifiedRuntime entry) {
  std::lock_guard lock(g_verified_mutex);
  g_verified.push_back(std::move(entry));
}

// ---- the seal ----

// Reads the seal without following a link; at most kMaxSealBytes.
Result<std::string, LaunchError> read_seal(const fs::path& canonical_root, const std::string& expected_lower) {
  const fs::path seal_path = canonical_root / kSealName;
  struct stat st {};
  if (::lstat(seal_path.c_str(), &st) != 0) return refuse("Bundled runtime seal is missing.");
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxSealBytes) {
    return refuse("Invalid bundled runtime seal.");
  }
  UniqueFd fd(::open(seal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return refuse("Bundled runtime seal is unreadable.");
  std::string bytes(kMaxSealBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("Bundled runtime seal is unreadable.");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // It grew between the look and the read.
  if (got > kMaxSealBytes) return refuse("Invalid bundled runtime seal.");
  bytes.resize(got);

  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const auto digest = sha.hex();
  if (!digest || *digest != expected_lower) return refuse("Bundled runtime manifest was changed.");
  return bytes;
}

// ---- the inventory ----

using Inventory = std::map<std::string, fs::path>;

// Walks the open folder `dir` (relative path `prefix`, "" for the root)
// without following links. Names are bytes on Linux and "/" is the only
// separator, so a name is never rewritten.
Result<void, std::string> walk_runtime_inventory(const fs::path& canonical_root, int dir, const std::string& prefix,
                                                 Inventory& inventory) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return fail("Cannot enumerate runtime resources.");
  DirPtr listing(::fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return fail("Cannot enumerate runtime resources.");
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return fail("Cannot enumerate runtime resources.");
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    if (!is_valid_utf8(relative)) return fail("Invalid runtime resource path.");
    if (relative == kSealName) continue;

    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("Cannot identify a runtime resource.");
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_DIR) {
      UniqueFd child(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail("Cannot enumerate runtime resources.");
      if (auto walked = walk_runtime_inventory(canonical_root, child.get(), relative, inventory); !walked)
        return walked;
    } else if (type == DT_REG || type == DT_LNK) {
      inventory[relative] = canonical_root / relative;
    } else {
      return fail("Unsupported runtime resource type.");
    }
  }
  return Ok{};
}

std::optional<std::string> read_link_text(const fs::path& path) {
  std::string text(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

Result<void, LaunchError> check_entry(const fs::path& canonical_root, const fs::path& full, const SealEntry& entry) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return refuse("Runtime resource disappeared.");
  if (entry.kind == EntryKind::file) {
    if (!S_ISREG(st.st_mode)) return refuse("Bundled runtime file was changed.");
    auto digest = sealed_file_digest(full);
    if (!digest) return refuse(digest.error());
    if (*digest != entry.value) return refuse("Bundled runtime file was changed.");
    return Ok{};
  }
  constexpr std::string_view escapes = "Runtime symlink escapes or differs from the sealed payload.";
  const auto text = read_link_text(full);
  if (!text) return refuse("Runtime symlink was changed.");
  if (!is_valid_utf8(*text) || *text != entry.value || text->starts_with('/')) return refuse(escapes);
  std::error_code ec;
  const fs::path resolved = fs::canonical(full, ec);
  if (ec) return refuse("Broken runtime symlink.");
  if (!is_within(resolved, canonical_root)) return refuse(escapes);
  return Ok{};
}

// ---- ownership ----

// One ownership walk: the trust it checks against, and, when the trusted
// owner is this user (a runtime the user unpacked or built), the rule that
// also answers who else may change the data folder. Where the trusted owner
// is another account (root's shipped runtime), the bare mode bits decide,
// as they always have: that walk gets no weaker for anything this user's
// account databases say.
struct OwnershipWalk {
  const RuntimeTrust& trust;
  bool owner_is_me = trust.owner_uid == ::geteuid();
  WriterRule rule{};  // one wait for group answers for the whole walk
};

// The screen gets the ownership text; the process log says which folder or
// file is at fault and why.
Failure<LaunchError> refuse_ownership(const OwnershipWalk& walk, const std::string& reason) {
  log::error(kLogTarget, "runtime ownership refused: " + reason);
  return refuse(ownership_refusal(walk.trust.support_host));
}

Failure<LaunchError> cannot_inspect(const fs::path& path, int error) {
  log::error(kLogTarget, "runtime ownership could not be inspected: " + path.string() + ": " + errno_text(error));
  return refuse("Cannot inspect runtime ownership.");
}

// Why an entry of the runtime (the root folder, a folder, a file or a link
// below it, status `st`) fails, or none: it must be the trusted owner's; a
// link is not followed and passes; anything else may be written by no one
// else. `open_entry` opens it for reading when its access list must be read.
template <class Open>
Result<std::optional<std::string>, LaunchError> entry_refusal(const OwnershipWalk& walk, const struct stat& st,
                                                              const fs::path& path, Open&& open_entry) {
  if (st.st_uid != walk.trust.owner_uid) return std::optional<std::string>(path.string() + " is not owned by the runtime's owner");
  if (S_ISLNK(st.st_mode)) return std::optional<std::string>();
  if (!walk.owner_is_me) {
    if ((st.st_mode & S_IWOTH) != 0) return std::optional<std::string>(path.string() + " is writable by others");
    if ((st.st_mode & S_IWGRP) != 0) return std::optional<std::string>(path.string() + " is writable by its group");
    return std::optional<std::string>();
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::optional<std::string>();
  // The one rule, through the entry itself (its access list).
  before_entry_open(path);
  UniqueFd fd = open_entry();
  if (!fd) return cannot_inspect(path, errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return cannot_inspect(path, errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return std::optional<std::string>(path.string() + " changed while it was checked");
  }
  // A sticky folder of the runtime is still one others could add files to.
  if (auto why = walk.rule.judge(fd.get(), opened, path, WriterRule::Sticky::means_nothing)) {
    return std::optional<std::string>(std::move(why->reason));
  }
  return std::optional<std::string>();
}

constexpr int kOpenToRead = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Checks the open folder's entries, depth first. `dir` itself has passed.
Result<void, LaunchError> check_folder_ownership(int dir, const fs::path& dir_path, const OwnershipWalk& walk) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return cannot_inspect(dir_path, errno);
  DirPtr listing(::fdopendir(listing_fd));
  if (!listing) {
    const int error = errno;
    ::close(listing_fd);
    return cannot_inspect(dir_path, error);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return cannot_inspect(dir_path, errno);
      return Ok{};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir_path / name;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return cannot_inspect(path, errno);
    auto why = entry_refusal(walk, st, path, [&] { return UniqueFd(::openat(dir, entry->d_name, kOpenToRead)); });
    if (!why) return Failure<LaunchError>{std::move(why).error()};
    if (*why) return refuse_ownership(walk, **why);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return cannot_inspect(path, errno);
      if (auto checked = check_folder_ownership(child.get(), path, walk); !checked) return checked;
    }
  }
}

// A folder above the runtime passes when only the superuser or the trusted
// owner can change its entries. A root-owned folder with the sticky bit (like
// /tmp) passes too: others may add names there but not move ours.
bool folder_above_passes(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
  return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & 022) == 0;
}

// Why a folder above the runtime fails, or none.
Result<std::optional<std::string>, LaunchError> folder_above_refusal(const OwnershipWalk& walk, const fs::path& folder) {
  if (!walk.owner_is_me) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return cannot_inspect(folder, errno);
    if (folder_above_passes(st, walk.trust.owner_uid)) return std::optional<std::string>();
    if (!S_ISDIR(st.st_mode)) return std::optional<std::string>(folder.string() + " is not a folder");
    if (st.st_uid != 0 && st.st_uid != walk.trust.owner_uid) {
      return std::optional<std::string>(folder.string() + " belongs to another user");
    }
    return std::optional<std::string>(folder.string() + ((st.st_mode & S_IWOTH) != 0 ? " is writable by others"
                                                                                     : " is writable by its group"));
  }
  // The trusted owner is this user: the rule of the data folder's walk,
  // which reads the folder's access list and asks who its group is.
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return cannot_inspect(folder, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_inspect(folder, errno);
  if (auto why = walk.rule.judge(fd.get(), st, folder, WriterRule::Sticky::protects_names)) {
    return std::optional<std::string>(std::move(why->reason));
  }
  return std::optional<std::string>();
}

// Every folder from the runtime's parent up to "/". Another account that can
// write one of them can move the checked runtime away and put its own in
// place between the check and the launch.
Result<void, LaunchError> check_folders_above(const fs::path& canonical_root, const OwnershipWalk& walk) {
  fs::path folder = canonical_root;
  do {
    folder = folder.parent_path();
    auto why = folder_above_refusal(walk, folder);
    if (!why) return Failure<LaunchError>{std::move(why).error()};
    if (*why) return refuse_ownership(walk, **why);
  } while (folder != folder.parent_path());
  return Ok{};
}

Result<void, LaunchError> check_runtime_ownership(const fs::path& path, const OwnershipWalk& walk) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return cannot_inspect(path, errno);
  auto why = entry_refusal(walk, st, path, [&] { return UniqueFd(::open(path.c_str(), kOpenToRead)); });
  if (!why) return Failure<LaunchError>{std::move(why).error()};
  if (*why) return refuse_ownership(walk, **why);
  if (!S_ISDIR(st.st_mode)) return Ok{};
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return cannot_inspect(path, errno);
  return check_folder_ownership(dir.get(), path, walk);
}

// ---- the full check (steps 4 to 8) ----

Result<void, LaunchError> verify_runtime(const fs::path& canonical_root, const RuntimeTrust& trust,
                                         const std::string& expected_lower) {
  auto bytes = read_seal(canonical_root, expected_lower);
  if (!bytes) return Failure<LaunchError>{std::move(bytes).error()};
  const auto seal = parse_seal(*bytes);
  if (!seal) return refuse("Invalid bundled runtime manifest.");
  if (seal->version != 1 || seal->files.empty()) return refuse("Unsupported runtime manifest.");

  Inventory inventory;
  {
    UniqueFd root_dir(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_dir) return refuse("Cannot enumerate runtime resources.");
    if (auto walked = walk_runtime_inventory(canonical_root, root_dir.get(), "", inventory); !walked) {
      return refuse(walked.error());
    }
  }
  const bool same_paths = inventory.size() == seal->files.size() &&
                          std::equal(inventory.begin(), inventory.end(), seal->files.begin(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_paths) return refuse(kInventoryChanged);

  for (const auto& [key, entry] : seal->files) {
    if (!is_safe_key(key)) return refuse("Runtime manifest contains an unsafe path.");
    if (auto checked = check_entry(canonical_root, inventory.at(key), entry); !checked) return checked;
  }

  std::error_code ec;
  if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); ec || exe.empty())
    return refuse("Cannot identify the app executable.");
  // The walk covers the folder that is really used: a root passed as a link
  // would otherwise pass as a link without its content being looked at.
  if (!is_read_only_mount(canonical_root)) {
    const OwnershipWalk walk{trust};
    if (auto above = check_folders_above(canonical_root, walk); !above) return above;
    if (auto owned = check_runtime_ownership(canonical_root, walk); !owned) return owned;
  }
  return Ok{};
}

}  // namespace

std::string ownership_refusal(std::string_view support_host) {
  std::string text =
      "This copy of Tarn Agent runs from files your user account can change, so it will not start its research "
      "engine. That happens when the AppImage runs unpacked because FUSE is missing. Install the .deb package, or "
      "install FUSE (the fuse3 package) and run the AppImage again, or install the unpacked app as root: ";
  text += support_host;
  text += "/support has the steps under \u201cHow do I run the Linux app without FUSE?\u201d";
  return text;
}

RuntimeTrust build_runtime_trust() {
  return RuntimeTrust{std::string(build_config::kRuntimeSealSha256), static_cast<uid_t>(build_config::kRuntimeOwnerUid),
                      std::string(build_config::kSupportHost)};
}

bool is_read_only_mount(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  return (vfs.f_flag & ST_RDONLY) != 0;
}

Result<std::string> sealed_file_digest(const fs::path& path) {
  constexpr std::string_view unreadable = "Cannot read a sealed runtime file.";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(std::string(unreadable));
  Sha256 sha;
  std::string chunk(kHashChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(unreadable));
    if (n == 0) break;
    if (!sha.update(chunk.data(), static_cast<std::size_t>(n))) return fail(std::string(unreadable));
  }
  auto digest = sha.hex();
  if (!digest) return fail(std::string(unreadable));
  return std::move(*digest);
}

namespace testing {
void set_after_containment_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_containment = std::move(hook);
}
void set_before_entry_open_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_entry_open = std::move(hook);
}
}  // namespace testing

Result<RuntimeCommand, LaunchError> resolve_research_runtime(const fs::path& root, std::string_view launch_id,
                                                             const RuntimeTrust& trust) {
  // 1. Presence.
  const fs::path folder = root / "tarnagentd";
  const fs::path program = folder / "tarnagentd";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return refuse(kRuntimeMissing);
  if (::stat(program.c_str(), &st) != 0) {
    return refuse("A compatible Python runtime was not found. Reinstall Tarn Agent.");
  }

  // 2. Containment, on every call. The reason goes to the log only.
  std::string reason;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  fs::path canonical_program;
  std::optional<FileId> root_id;
  std::optional<FileId> program_id;
  if (ec) {
    reason = "install directory unreadable: " + ec.message();
  } else if (canonical_program = fs::canonical(program, ec); ec) {
    reason = "runtime unreadable: " + ec.message();
  } else if (!is_within(canonical_program, canonical_root)) {
    reason = "runtime resolves outside the install directory: " + canonical_program.string();
  } else if (::stat(canonical_program.c_str(), &st) != 0) {
    reason = "runtime unreadable: " + errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "runtime is not a regular file";
  } else {
    program_id = FileId{st.st_dev, st.st_ino};
    root_id = file_id(canonical_root);
    if (!root_id) reason = "install directory unreadable: " + errno_text(errno);
  }
  if (!reason.empty()) {
    log::error(kLogTarget, "sidecar containment refused: " + reason);
    return refuse(kIntegrityRefused);
  }

  after_containment();

  const std::string expected_lower = ascii_lower(trust.expected_seal_sha256);
  VerifiedRuntime pair{root.native(),  canonical_program.native(), *root_id, *program_id, expected_lower,
                       trust.owner_uid};

  // 3. A pair that passed already answers at once.
  if (!is_verified(pair)) {
    // 4. The build's digest.
    if (!is_hex_digest(trust.expected_seal_sha256)) {
      return refuse("This build has no valid embedded runtime seal. Reinstall Tarn Agent.");
    }
    // 5. The seal, read from the root canonicalized again. It must be the
    //    very folder that holds the program answered below, before the
    //    check and after it; a folder swapped in between was never checked
    //    together with that program.
    const fs::path root_now = fs::canonical(root, ec);
    if (ec) return refuse("Bundled runtime is missing.");
    const auto still_the_checked_runtime = [&] {
      return file_id(root_now) == root_id && is_within(canonical_program, root_now) &&
             file_id(canonical_program) == program_id;
    };
    if (!still_the_checked_runtime()) return refuse(kInventoryChanged);
    // 6 to 8.
    if (auto verified = verify_runtime(root_now, trust, expected_lower); !verified) {
      return Failure<LaunchError>{std::move(verified).error()};
    }
    if (!still_the_checked_runtime()) return refuse(kInventoryChanged);
    add_verified(std::move(pair));
  }

  // 9.
  return RuntimeCommand{canonical_program, {"--launch-id", std::string(launch_id)}};
}

}  // namespace tarn::core
