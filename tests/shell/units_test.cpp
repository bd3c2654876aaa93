// The parts of the shell that need no web engine: the origin check, grants,
// media types, answer-once invocations and managed state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"
#include "shell/grants.hpp"
#include "shell/invocation.hpp"
#include "shell/origin.hpp"
#include "shell/state.hpp"
#include "util/json.hpp"

namespace tarn::shell {
namespace {

// Each case pairs a URI with the path it should yield, or nullopt where it must be refused: query
// and fragment are dropped and a bare authority gives "/", while a port, user info, a longer host,
// an upper-case scheme, missing slashes or any other scheme are refused.
TEST(AppOrigin, AcceptsOnlyTheExactSchemeAndHost) {
  struct Case {
    const char* uri;
    std::optional<std::string_view> path;
  };
  const Case cases[] = {
      {"mantle://localhost/index.html", "/index.html"},
      {"mantle://localhost/", "/"},
      {"mantle://localhost", "/"},
      {"mantle://localhost?x=1", "/"},
      {"mantle://localhost#frag", "/"},
      {"mantle://localhost/a/b.js?v=2#top", "/a/b.js"},
      {"mantle://localhost:80/", std::nullopt},
      {"mantle://localhost.evil.example/", std::nullopt},
      {"mantle://localhostx/", std::nullopt},
      {"mantle://user@localhost/", std::nullopt},
      {"mantle://evil/", std::nullopt},
      {"MANTLE://localhost/", std::nullopt},
      {"mantle:/localhost/", std::nullopt},
      {"mantle:localhost/", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"https://mantle.localhost/", std::nullopt},
      {"data:text/html,mantle://localhost/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both functions are checked together: is_app_uri must be true exactly when app_uri_path
    // yields a path.
    EXPECT_EQ(app_uri_path(c.uri), c.path) << c.uri;
    EXPECT_EQ(is_app_uri(c.uri), c.path.has_value()) << c.uri;
  }
}

TEST(Grants, AllowOnlyTheNamedLabels) {
  Grants grants;
  // The calls chain; allow takes one label or a list, and allow_events({"main"}) grants both event
  // commands to "main" alone.
  grants.allow("echo", {"main", "tray"}).allow("quit_app", "main").allow_events({"main"});
  EXPECT_TRUE(grants.allows("echo", "main"));
  EXPECT_TRUE(grants.allows("echo", "tray"));
  EXPECT_TRUE(grants.allows("quit_app", "main"));
  EXPECT_FALSE(grants.allows("quit_app", "tray"));
  EXPECT_FALSE(grants.allows("unknown", "main"));
  // An empty label matches no grant.
  EXPECT_FALSE(grants.allows("echo", ""));
  EXPECT_TRUE(grants.allows(kEventEmitTo, "main"));
  EXPECT_FALSE(grants.allows(kEventListen, "tray"));
  // labels_for returns the labels in the order they were granted.
  EXPECT_EQ(grants.labels_for("echo"), (std::vector<std::string>{"main", "tray"}));
  EXPECT_TRUE(grants.labels_for("unknown").empty());
}

TEST(Grants, PermitsOnlyGrantedLabelsOnTheAppOrigin) {
  Grants grants;
  grants.allow("echo", "main");
  // The "#tray" fragment of the page does not change the label; the check uses the label argument,
  // and the page only has to be on the app origin.
  EXPECT_TRUE(grants.permits("echo", "main", "mantle://localhost/index.html#tray"));
  EXPECT_FALSE(grants.permits("echo", "tray", "mantle://localhost/index.html"));
  // Pages off the app origin (a lookalike host, a port, data or empty) are refused even for a
  // granted label.
  for (std::string_view page : {"https://mantle.localhost/", "mantle://localhost:1420/", "data:text/html,x", ""}) {
    EXPECT_FALSE(grants.permits("echo", "main", page)) << page;
  }
  EXPECT_EQ(acl_refusal("quit_app"), "Command quit_app not allowed by ACL");
}

TEST(Assets, MimeTypeDropsParameters) {
  // The type is trimmed and lower-cased and everything from ";" on is dropped, so a string with
  // nothing before ";" gives "".
  EXPECT_EQ(mime_type_of("text/javascript; charset=utf-8"), "text/javascript");
  EXPECT_EQ(mime_type_of(" Text/HTML ;charset=UTF-8"), "text/html");
  EXPECT_EQ(mime_type_of("image/png"), "image/png");
  EXPECT_EQ(mime_type_of("; charset=utf-8"), "");
  EXPECT_EQ(mime_type_of(""), "");
}

// Records each delivered envelope; count is atomic because the race test reads it after deliveries
// made on other threads.
struct RecordingSink : ReplySink {
  std::atomic<int> count{0};
  std::string last;
  void deliver(std::string envelope) override {
    last = std::move(envelope);
    ++count;
  }
};

// On a parse failure the test is marked failed and a null JSON is returned, so the comparison that
// follows fails instead of reading a missing value.
nlohmann::json parsed(const std::string& text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : nlohmann::json();
}

TEST(Invocation, EnvelopesCarryValueOrText) {
  auto sink = std::make_shared<RecordingSink>();
  Invocation call("echo", nlohmann::json{{"a", 1}}, "main", sink);
  EXPECT_EQ(call.name(), "echo");
  EXPECT_EQ(call.label(), "main");
  EXPECT_EQ(call.args(), (nlohmann::json{{"a", 1}}));
  // The text holds a quote, "</script>", U+2028 and a non-ASCII letter, all of which must come
  // back unchanged after the envelope is parsed.
  const nlohmann::json value = {{"text", "quote \" </script> \u2028 h\u00e9"}, {"n", 1.5}};
  EXPECT_TRUE(call.resolve(value));
  // A resolved call delivers {"ok": value}.
  EXPECT_EQ(parsed(sink->last), (nlohmann::json{{"ok", value}}));

  Invocation failing("fail", nlohmann::json::object(), "main", sink);
  EXPECT_TRUE(failing.reject("bad \"input\"\n"));
  // A rejected call delivers {"err": text}, with quotes and the newline kept.
  EXPECT_EQ(parsed(sink->last), (nlohmann::json{{"err", "bad \"input\"\n"}}));

  // Text that is not UTF-8 is mended rather than lost.
  EXPECT_EQ(parsed(err_envelope("a\xff" "b"))["err"], "a\xef\xbf\xbd" "b");
}

TEST(Invocation, FirstAnswerWinsAcrossThreads) {
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<int> wins{0};
  {
    Invocation call("race", nlohmann::json::object(), "main", sink);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each thread takes its own copy of the invocation; odd threads resolve and even ones
      // reject, and only the first answer across all copies may return true.
      threads.emplace_back([call, i, &wins] {
        const bool won = i % 2 ? call.resolve(i) : call.reject("no");
        if (won) ++wins;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(call.answered());
    // Once answered, any further resolve returns false.
    EXPECT_FALSE(call.resolve(99));
  }
  EXPECT_EQ(wins.load(), 1);
  // The answered invocation sends nothing more when its last copy is destroyed.
  EXPECT_EQ(sink->count.load(), 1);  // and nothing more when the last copy goes
}

TEST(Invocation, DroppedUnansweredIsRejectedOnce) {
  auto sink = std::make_shared<RecordingSink>();
  {
    Invocation call("forgotten", nlohmann::json::object(), "main", sink);
    // Two copies of one unanswered invocation are dropped here, yet only one rejection is
    // delivered.
    Invocation copy = call;
  }
  EXPECT_EQ(sink->count.load(), 1);
  EXPECT_EQ(parsed(sink->last), (nlohmann::json{{"err", "Command forgotten was not answered"}}));
}

struct Counter {
  int value = 0;
};

TEST(ManagedState, FirstManageWins) {
  ManagedState state;
  // try_get gives nullptr for a type that was never managed, where get would abort.
  EXPECT_EQ(state.try_get<Counter>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<Counter>(Counter{1})));
  // A second manage of the same type returns false and keeps the first value.
  EXPECT_FALSE(state.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(state.get<Counter>().value, 1);
  // get returns a reference, so the write is visible through try_get.
  state.get<Counter>().value = 5;
  EXPECT_EQ(state.try_get<Counter>()->value, 5);
}

TEST(ManagedStateDeathTest, MissingStateNamesTheType) {
  ManagedState state;
  // The expected message is a regular expression, so the parentheses are escaped; it names the
  // type in full, anonymous namespace included.
  EXPECT_DEATH(state.get<Counter>(), "state\\(\\) called before manage\\(\\) for tarn::shell::\\(anonymous namespace\\)::Counter");
}

}  // namespace
}  // namespace tarn::shell
