/*
 * Reads a list of credential form fields from JSON text at a JSON pointer, and rejects the list if
 * any of its direct element objects names a member twice. A RepeatWatch is fed by nlohmann's parse
 * callback while the text is parsed once. It keeps a stack of frames that mirrors the open objects
 * and arrays, builds each container's pointer from its parent, and records the pointer of every
 * object that saw a repeated key. read_field_list then resolves the pointer, uses is_element_of so
 * that only repeats in the list's own elements count, and converts each element with read_field.
 */
#include "broker_forms/fields.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace tarn::broker_forms {

namespace {

using nlohmann::json;

// ---- noticing repeated members ----

// nlohmann keeps the last of two equal member names without a word, so the
// parse callback follows where it is in the document and keeps the pointer of
// every object that names a member twice.
class RepeatWatch {
 public:
  // Always returns true, so the callback never drops a value from the parsed document. Depth goes
  // unused because the frame stack already tracks the position.
  bool on_event(int depth, json::parse_event_t event, const json& parsed) {
    (void)depth;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        open(event == json::parse_event_t::object_start);
        break;
      case json::parse_event_t::key: {
        // Key events only arrive inside an object, whose object_start has already pushed this
        // frame. The key is kept so that a nested container can name itself after it.
        Frame& frame = frames_.back();
        frame.pending_key = parsed.get<std::string>();
        // std::set::insert reports false for a name it already holds, which marks this object as
        // repeating.
        if (!frame.keys.insert(frame.pending_key).second) frame.repeated = true;
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        close();
        break;
      case json::parse_event_t::value:
        // A value inside an array moves the parent's index on, so the next child container gets
        // the right "/N" segment.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().next_index;
        break;
    }
    return true;
  }

  // Pointers of the objects that repeat a member.
  const std::vector<std::string>& repeating_objects() const { return repeating_; }

 private:
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string pending_key;
    std::size_t next_index = 0;
    bool repeated = false;
    std::string pointer;
  };

  // The root frame keeps the empty pointer. A child of an object appends
  // tarn::json::member_pointer of the pending key, and a child of an array appends "/" plus the
  // current index. For example, the third element object of an array at pointer P becomes P +
  // "/2".
  void open(bool object) {
    Frame frame;
    frame.object = object;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      frame.pointer = parent.pointer + (parent.object ? tarn::json::member_pointer(parent.pending_key)
                                                      : "/" + std::to_string(parent.next_index));
    }
    frames_.push_back(std::move(frame));
  }

  void close() {
    if (frames_.empty()) return;
    // Only objects can repeat a member, so arrays are never recorded.
    if (frames_.back().object && frames_.back().repeated) repeating_.push_back(frames_.back().pointer);
    frames_.pop_back();
    // A closed child container counts as one element of its parent array, so the index advances
    // here as well.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().next_index;
  }

  std::vector<Frame> frames_;
  std::vector<std::string> repeating_;
};

// True when `pointer` names a direct element of the list at `list_pointer`.
bool is_element_of(std::string_view pointer, std::string_view list_pointer) {
  // With list "/f": "/f/3" is true, "/f/3/x" is false because the rest holds a '/', "/fx/0" fails
  // the separator check, and "/f" fails the size check. With the whole document as the list (""),
  // "/0" is true.
  if (pointer.size() <= list_pointer.size() + 1 || !pointer.starts_with(list_pointer)) return false;
  if (pointer[list_pointer.size()] != '/') return false;
  const std::string_view rest = pointer.substr(list_pointer.size() + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any missing or wrongly typed "key", "label" or "required" rejects the element. Other members are
// ignored.
std::optional<Field> read_field(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto key = element.find("key");
  const auto label = element.find("label");
  const auto required = element.find("required");
  if (key == element.end() || !key->is_string()) return std::nullopt;
  if (label == element.end() || !label->is_string()) return std::nullopt;
  if (required == element.end() || !required->is_boolean()) return std::nullopt;
  return Field{key->get<std::string>(), label->get<std::string>(), required->get<bool>()};
}

}  // namespace

// Exact, case-sensitive linear search over the fixed ten-entry table.
bool is_supported_credential_field(std::string_view key) {
  return std::find(kSupportedCredentialFields.begin(), kSupportedCredentialFields.end(), key) !=
         kSupportedCredentialFields.end();
}

std::optional<std::vector<Field>> read_field_list(std::string_view json_text, std::string_view pointer) {
  RepeatWatch watch;
  json::parser_callback_t callback = [&watch](int depth, json::parse_event_t event, json& parsed) {
    return watch.on_event(depth, event, parsed);
  };
  // With allow_exceptions false, bad JSON yields a discarded value instead of throwing.
  const json document = json::parse(json_text, callback, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;

  // Building a pointer from malformed syntax throws json::exception, which is reported as nullopt
  // like any other failure.
  json::json_pointer where;
  try {
    where = json::json_pointer(std::string(pointer));
  } catch (const json::exception&) {
    return std::nullopt;
  }
  const json* found = nullptr;
  try {
    found = &document.at(where);
  } catch (const json::exception&) {
    return std::nullopt;  // nothing there
  }
  const json& list = *found;
  if (!list.is_array()) return std::nullopt;

  // The pointer as nlohmann writes it back is compared textually with the recorded pointers.
  // Repeats in deeper objects or outside the list fall through is_element_of and are ignored.
  const std::string list_pointer = where.to_string();
  for (const auto& repeating : watch.repeating_objects()) {
    if (is_element_of(repeating, list_pointer)) return std::nullopt;
  }
  std::vector<Field> fields;
  fields.reserve(list.size());
  for (const auto& element : list) {
    auto field = read_field(element);
    // One bad element invalidates the whole list, and no partial result is returned.
    if (!field) return std::nullopt;
    fields.push_back(std::move(*field));
  }
  return fields;
}

}  // namespace tarn::broker_forms
