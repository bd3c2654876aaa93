// The table of credential shapes, row by row, against its own examples: the
// row finds the value of each form it hides and every road a line takes
// hides it; the prose it keeps comes through every road as written, and the
// row finds no value in it. A form that spans lines is left out of the road
// that scrubs line by line (the diagnostic report), which cannot see it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/redact.hpp"
#include "logs/redact/engine.hpp"
#include "logs/redact/rows.hpp"
#include "support/scrub_shapes.hpp"

namespace tarn::logs {
namespace {

constexpr std::string_view kHome = tarn::testing::kScrubHome;
// Every piece of 4 characters of it holds a capital and a digit, so none is
// found in the text around it by chance.
constexpr std::string_view kValue = "Qz8Wv3Nk";

using tarn::testing::scrub_roads;
using Road = tarn::testing::ScrubRoad;

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

TEST(CredentialRows, EachRowHidesItsFormsAndKeepsItsProseOnEveryRoad) {
  const std::vector<scrub::ShapeRow>& rows = scrub::shape_rows();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const scrub::ShapeRow& row = rows[r];
    EXPECT_FALSE(row.hides.empty()) << row.name << ": no form it hides";
    EXPECT_FALSE(row.keeps.empty()) << row.name << ": no prose it keeps";
    for (const std::string_view form : row.hides) {
      const std::size_t at = form.find("%v");
      ASSERT_NE(at, std::string_view::npos) << row.name << ": " << form;
      std::string text(form);
      text.replace(at, 2, kValue);
      const std::string label = std::string(row.name) + ": " + escaped(text);
      // The row itself finds the value: another rule that hides it too must
      // not hide a row that no longer does.
      bool found = false;
      for (const scrub::Span& span : scrub::row_values(r, text)) {
        found = found || (span.begin <= at && at + kValue.size() <= span.end);
      }
      EXPECT_TRUE(found) << label << ": the row does not find the value";
      const bool one_line = text.find('\n') == std::string::npos;
      for (const Road& road : scrub_roads()) {
        if (!one_line && !road.whole_text) continue;
        const std::string out = road.scrub(text);
        for (std::size_t i = 0; i + 4 <= kValue.size(); ++i) {
          const std::string_view piece = kValue.substr(i, 4);
          if (out.find(piece) == std::string::npos) continue;
          ADD_FAILURE() << label << " [" << road.name << "] shows \"" << piece << "\": " << escaped(out);
          break;
        }
      }
    }
    for (const std::string_view prose : row.keeps) {
      const std::string label = std::string(row.name) + ": " + escaped(prose);
      EXPECT_TRUE(scrub::row_values(r, prose).empty()) << label << ": the row finds a value in its own prose";
      for (const Road& road : scrub_roads()) EXPECT_EQ(escaped(road.scrub(prose)), escaped(prose)) << label << " [" << road.name << "]";
    }
  }
}

}  // namespace
}  // namespace tarn::logs
