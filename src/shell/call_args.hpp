// Reading a page's call arguments: the JSON text of a call, read strictly,
// with the number texts a body hands on as the page wrote them. Kept apart
// from invocation.hpp so that the strict reader's namespace does not reach
// every file that answers a call.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"
#include "util/number_texts.hpp"
#include "util/result.hpp"

namespace tarn::shell {

// The member of a call's arguments whose numbers a body hands on as the
// page wrote them: core_request's query.
inline constexpr std::string_view kNumbersHandedOn = "/query";

// A call's arguments as the page sends them, JSON text, read strictly
// (json::parse_strict). Beside the value, `numbers` keeps the texts of the
// numbers right inside kNumbersHandedOn and of no others, so what a call
// keeps stays near the size of its message, however deep and many the
// numbers elsewhere.
Result<nlohmann::json, json::ParseError> read_call_args(std::string_view json_text, NumberTexts& numbers);

}  // namespace tarn::shell
