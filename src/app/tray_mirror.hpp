// The tray mirror: the interface condenses what the main window shows into a
// MirrorSnapshot and hands it over with tray_mirror_set; the host keeps the
// latest one (TrayMirror), rewrites the tray menu's informational lines from
// it (TrayMenu) and forwards it to pages labelled "tray" as "tray://mirror".
// tray_mirror_get answers the kept snapshot.
//
// Both commands are sync: they run on the thread that delivers commands and
// take only the two locks below, never together, for the swap and for the
// rebuild of the lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/command.hpp"
#include "shell/tray.hpp"
#include "util/result.hpp"

namespace tarn::app {

struct DayMove {
  std::string currency;
  double pct = 0;
  double valued = 0;
};

struct ResearchStep {
  std::string subject;
  std::uint32_t step = 0;
};

struct MarketLine {
  std::string label;
  std::optional<double> pct;
  std::optional<double> price;
  std::optional<double> prev_close;
  std::vector<double> sparkline;
};

struct MirrorSnapshot {
  std::string conn;
  bool signed_in = false;
  bool loaded = false;
  std::vector<DayMove> day_moves;
  std::optional<ResearchStep> research;
  std::vector<MarketLine> markets;
};

// Reads a snapshot from parsed JSON. Every record is an object (unknown keys
// ignored) or an array of its fields in declaration order (fields that may be
// absent may be left off its end). Messages name keys, records and JSON
// types, never values: "missing field `loaded`" (the snapshot's required
// keys are tested in the order conn, signed_in, loaded), "invalid type: a
// string, expected struct DayMove", "invalid type: null, expected an array
// for field `markets`". (Two equal keys never get here: the command channel's
// strict reader refuses them.)
Result<MirrorSnapshot> decode_mirror_snapshot(const nlohmann::json& value);

// Compact JSON in declaration order; absent and non-finite floats as null,
// sparkline always an array.
std::string mirror_snapshot_json(const MirrorSnapshot& snapshot);

// The menu lines the snapshot shows, top to bottom (at most 13).
std::vector<std::string> mirror_lines(const MirrorSnapshot& snapshot);

// The latest snapshot tray_mirror_set took (managed state); none at start.
struct TrayMirror {
  std::mutex mutex;
  std::optional<MirrorSnapshot> snapshot;
};

// The tray menu and the items that show mirror lines, in menu order (managed
// state). Only tray_mirror_set changes the list, under `mutex`.
struct TrayMenu {
  explicit TrayMenu(shell::Menu menu_) : menu(std::move(menu_)) {}
  shell::Menu menu;
  std::mutex mutex;
  std::vector<shell::MenuItem> lines;
};

// Replaces the mirror items of `tray` by disabled items "mirror-{i}" showing
// `lines`, at positions 1..n (below the status item). Old items that cannot
// be removed are dropped from the list all the same; a failed insert ends
// the rebuild with the menu's error, the lines before it staying.
Status rebuild_mirror_lines(TrayMenu& tray, const std::vector<std::string>& lines);

// The command bodies (sync).
Answer tray_mirror_set(CommandCall& call);
Answer tray_mirror_get(CommandCall& call);

}  // namespace tarn::app
