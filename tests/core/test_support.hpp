// Helpers of the core launch tests: generated sealed runtimes holding the
// stand-in research core, its scenario and log, and a tiny HTTP client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime_trust.hpp"

namespace tarn::core::test {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool running_as_root();

// Lays out a runtime folder at `root` (created, mode 0755):
//   tarnagentd/tarnagentd               the stand-in, mode 0755
//   tarnagentd/payload/data.txt         a plain file, mode 0644
//   tarnagentd/payload/alias            -> data.txt
//   site-packages/                      only with `site_packages`
// and seals it. Answers the seal's digest.
std::string make_runtime(const fs::path& root, bool site_packages = false);

// Seals `root` again with the generator; answers the digest. `pad_to` pads
// the seal with white space to exactly that many bytes.
std::string seal_runtime(const fs::path& root, std::optional<std::size_t> pad_to = std::nullopt);

// Replaces the seal with `bytes`; answers their digest.
std::string write_seal(const fs::path& root, std::string_view bytes);
nlohmann::json read_seal(const fs::path& root);

std::string sha256_hex(std::string_view bytes);
void write_text(const fs::path& path, std::string_view text, unsigned mode = 0644);
std::string read_text(const fs::path& path);

// Trust in `digest`, with this process's own user as the owner.
RuntimeTrust trust_in(std::string digest);

// The stand-in's scenario file and its event log in the data folder.
void write_scenario(const fs::path& data_dir, const nlohmann::json& scenario);
std::vector<nlohmann::json> read_events(const fs::path& data_dir);
// Polls the log until an event of `kind` appears (up to `timeout`).
std::optional<nlohmann::json> wait_for_event(const fs::path& data_dir, std::string_view kind,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on its own connection to 127.0.0.1:port or to a Unix socket.
std::optional<HttpAnswer> http_request(std::uint16_t port, const std::optional<fs::path>& socket_path,
                                       std::string_view method, std::string_view path,
                                       std::optional<std::string_view> token, std::string_view body = "");

// True when `cond` holds within `timeout`, polling every 10 ms.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace tarn::core::test
