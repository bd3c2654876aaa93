// The updater's state that the application state holds, and what the rest of
// the host asks of the support and release modules (update check, file
// manager reveal). Those modules implement the port; until they exist the
// program runs with a stand-in and tests with a fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::updates {

// The updater adds its further phases with the update check.
enum class UpdatePhase { idle };

struct UpdateOffer {
  std::string offer_id;
  std::string version;
};

struct UpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::uint64_t revision = 0;
  std::optional<UpdateOffer> offer;
  std::optional<std::filesystem::path> downloaded;
  bool user_initiated = false;
  bool retiring = false;
  bool installing = false;
};

class SupportServices {
 public:
  virtual ~SupportServices() = default;

  // Runs the update check as far as the current phase allows and publishes
  // every change as "update://state"; `user_initiated` marks it as asked for.
  virtual asio::awaitable<Result<UpdateState>> check_for_update(shell::App app, bool user_initiated) = 0;

  // Shows the item in its folder in the desktop's file manager.
  virtual asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path) = 0;
};

}  // namespace tarn::updates
