// The forms a held value is searched in (see logs/known_secrets.hpp for
// the list): each made from the value, then read through the map the value
// is searched with.
#pragma once

#include <string_view>
#include <vector>

#include "logs/held/wiping.hpp"

namespace tarn::logs::held {

// One form to search for, as read through its map.
struct Form {
  Bytes bytes;
  bool base64 = false;  // a match hides the whole base64 run it stands in
};

// Every form of `value`, each once, read through kFold when `folded` and
// through kSame when not; read through kSame, the value's other cases and
// URL-safe base64 are forms of their own. Forms that read shorter than
// kShortestHeldSecret are left out. A value longer than
// kLongestWithEveryForm is held as written, percent-encoded once, in base64
// and in hex only: its forms take time and memory in proportion to it.
std::vector<Form> forms_of(std::string_view value, bool folded);

}  // namespace tarn::logs::held
