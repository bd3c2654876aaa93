// Cleanup markers: small files in the data directory whose existence says
// that an account (or broker) cleanup was started and has not finished. Only
// existence and type matter when one is read; a symbolic link is never
// followed, so a link planted at a marker's name neither counts as a marker
// nor gets written through. The texts never carry the system's reason.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace tarn::auth {

// What every marker holds: 27 bytes, mode 0600.
inline constexpr std::string_view kCleanupMarkerContent = "account-cleanup-pending-v1\n";

inline constexpr std::string_view kMarkerNotRegular = "Account cleanup marker is not a regular file.";
inline constexpr std::string_view kMarkerUnreadable = "Account cleanup marker is unreadable.";
inline constexpr std::string_view kMarkerSaveFailed = "Cannot save account cleanup intent.";
inline constexpr std::string_view kMarkerRemoveFailed = "Cannot remove account cleanup marker; retry sign out.";

enum class MarkerPresence { absent, present };

// Looks at the path itself (lstat): nothing there is absent, any regular file
// is present, anything else (a folder, a link, a device) is kMarkerNotRegular;
// another failure of the look-up is kMarkerUnreadable.
Result<MarkerPresence> check_cleanup_marker(const std::filesystem::path& path);

// An existing marker is left as it is. Otherwise the missing folders are made,
// the file is created exclusively, written, synced, and its folder synced. A
// failed check answers its text; any later failure kMarkerSaveFailed (a file
// created before the failure stays and counts as present).
Status write_cleanup_marker(const std::filesystem::path& path);

// A marker that is not there counts as removed; other failures answer
// kMarkerRemoveFailed. The folder is not synced.
Status remove_cleanup_marker(const std::filesystem::path& path);

namespace testing {
// Called by write_cleanup_marker after its check, before anything is made.
// Empty removes it. Only test targets call this.
void set_marker_write_seam(std::function<void(const std::filesystem::path&)> seam);
}  // namespace testing

}  // namespace tarn::auth
