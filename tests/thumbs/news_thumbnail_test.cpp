// news_thumbnail through the program's dispatcher, with the program's own
// allow-list port in the relay and the program's own fetcher (the system
// resolver and the public-address rule): a story image that a successful
// "news." answer of the stand-in core named passes the allow-list, and is
// then refused for its loopback address before any connection.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ops/stand_in_app.hpp"
#include "support/loopback_server.hpp"
#include "thumbs/allow_list.hpp"
#include "thumbs/fetch.hpp"

namespace tarn::app {
namespace {

using namespace relay_harness;

// The whole answer object is compared, so a refusal must carry exactly this sentence and nothing
// else.
json err(std::string_view sentence) { return json{{"err", sentence}}; }

TEST(NewsThumbnail, OnlyLinksOfASuccessfulNewsAnswerPassTheAllowList) {
  test::LoopbackServer images(
      [](const test::SeenRequest&, test::ServerConnection& c) { c.write(test::http_answer(404, "")); },
      test::make_test_certificates());
  const std::string base = images.base_url();
  const auto story = [&](std::string_view name) { return base + "/" + std::string(name) + ".png"; };
  // Each route names a different story link, so which link is let through shows which answer was
  // remembered.
  const auto naming = [&](std::string_view name) { return json{{"items", {{{"image_url", story(name)}}}}}; };
  // The failed news operation still names a link inside its body, and `/health` succeeds but is
  // not a news operation.
  StandIn core(json{{"routes",
                     {
                         {"/news/state", {{"status", 200}, {"body", naming("named")}}},
                         {"/news/gather", {{"status", 500}, {"body", {{"detail", "down"}, {"x", naming("failed")}}}}},
                         {"/health", {{"status", 200}, {"body", naming("other")}}},
                     }}});
  app_services(core.app).thumbnails = std::make_shared<thumbs::StoryImageMemory>();
  ASSERT_TRUE(core.start());

  const auto thumbnail = [&](const std::string& link) { return core.call("news_thumbnail", {{"url", link}}); };
  // With no news answer seen yet, even the link that `news.state` will later name is refused as
  // not from news.
  EXPECT_EQ(thumbnail(story("named")), err(thumbs::kNotFromNews)) << "before any news answer";

  // All three operations run before the table, so only the successful `news.state` answer may have
  // added a link.
  EXPECT_TRUE(core.call("core_request", request("news.gather", {{"body", json::object()}})).contains("err"));
  EXPECT_TRUE(core.call("core_request", request("health.get")).contains("ok"));
  EXPECT_TRUE(core.call("core_request", request("news.state")).contains("ok"));

  struct Row {
    std::string name;
    std::string link;
    std::string_view sentence;
  };
  const std::vector<Row> rows = {
      {"named by news.state: allowed, then refused for its address", story("named"), thumbs::kNotPublic},
      {"the same link written otherwise", " " + story("named") + " ", thumbs::kNotPublic},
      {"named only by a failed news operation", story("failed"), thumbs::kNotFromNews},
      {"named only by another operation", story("other"), thumbs::kNotFromNews},
      {"never named", story("unnamed"), thumbs::kNotFromNews},
  };
  for (const Row& row : rows) EXPECT_EQ(thumbnail(row.link), err(row.sentence)) << row.name;
  // The host would answer 404, but it is never connected to, because the loopback refusal comes
  // before any connection.
  EXPECT_EQ(images.connections(), 0) << "nothing reached the image host";

  const std::string refusal = "The app is preparing an update. Try again after it restarts.";
  // Once the gate refuses, even the allowed link gets the gate's sentence instead of the address
  // refusal.
  core.gate->answer = [&] { return std::optional<std::string>(refusal); };
  EXPECT_EQ(thumbnail(story("named")), err(refusal)) << "the gate comes first";
}

}  // namespace
}  // namespace tarn::app
