// The text each number of a JSON document was written with, by JSON pointer
// ("/query/range"), for the numbers a value holds as a double: written with a
// fraction or an exponent, or an integer beyond 64 bits. Written back from
// the value, such a number may take other digits (2^64 comes back as
// 1.8446744073709552e+19); a caller that hands a number on as it was written
// looks it up here. json::parse_strict collects those of one place in a
// document (util/json.hpp).
//
// A header of its own, without the json namespace, so that the headers that
// carry these texts leave `json` to mean nlohmann's value in their includers.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tarn {

using NumberTexts = std::map<std::string, std::string, std::less<>>;

}  // namespace tarn
