/*
 * Decodes the interface's mirror snapshot from JSON, turns it into tray menu lines and writes it
 * back out as ordered JSON, and runs the two mirror commands. Record wraps one JSON object or
 * array and decodes fields by index into a field-name list. The decode_* functions build on it
 * record by record and stop at the first error, adding the field name to the message.
 * tray_mirror_set decodes the snapshot, swaps a copy into TrayMirror under its lock, rebuilds the
 * menu lines under TrayMenu's lock, then emits the JSON; each state step is skipped when that
 * state is not managed. tray_mirror_get copies the kept snapshot under the lock and answers its
 * text directly.
 */
#include "app/tray_mirror.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

using nlohmann::json;

constexpr std::string_view kTrayLabel = "tray";
constexpr std::string_view kMirrorEvent = "tray://mirror";
constexpr std::string_view kMirrorNotManaged = "the tray mirror is not managed";

// Caps used by mirror_lines: how many day moves and markets are shown, and how many code points
// are kept of a currency, a research subject and a market label.
constexpr std::size_t kMaxDayMoves = 8;
constexpr std::size_t kMaxMarkets = 3;
constexpr std::size_t kCurrencyChars = 8;
constexpr std::size_t kSubjectChars = 24;
constexpr std::size_t kLabelChars = 32;

// ---- reading ---------------------------------------------------------------

// One record's fields, found by key in an object or by position in an array.
class Record {
 public:
  // `fields` in declaration order; the first `required` of them must be given.
  static Result<Record> open(const json& value, std::string_view record, std::span<const std::string_view> fields,
                             std::size_t required) {
    // Object form: only the first `required` keys are checked, in field order, so the first
    // missing one is the one named; later fields may be absent and keys outside `fields` are never
    // read.
    if (value.is_object()) {
      for (std::size_t i = 0; i < required; ++i) {
        if (!value.contains(fields[i])) return fail("missing field `" + std::string(fields[i]) + "`");
      }
      return Record(value, fields);
    }
    if (value.is_array()) {
      // Array form: the length must lie between `required` and the field count, e.g. a MarketLine
      // (1 of 5 required) with 6 elements gives "invalid length 6, expected struct MarketLine with
      // 1 to 5 elements", while DayMove (3 of 3) gives "with 3 elements".
      if (value.size() < required || value.size() > fields.size()) {
        const std::string wanted = required == fields.size()
                                       ? format_int(required)
                                       : format_int(required) + " to " + format_int(fields.size());
        return fail("invalid length " + format_int(value.size()) + ", expected " + std::string(record) + " with " +
                    wanted + " elements");
      }
      return Record(value, fields);
    }
    // Neither object nor array: the message names only the JSON kind, never the value.
    return fail("invalid type: " + std::string(json_kind(value)) + ", expected " + std::string(record));
  }

  // The field's value; null when it is absent.
  const json* get(std::size_t i) const {
    // In array form an index past the end counts as absent; in object form the name at index i is
    // looked up.
    if (value_->is_array()) return i < value_->size() ? &(*value_)[i] : nullptr;
    const auto it = value_->find(fields_[i]);
    return it == value_->end() ? nullptr : &*it;
  }

  // A decoder's message about field `i`.
  std::string about(std::size_t i, std::string_view message) const {
    return std::string(message) + " for field `" + std::string(fields_[i]) + "`";
  }

  template <class T>
  Result<T> required(std::size_t i) const {
    // Dereferences get(i) without a check, so field i must be present; the decoders call this only
    // for indices below `required` or after testing presence.
    auto decoded = ArgDecoder<T>::decode(*get(i));
    if (!decoded.ok()) return fail(about(i, decoded.error()));
    return std::move(decoded).value();
  }

  // Absent and null are none.
  Result<std::optional<double>> optional_number(std::size_t i) const {
    const json* value = get(i);
    // Decoding goes through required<double> only after the presence check, so its error text has
    // the same form as other fields.
    if (!value || value->is_null()) return std::optional<double>();
    auto decoded = required<double>(i);
    if (!decoded) return fail(std::move(decoded).error());
    return std::optional<double>(*decoded);
  }

  Result<std::uint32_t> u32(std::size_t i) const {
    constexpr std::string_view expected = ", expected an unsigned 32-bit integer";
    // Same precondition as required(): field i must be present.
    const json& value = *get(i);
    // Floats are refused even when integral, so 3.0 fails with the floating-point message rather
    // than being read as 3.
    if (value.is_number_float()) {
      return fail(about(i, "invalid value: a floating-point number" + std::string(expected)));
    }
    if (!value.is_number_integer()) {
      return fail(about(i, "invalid type: " + std::string(json_kind(value)) + std::string(expected)));
    }
    // Values stored as unsigned skip the signed read; only signed negatives get this message.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
      return fail(about(i, "invalid value: a negative number" + std::string(expected)));
    }
    const auto n = value.get<std::uint64_t>();
    // For example, 4294967296 is refused here, while 4294967295 passes.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return fail(about(i, "invalid value: a number above 4294967295" + std::string(expected)));
    }
    return static_cast<std::uint32_t>(n);
  }

  // An absent list is empty; null and other non-arrays are refused.
  template <class T, class Decode>
  Result<std::vector<T>> list(std::size_t i, Decode decode) const {
    std::vector<T> out;
    const json* value = get(i);
    // An absent list is empty, but a present null falls through to the type error below.
    if (!value) return out;
    if (!value->is_array()) return fail(about(i, "invalid type: " + std::string(json_kind(*value)) + ", expected an array"));
    out.reserve(value->size());
    for (std::size_t k = 0; k < value->size(); ++k) {
      auto element = decode((*value)[k]);
      // The element's message gets its index and then the field, e.g. "invalid type: a string,
      // expected struct DayMove at index 2 for field `day_moves`".
      if (!element) return fail(about(i, element.error() + " at index " + format_int(k)));
      out.push_back(std::move(element).value());
    }
    return out;
  }

 private:
  // Record holds a pointer to the JSON value and a span over the names, owning neither; both must
  // outlive it, which the namespace-scope field arrays below do.
  Record(const json& value, std::span<const std::string_view> fields) : value_(&value), fields_(fields) {}
  const json* value_;
  std::span<const std::string_view> fields_;
};

// The order of each array is both the array-form position and the index passed to Record's
// accessors.
constexpr std::array<std::string_view, 3> kDayMoveFields = {"currency", "pct", "valued"};
constexpr std::array<std::string_view, 2> kResearchFields = {"subject", "step"};
constexpr std::array<std::string_view, 5> kMarketFields = {"label", "pct", "price", "prev_close", "sparkline"};
constexpr std::array<std::string_view, 6> kSnapshotFields = {"conn",      "signed_in", "loaded",
                                                             "day_moves", "research",  "markets"};

Result<DayMove> decode_day_move(const json& value) {
  // All three DayMove fields are required, so the array form must have exactly 3 elements.
  auto record = Record::open(value, "struct DayMove", kDayMoveFields, 3);
  if (!record) return fail(std::move(record).error());
  DayMove out;
  auto currency = record->required<std::string>(0);
  if (!currency) return fail(std::move(currency).error());
  auto pct = record->required<double>(1);
  if (!pct) return fail(std::move(pct).error());
  auto valued = record->required<double>(2);
  if (!valued) return fail(std::move(valued).error());
  return DayMove{std::move(*currency), *pct, *valued};
}

Result<ResearchStep> decode_research(const json& value) {
  auto record = Record::open(value, "struct ResearchStep", kResearchFields, 2);
  if (!record) return fail(std::move(record).error());
  auto subject = record->required<std::string>(0);
  if (!subject) return fail(std::move(subject).error());
  auto step = record->u32(1);
  if (!step) return fail(std::move(step).error());
  return ResearchStep{std::move(*subject), *step};
}

Result<MarketLine> decode_market(const json& value) {
  // Only the label is required; the numbers and the sparkline may be absent.
  auto record = Record::open(value, "struct MarketLine", kMarketFields, 1);
  if (!record) return fail(std::move(record).error());
  MarketLine out;
  auto label = record->required<std::string>(0);
  if (!label) return fail(std::move(label).error());
  out.label = std::move(*label);
  // Member pointers map field indices 1 to 3 to pct, price and prev_close, so one loop decodes all
  // three; their order must match kMarketFields.
  std::optional<double> MarketLine::*numbers[] = {&MarketLine::pct, &MarketLine::price, &MarketLine::prev_close};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = record->optional_number(i + 1);
    if (!number) return fail(std::move(number).error());
    out.*numbers[i] = *number;
  }
  auto sparkline = record->list<double>(4, [](const json& v) { return ArgDecoder<double>::decode(v); });
  if (!sparkline) return fail(std::move(sparkline).error());
  out.sparkline = std::move(*sparkline);
  return out;
}

// ---- writing ---------------------------------------------------------------

nlohmann::ordered_json number_or_null(std::optional<double> value) {
  // NaN and the infinities have no JSON form, so they are written as null like an absent value.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// ---- lines -----------------------------------------------------------------

// Fixed decimals with an explicit sign; a negative value that rounds to zero
// keeps its minus.
std::string signed_fixed(double value, int decimals) {
  // A text without a leading minus gets a plus, so zero becomes "+0.00" and 1.5 with 2 decimals
  // becomes "+1.50".
  std::string text = format_fixed(value, decimals);
  return text.starts_with('-') ? text : "+" + text;
}

std::string day_move_line(const DayMove& move) {
  // An empty currency shows an em dash; e.g. "USD" with pct -1.5 gives "Day move · USD -1.50%".
  const std::string_view currency = first_code_points(move.currency, kCurrencyChars);
  return "Day move \u00b7 " + (currency.empty() ? std::string("\u2014") : std::string(currency)) + " " +
         signed_fixed(move.pct, 2) + "%";
}

std::string market_line(const MarketLine& market) {
  std::string line(first_code_points(market.label, kLabelChars));
  // Without a percentage the line is the label alone.
  if (!market.pct) return line;
  std::string number;
  // Each hyphen in the formatted number becomes U+2212, so -2.5 gives "−2.5%" while hyphens in the
  // label stay as they are.
  for (char c : signed_fixed(*market.pct, 1) + "%") {
    if (c == '-') {
      number += "\u2212";  // the minus sign, in the number only
    } else {
      number += c;
    }
  }
  return line + " " + number;
}

}  // namespace

Result<MirrorSnapshot> decode_mirror_snapshot(const nlohmann::json& value) {
  // conn, signed_in and loaded are required, so the array form takes 3 to 6 elements.
  auto record = Record::open(value, "struct MirrorSnapshot", kSnapshotFields, 3);
  if (!record) return fail(std::move(record).error());
  MirrorSnapshot out;
  auto conn = record->required<std::string>(0);
  if (!conn) return fail(std::move(conn).error());
  out.conn = std::move(*conn);
  auto signed_in = record->required<bool>(1);
  if (!signed_in.ok()) return fail(std::move(signed_in).error());
  out.signed_in = *signed_in;
  auto loaded = record->required<bool>(2);
  if (!loaded.ok()) return fail(std::move(loaded).error());
  out.loaded = *loaded;
  auto day_moves = record->list<DayMove>(3, decode_day_move);
  if (!day_moves) return fail(std::move(day_moves).error());
  out.day_moves = std::move(*day_moves);
  // Absent and null research both mean none; decode_research does not name the field, so " for
  // field `research`" is added here.
  if (const json* research = record->get(4); research && !research->is_null()) {
    auto step = decode_research(*research);
    if (!step) return fail(record->about(4, step.error()));
    out.research = std::move(*step);
  }
  auto markets = record->list<MarketLine>(5, decode_market);
  if (!markets) return fail(std::move(markets).error());
  out.markets = std::move(*markets);
  return out;
}

std::string mirror_snapshot_json(const MirrorSnapshot& snapshot) {
  // ordered_json keeps insertion order, so the keys come out in declaration order instead of
  // sorted.
  nlohmann::ordered_json out;
  out["conn"] = snapshot.conn;
  out["signed_in"] = snapshot.signed_in;
  out["loaded"] = snapshot.loaded;
  out["day_moves"] = nlohmann::ordered_json::array();
  for (const DayMove& move : snapshot.day_moves) {
    nlohmann::ordered_json entry;
    entry["currency"] = move.currency;
    entry["pct"] = number_or_null(move.pct);
    entry["valued"] = number_or_null(move.valued);
    out["day_moves"].push_back(std::move(entry));
  }
  // The research key is always written, as null when there is none.
  out["research"] = nullptr;
  if (snapshot.research) {
    out["research"]["subject"] = snapshot.research->subject;
    out["research"]["step"] = snapshot.research->step;
  }
  out["markets"] = nlohmann::ordered_json::array();
  for (const MarketLine& market : snapshot.markets) {
    nlohmann::ordered_json entry;
    entry["label"] = market.label;
    entry["pct"] = number_or_null(market.pct);
    entry["price"] = number_or_null(market.price);
    entry["prev_close"] = number_or_null(market.prev_close);
    entry["sparkline"] = nlohmann::ordered_json::array();
    for (double point : market.sparkline) entry["sparkline"].push_back(number_or_null(point));
    out["markets"].push_back(std::move(entry));
  }
  // Compact output (indent -1); invalid UTF-8 in strings is replaced instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> mirror_lines(const MirrorSnapshot& snapshot) {
  std::vector<std::string> lines;
  // Before loading there is at most one status line: "connected" gives none, "connecting" and
  // "exhausted" their own text, any other value "core offline".
  if (!snapshot.loaded) {
    if (snapshot.conn == "connecting") {
      lines.emplace_back("connecting\u2026");
    } else if (snapshot.conn == "exhausted") {
      lines.emplace_back("core needs a restart");
    } else if (snapshot.conn != "connected") {
      lines.emplace_back("core offline");
    }
    return lines;
  }
  // At most 8 day moves, 1 research line, 3 markets and the footer, which is where the limit of 13
  // lines comes from.
  for (std::size_t i = 0; i < snapshot.day_moves.size() && i < kMaxDayMoves; ++i) {
    lines.push_back(day_move_line(snapshot.day_moves[i]));
  }
  if (snapshot.research) {
    // E.g. subject "rates", step 3 gives "Researching rates — step 3 of 10"; the "of 10" is fixed
    // text.
    lines.push_back("Researching " + std::string(first_code_points(snapshot.research->subject, kSubjectChars)) +
                    " \u2014 step " + format_int(snapshot.research->step) + " of 10");
  }
  for (std::size_t i = 0; i < snapshot.markets.size() && i < kMaxMarkets; ++i) {
    lines.push_back(market_line(snapshot.markets[i]));
  }
  lines.emplace_back("Research only");
  return lines;
}

Status rebuild_mirror_lines(TrayMenu& tray, const std::vector<std::string>& lines) {
  // The whole removal and insertion runs under one lock, so two rebuilds cannot interleave their
  // items.
  std::lock_guard lock(tray.mutex);
  // std::exchange empties the list before removing; remove results are discarded, so an item that
  // fails to go is forgotten all the same.
  for (const shell::MenuItem& old : std::exchange(tray.lines, {})) (void)tray.menu.remove(old);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto item = shell::MenuItem::create("mirror-" + format_int(i), lines[i], false);
    // Position i + 1 keeps the status item at 0; a failed insert returns at once, and the items
    // already inserted stay listed.
    if (auto inserted = tray.menu.insert(item, i + 1); !inserted) return inserted;
    tray.lines.push_back(item);
  }
  return Ok{};
}

Answer tray_mirror_set(CommandCall& call) {
  auto raw = call.arg<nlohmann::json>("snapshot");
  if (!raw) return fail(std::move(raw).error());
  // The decode message is wrapped with the argument name and the command.
  auto snapshot = decode_mirror_snapshot(*raw);
  if (!snapshot) return fail(invalid_args("snapshot", call.command(), snapshot.error()));

  if (const auto mirror = call.app().try_state<TrayMirror>()) {
    // The copy is made before locking and is declared before the guard, so the lock covers only
    // the swap and the old snapshot is destroyed after the unlock.
    std::optional<MirrorSnapshot> copy = *snapshot;
    std::lock_guard lock(mirror->mutex);
    mirror->snapshot.swap(copy);
  }
  // A rebuild failure fails the command after the snapshot is already stored, and no event is
  // sent.
  if (const auto tray = call.app().try_state<TrayMenu>()) {
    if (auto rebuilt = rebuild_mirror_lines(*tray, mirror_lines(*snapshot)); !rebuilt) return fail(rebuilt.error());
  }
  call.app().emit_json_to(kTrayLabel, kMirrorEvent, mirror_snapshot_json(*snapshot));
  return nlohmann::json(nullptr);
}

Answer tray_mirror_get(CommandCall& call) {
  const auto mirror = call.app().try_state<TrayMirror>();
  if (!mirror) return fail(std::string(kMirrorNotManaged));
  std::optional<MirrorSnapshot> kept;
  {
    std::lock_guard lock(mirror->mutex);
    kept = mirror->snapshot;
  }
  // Before any tray_mirror_set the answer is null.
  if (!kept) return nlohmann::json(nullptr);
  // The record keeps its declared member order, which a JSON value would
  // sort: the body answers the text itself, and the dispatcher's later
  // answer of the same call is ignored.
  call.invocation().resolve_json_text(mirror_snapshot_json(*kept));
  return nlohmann::json(nullptr);
}

}  // namespace tarn::app
