// The allow-list of story image links: one canonical form per link, the
// walk that collects them from a news answer, and the bounded list.
#include "thumbs/allow_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn::thumbs {
namespace {

using nlohmann::json;

TEST(CanonicalImageUrl, ReachesOneFormPerLink) {
  struct Row {
    std::string name;
    std::string text;
    std::optional<std::string> canonical;
  };
  const std::vector<Row> rows = {
      {"already plain", "https://img.example/a.png", "https://img.example/a.png"},
      {"spaces, http, upper case, :80 and ..", " \t http://IMG.Example:80/x/../a.png \n",
       "https://img.example/a.png"},
      {"http with the https default port", "http://h:443/x", "https://h/x"},
      {"http with another port keeps it", "http://h:8080/x", "https://h:8080/x"},
      {"another scheme is kept", "ftp://img.example/a.png", "ftp://img.example/a.png"},
      {"a data link is kept", "data:image/png;base64,AA==", "data:image/png;base64,AA=="},
      {"a relative path", "/images/a.png", std::nullopt},
      {"no scheme", "img.example/a.png", std::nullopt},
      {"an empty text", "   ", std::nullopt},
      {"a broken host", "https://exa mple.com/a.png", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(canonical_image_url(row.text), row.canonical) << row.name;
}

TEST(CollectImageUrls, WalksDepthFirstWithMembersInByteOrder) {
  // The member name is matched case by case. A string that is not a link and a number are skipped,
  // and an object under "image_url" is walked into.
  const json answer = json::parse(R"({
    "z": {"image_url": "https://z.example/1.png"},
    "items": [
      {"image_url": "http://A.example/1.png", "b": {"image_url": "https://b.example/1.png"}},
      {"image_url": {"image_url": "https://inner.example/1.png", "x": 1}},
      {"image_url": "not a link"},
      {"image_url": 7},
      {"image_url": "https://a.example/1.png"}
    ],
    "Image_url": "https://case.example/1.png",
    "a": [["nested", {"image_url": "https://deep.example/1.png"}]]
  })");
  const std::vector<std::string> expected = {
      // "Image_url" sorts first and is not the member name, "a" next, then
      // "items" (each object's "b" before its "image_url"), then "z".
      "https://deep.example/1.png",  "https://b.example/1.png",  "https://a.example/1.png",
      "https://inner.example/1.png", "https://a.example/1.png", "https://z.example/1.png",
  };
  EXPECT_EQ(collect_image_urls(answer), expected);
  EXPECT_TRUE(collect_image_urls(json("https://bare.example/1.png")).empty()) << "a text alone is no member";
}

// Builds the answer shape the walk reads, one {"image_url": link} object per story under "items".
json stories(const std::vector<std::string>& links) {
  json items = json::array();
  for (const std::string& link : links) items.push_back({{"image_url", link}});
  return json{{"items", std::move(items)}};
}

std::string nth(int i) { return "https://img.example/" + std::to_string(i) + ".png"; }

// 5000 links against a limit of 4096 keep the newest ones: the first kept is 5000 - 4096 = 904, so
// 903 is the newest dropped.
TEST(ThumbnailAllowList, KeepsTheLast4096OfOneLongAnswer) {
  std::vector<std::string> links;
  for (int i = 0; i < 5000; ++i) links.push_back(nth(i));
  ThumbnailAllowList list;
  list.remember_story_images(stories(links));
  const std::vector<std::string> kept = list.entries();
  ASSERT_EQ(kept.size(), kMaxAllowedImages);
  EXPECT_EQ(kept.front(), nth(5000 - 4096));
  EXPECT_EQ(kept.back(), nth(4999));
  EXPECT_FALSE(list.allowed(nth(903))) << "dropped";
  EXPECT_TRUE(list.allowed(nth(904))) << "the oldest kept";
}

TEST(ThumbnailAllowList, ALinkNamedAgainKeepsItsFirstPlaceAndLeavesWhenOldest) {
  ThumbnailAllowList list;
  // A link named twice in one answer is kept once, in the place it was first named.
  list.remember_story_images(stories({nth(0), nth(1), nth(0)}));
  EXPECT_EQ(list.entries(), (std::vector<std::string>{nth(0), nth(1)})) << "named twice in one answer";
  // The second link is nth(0) in another spelling: upper case, http, :80 and blanks. Once
  // canonical it is a repeat and does not move to the end.
  list.remember_story_images(stories({nth(2), " http://IMG.example:80/0.png"}));
  EXPECT_EQ(list.entries(), (std::vector<std::string>{nth(0), nth(1), nth(2)})) << "named again later";

  std::vector<std::string> fill;
  // Indexes 3 to 4095 add 4093 links, and with the three already there that makes exactly 4096.
  for (int i = 3; i < 4096; ++i) fill.push_back(nth(i));
  list.remember_story_images(stories(fill));
  EXPECT_EQ(list.entries().size(), kMaxAllowedImages) << "full, nothing dropped yet";
  EXPECT_TRUE(list.allowed(nth(0)));
  // One more link pushes out the entry named first. nth(0) goes even though it was named again
  // later.
  list.remember_story_images(stories({nth(4096)}));
  EXPECT_FALSE(list.allowed(nth(0))) << "the re-named link was still the oldest";
  EXPECT_TRUE(list.allowed(nth(1)));
  EXPECT_EQ(list.entries().back(), nth(4096));
}

TEST(ThumbnailAllowList, LooksUpTheCanonicalForm) {
  ThumbnailAllowList list;
  list.remember_story_images(stories({"  http://News.Example:80/img/../a.png  "}));
  struct Row {
    std::string name;
    std::string text;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"plain https", "https://news.example/a.png", true},
      {"the http form", "http://news.example/a.png", true},
      {"as it was named", "  http://News.Example:80/img/../a.png  ", true},
      {"another path", "https://news.example/b.png", false},
      {"another port", "https://news.example:8443/a.png", false},
      {"no canonical form", "a.png", false},
  };
  for (const Row& row : rows) EXPECT_EQ(list.allowed(row.text), row.allowed) << row.name;
}

TEST(StoryImageMemory, FeedsTheProcesssList) {
  // The list is shared by the whole process, so this link must be one no other test names.
  const std::string link = "https://memory.example/only-here.png";
  EXPECT_FALSE(thumbnail_allow_list().allowed(link));
  StoryImageMemory memory;
  memory.remember_story_images(stories({link}));
  EXPECT_TRUE(thumbnail_allow_list().allowed(link));
}

}  // namespace
}  // namespace tarn::thumbs
