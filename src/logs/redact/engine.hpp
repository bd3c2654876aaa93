// The engine that finds the values of the table's rows (rows.hpp) and of
// records (records.hpp) in a text: each row's pattern is matched by RE2, so
// the values are found in time linear in the text; values found by several
// rows are merged where they overlap or only blanks stand between them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "logs/redact/text.hpp"

namespace tarn::logs::scrub {

// The values of every credential in the text, in order, none empty: the
// values every row finds, merged where they overlap or only blanks stand
// between them ("-b Cookie: x" is one value). `prose_found`, when given,
// gets the prose after weak key words, in order.
std::vector<Span> credential_values(std::string_view s, std::vector<Span>* prose_found = nullptr);

// The values that shape_rows()[row] alone finds in `s`, in order, not
// merged; for the table's own test, which asks each row for its examples.
std::vector<Span> row_values(std::size_t row, std::string_view s);

}  // namespace tarn::logs::scrub
