// Values the host holds are hidden by their value on every road, in each form
// programs print them in. The printed forms below are what Python's json,
// repr and urllib.parse, and a browser's encoders, wrote for the value; they
// are not derived from the scrubber's own encoders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logs/known_secrets.hpp"
#include "support/held_values.hpp"
#include "logs/redact.hpp"
#include "support/scrub_shapes.hpp"
#include "util/encoding.hpp"

namespace tarn::logs {
namespace {

constexpr std::string_view kHome = "/home/u";

class HeldSecrets : public ::testing::Test {
 protected:
  HeldSecrets() { testing::forget_held_secrets(); }
  ~HeldSecrets() override { testing::forget_held_secrets(); }
};

struct Road {
  const char* name;
  std::function<std::string(std::string_view)> scrub;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"redact_secrets", [](std::string_view t) { return redact_secrets(t, kHome); }},
      {"redact_log_text", [](std::string_view t) { return redact_log_text(t, kHome); }},
      {"event log", [](std::string_view t) { return redact_secrets(redact_log_lines(t, kHome), kHome); }},
      {"report", [](std::string_view t) { return tarn::testing::report_scrub(t, kHome); }},
  };
  return all;
}

// Every 4 characters in a row of `text` that hold a letter or a digit.
std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    const std::string_view piece = text.substr(i, 4);
    for (const char c : piece) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        out.emplace_back(piece);
        break;
      }
    }
  }
  return out;
}

// A value with a character of every class an encoder treats apart.
constexpr std::string_view kValue = "Kq7/Lm+2 X=p'Wd\"Zr\\Nt\xc3\xa9~*!";

const struct {
  const char* name;
  std::string_view printed;
} kForms[] = {
    {"as printed", kValue},
    {"percent-encoded, nothing kept", "Kq7%2FLm%2B2%20X%3Dp%27Wd%22Zr%5CNt%C3%A9~%2A%21"},
    {"percent-encoded, small hex digits", "Kq7%2fLm%2b2%20X%3dp%27Wd%22Zr%5cNt%c3%a9~%2a%21"},
    {"percent-encoded, '/' kept", "Kq7/Lm%2B2%20X%3Dp%27Wd%22Zr%5CNt%C3%A9~%2A%21"},
    {"form-encoded", "Kq7%2FLm%2B2+X%3Dp%27Wd%22Zr%5CNt%C3%A9~%2A%21"},
    {"encodeURIComponent", "Kq7%2FLm%2B2%20X%3Dp'Wd%22Zr%5CNt%C3%A9~*!"},
    {"encodeURI", "Kq7/Lm+2%20X=p'Wd%22Zr%5CNt%C3%A9~*!"},
    {"URLSearchParams", "Kq7%2FLm%2B2+X%3Dp%27Wd%22Zr%5CNt%C3%A9%7E*%21"},
    {"JSON", "Kq7/Lm+2 X=p'Wd\\\"Zr\\\\Nt\xc3\xa9~*!"},
    {"JSON, ASCII only", "Kq7/Lm+2 X=p'Wd\\\"Zr\\\\Nt\\u00e9~*!"},
    {"Python repr", "Kq7/Lm+2 X=p\\'Wd\"Zr\\\\Nt\xc3\xa9~*!"},
    {"Python bytes repr", "Kq7/Lm+2 X=p\\'Wd\"Zr\\\\Nt\\xc3\\xa9~*!"},
    {"JSON inside JSON", "\\\"Kq7/Lm+2 X=p'Wd\\\\\\\"Zr\\\\\\\\Nt\\\\u00e9~*!\\\""},
    {"repr of JSON", "\"Kq7/Lm+2 X=p\\'Wd\\\\\"Zr\\\\\\\\Nt\\\\u00e9~*!\""},
};

// Where a printed value stands: alone in prose, glued to punctuation, as a
// JSON member, in a link's query, at the line's ends.
const struct {
  const char* name;
  std::string_view before, after;
} kContexts[] = {
    {"prose", "the upstream answered ", " and gave up"},
    {"glued", "retry(", "),"},
    {"JSON member", "{\"note\": \"", "\", \"n\": 3}"},
    {"link query", "GET https://h.example/cb?state=", "&n=3 502"},
    {"the whole line", "", ""},
};

TEST_F(HeldSecrets, EveryFormOfAHeldValueIsHiddenOnEveryRoad) {
  hold_secret(kValue);
  std::size_t checked = 0;
  for (const auto& form : kForms) {
    for (const auto& context : kContexts) {
      const std::string text = std::string(context.before) + std::string(form.printed) + std::string(context.after);
      for (const Road& road : roads()) {
        const std::string out = road.scrub(text);
        std::vector<std::string> pieces = pieces_of(kValue);
        for (std::string& piece : pieces_of(form.printed)) pieces.push_back(std::move(piece));
        for (const std::string& piece : pieces) {
          if (out.find(piece) == std::string::npos) continue;
          ADD_FAILURE() << form.name << " in " << context.name << " on " << road.name << " shows \"" << piece
                        << "\": " << out;
          break;
        }
        ++checked;
      }
    }
  }
  std::printf("held value: %zu printed forms x contexts x roads\n", checked);
}

TEST_F(HeldSecrets, AValueNeverHeldOrTooShortChangesNothing) {
  const std::vector<std::string> texts = {
      "the upstream answered Pz4Qr8Vw5Ty1 and gave up",
      "token=Pz4Qr8Vw5Ty1 user=ada",
      "GET https://h.example/cb?state=Pz4Qr8Vw5Ty1&n=3 502",
      "the code Kq7Lm2X ran twice",
  };
  std::vector<std::vector<std::string>> before;
  for (const std::string& text : texts) {
    std::vector<std::string> outs;
    for (const Road& road : roads()) outs.push_back(road.scrub(text));
    before.push_back(outs);
  }
  hold_secret("Kq7Lm2X");  // one byte short of a held value
  hold_secret("Hn3Jk9Bv6Cx2");
  for (std::size_t t = 0; t < texts.size(); ++t) {
    for (std::size_t r = 0; r < roads().size(); ++r) {
      EXPECT_EQ(roads()[r].scrub(texts[t]), before[t][r]) << texts[t] << " on " << roads()[r].name;
    }
  }
  std::string out;
  EXPECT_FALSE(hide_held_secrets("the code Kq7Lm2X ran twice", "[redacted]", out));
  EXPECT_TRUE(out.empty());
}

TEST_F(HeldSecrets, ValuesThatOverlapTouchOrNestBecomeOneMarker) {
  hold_secret("AbCd1234EfGh");
  hold_secret("EfGh5678IjKl");
  hold_secret("Zz9Yy8Xx7Ww6Vv5");
  hold_secret("Yy8Xx7Ww");
  const struct {
    std::string_view text, expected;
  } rows[] = {
      {"x AbCd1234EfGh5678IjKl y", "x [redacted] y"},              // overlapping
      {"x AbCd1234EfGhAbCd1234EfGh y", "x [redacted] y"},          // touching
      {"x Zz9Yy8Xx7Ww6Vv5 y", "x [redacted] y"},                   // one inside another
      {"x Yy8Xx7Ww y AbCd1234EfGh.", "x [redacted] y [redacted]."},  // apart
      {"AbCd1234EfG", "AbCd1234EfG"},                              // one byte short of it
  };
  for (const auto& row : rows) {
    std::string out;
    const bool hidden = hide_held_secrets(row.text, "[redacted]", out);
    EXPECT_EQ(hidden ? out : std::string(row.text), row.expected) << row.text;
    EXPECT_EQ(redact_secrets(row.text, kHome), row.expected) << row.text;
  }
}

// A held value that is only part of a word a rule hides whole (a link, an
// address) leaves that word to the rule: a held link's prefix no longer turns
// the rest of the link into text to judge. The text the rules wrote is
// searched for held values again, so one that a rule left is hidden.
TEST_F(HeldSecrets, AHeldValueInsideAWordLeavesTheWordToItsRule) {
  hold_secret("http://127.0.0.1:5000");
  hold_secret("Hn3Jk9Bv6Cx2");
  const struct {
    std::string_view text, secrets_out, log_text_out;
  } rows[] = {
      {"redirect to http://127.0.0.1:5000/callback?code=abc", "redirect to [url]", "redirect to \u00ABurl\u00BB"},
      {"redirect to http://127.0.0.1:5000 now", "redirect to [redacted] now", "redirect to \u00ABredacted\u00BB now"},
      {"see https://h.example/u/Hn3Jk9Bv6Cx2/x", "see [url]", "see \u00ABurl\u00BB"},
      {"mail Hn3Jk9Bv6Cx2@example.org now", "mail [email] now", "mail \u00ABredacted\u00BB@example.org now"},
      {"(Hn3Jk9Bv6Cx2)", "([redacted])", "(\u00ABredacted\u00BB)"},
      // The address rule would hide the word whole; the value rule takes
      // the address out of it first, and leaves the held value to the search
      // after it.
      {"{\"password\":\"a@b.c\"}Hn3Jk9Bv6Cx2", "{\"password\":\"[redacted]\"}[redacted]",
       "{\"password\":\"\u00ABredacted\u00BB\"}\u00ABredacted\u00BB"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(redact_secrets(row.text, kHome), row.secrets_out) << row.text;
    EXPECT_EQ(redact_log_text(row.text, kHome), row.log_text_out) << row.text;
  }
}

TEST_F(HeldSecrets, ForgottenValuesAreNoLongerHidden) {
  hold_secret("Hn3Jk9Bv6Cx2");
  EXPECT_EQ(redact_secrets("saw Hn3Jk9Bv6Cx2", kHome), "saw [redacted]");
  EXPECT_GT(testing::held_form_count(), 0u);
  testing::forget_held_secrets();
  EXPECT_EQ(redact_secrets("saw Hn3Jk9Bv6Cx2", kHome), "saw Hn3Jk9Bv6Cx2");
  EXPECT_EQ(testing::held_form_count(), 0u);
}

// Lines scrubbed on several threads while values arrive: each value is hidden
// from the moment its hold returned.
TEST_F(HeldSecrets, ValuesHeldWhileOtherThreadsScrubAreHiddenFromThen) {
  constexpr int kValues = 40;
  const auto value_of = [](int i) { return "Rt5Gh8Nm" + std::to_string(1000 + i) + "Qw"; };
  std::atomic<int> held{0};
  std::atomic<bool> leaked{false};
  std::vector<std::thread> scrubbers;
  for (int t = 0; t < 4; ++t) {
    scrubbers.emplace_back([&] {
      while (held.load() < kValues) {
        const int known = held.load();
        for (int i = 0; i < known; ++i) {
          const std::string out = redact_secrets("call " + value_of(i) + " failed", kHome);
          if (out.find("Nm1") != std::string::npos) leaked = true;
        }
      }
    });
  }
  for (int i = 0; i < kValues; ++i) {
    hold_secret(value_of(i));
    held.store(i + 1);
  }
  for (auto& thread : scrubbers) thread.join();
  EXPECT_FALSE(leaked.load());
}

// What hide_held_secrets leaves of `text`, or the text itself where it hides
// nothing.
std::string hidden(std::string_view text) {
  std::string out;
  return hide_held_secrets(text, "[redacted]", out) ? out : std::string(text);
}

// As curl and Python's quote(s, safe="") write a query's value.
std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// A value sent by a mail library's AUTH LOGIN or PLAIN with its debug output
// on, in a basic credential after users of each length (so at each of the
// three places in a group of three base64 bytes), URL-safe and in hex: each
// base64 run that holds it is hidden whole, its padding too.
TEST_F(HeldSecrets, ABase64FormOfAHeldValueIsHiddenWithItsRun) {
  hold_secret("Hu7Tr2Wq!x");
  hold_secret("Hu7Tr2?>?>~~Wq");
  const struct {
    const char* name;
    std::string_view text, expected;
  } rows[] = {
      {"AUTH LOGIN debug line", "send: 'SHU3VHIyV3EheA==\r\n'", "send: '[redacted]\r\n'"},
      {"unpadded", "pw=SHU3VHIyV3EheA next", "pw=[redacted] next"},
      {"auth=Basic, user of 1", "auth=Basic YTpIdTdUcjJXcSF4 ok", "auth=Basic [redacted] ok"},
      {"auth=Basic, user of 2", "auth=Basic YWI6SHU3VHIyV3EheA== ok", "auth=Basic [redacted] ok"},
      {"auth=Basic, user of 3", "auth=Basic YWRhOkh1N1RyMldxIXg= ok", "auth=Basic [redacted] ok"},
      {"AUTH PLAIN", "send: 'AUTH PLAIN AGFkYQBIdTdUcjJXcSF4\r\n'", "send: 'AUTH PLAIN [redacted]\r\n'"},
      {"URL-safe", "token=SHU3VHIyPz4_Pn5-V3E&x=1", "token=[redacted]&x=1"},
      {"standard, same value", "token=SHU3VHIyPz4/Pn5+V3E=&x=1", "token=[redacted]&x=1"},
      {"hex", "key 4875375472323f3e3f3e7e7e5771.", "key [redacted]."},
      {"hex in capitals", "key 4875375472323F3E3F3E7E7E5771.", "key [redacted]."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hidden(row.text), row.expected) << row.name;
    const std::string scrubbed = redact_secrets(row.text, kHome);
    EXPECT_EQ(scrubbed.find("V3E"), std::string::npos) << row.name << " on redact_secrets: " << scrubbed;
    EXPECT_EQ(scrubbed.find("cSF4"), std::string::npos) << row.name << " on redact_secrets: " << scrubbed;
    EXPECT_EQ(scrubbed.find("3f3e"), std::string::npos) << row.name << " on redact_secrets: " << scrubbed;
  }
}

// A value written in capitals, folded over lines, cut short after 16 bytes
// of it, or in single quotes around a "'" of its own, as a shell prints it.
TEST_F(HeldSecrets, AHeldValueReshapedIsHidden) {
  hold_secret("Pz4Qr8Vw5Ty1Mn6Bc3Xa");
  hold_secret("Hu7'Tr2Wq9");
  const struct {
    const char* name;
    std::string_view text, expected;
  } rows[] = {
      {"in capitals", "saw PZ4QR8VW5TY1MN6BC3XA here", "saw [redacted] here"},
      {"folded at a line break", "saw Pz4Qr8Vw5T\ny1Mn6Bc3Xa here", "saw [redacted] here"},
      {"folded with an indent", "saw Pz4Qr8Vw5T\r\n    y1Mn6Bc3Xa here", "saw [redacted] here"},
      {"cut short with ...", "saw Pz4Qr8Vw5Ty1Mn6Bc3... here", "saw [redacted] here"},
      {"cut short with …", "saw Pz4Qr8Vw5Ty1Mn6Bc\xe2\x80\xa6 here", "saw [redacted] here"},
      {"cut short after 16 bytes", "saw Pz4Qr8Vw5Ty1Mn6B... here", "saw [redacted] here"},
      {"cut short after 15 bytes stays", "saw Pz4Qr8Vw5Ty1Mn6... here", "saw Pz4Qr8Vw5Ty1Mn6... here"},
      {"shell, quote in double quotes", "echo 'Hu7'\"'\"'Tr2Wq9' |", "echo '[redacted]' |"},
      {"shell, quote escaped", "echo 'Hu7'\\''Tr2Wq9' |", "echo '[redacted]' |"},
  };
  for (const auto& row : rows) EXPECT_EQ(hidden(row.text), row.expected) << row.name;
}

// A value longer than is held whole is held by its pieces: any 16 bytes of
// it in a row are hidden wherever they stand.
TEST_F(HeldSecrets, AnyRunOfAVeryLongValueIsHidden) {
  const std::string value = tarn::testing::mixed_value(kLongestWholeValue + 40'000, 5);
  hold_secret(value);
  std::size_t checked = 0;
  for (std::size_t at = 0; at + 16 <= value.size(); at += 1'009) {
    const std::string run = value.substr(at, 16);
    const std::string out = hidden("before " + run + " after");
    EXPECT_EQ(out.find(run), std::string::npos) << "the run at " << at << " shows: " << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << "the run at " << at << ": " << out;
    ++checked;
  }
  const std::string whole = hidden("x " + value + " y");
  EXPECT_LT(whole.size(), 40u) << "the whole value: " << whole.substr(0, 200);
  std::printf("runs of a long value: %zu\n", checked);
}

// A long value held by its runs hides a stretch of text only where 16 bytes
// of it stand in a row: held, a certificate chain shares "certificate",
// "verify" and "-----" with the TLS errors a user must read, and those lines
// keep every word on every road, while 16 bytes of the chain stay hidden
// wherever they stand, as do 16 bytes of a value's padding-like stretch.
TEST_F(HeldSecrets, AVeryLongValueHidesSixteenBytesOfItNotTheWordsItShares) {
  const std::string chain = tarn::testing::certificate_chain(70 * 1024);
  ASSERT_GT(chain.size(), kLongestWholeValue);
  const std::string_view lines[] = {
      "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: unable to get local issuer certificate",
      "ssl.SSLCertVerificationError: [SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed (_ssl.c:1006)",
      "self-signed certificate in certificate chain",
      "certificate has expired; verify the system clock",
      "the chain holds 3 certificates ----- BEGIN at line 1",
      "read 0 of 1024 bytes: ======== AAAAAAAAAAAAAAAAAAAA ========",
      // Indented or padded: the blanks beside a word are no part of a value.
      "      certificate verify failed",
      "name            certificate",
      "\t\t  certificate   \n",
  };
  std::vector<std::vector<std::string>> unheld;
  for (const std::string_view line : lines) {
    std::vector<std::string> outs;
    for (const Road& road : roads()) outs.push_back(road.scrub(line));
    unheld.push_back(std::move(outs));
  }
  hold_secret(chain);
  for (std::size_t l = 0; l < std::size(lines); ++l) {
    for (std::size_t r = 0; r < roads().size(); ++r) {
      EXPECT_EQ(roads()[r].scrub(lines[l]), unheld[l][r]) << lines[l] << " on " << roads()[r].name;
    }
  }
  // 16 bytes of a base64 line, of a line with its break, and of a header.
  std::size_t checked = 0;
  for (std::size_t at = 40; at + 16 <= chain.size(); at += 997) {
    const std::string run = chain.substr(at, 16);
    for (const Road& road : roads()) {
      // A road that scrubs line by line sees the run's lines apart.
      if (run.find('\n') != std::string::npos && road.name != std::string_view("redact_secrets")) continue;
      const std::string out = road.scrub("peer sent " + run + " and closed");
      EXPECT_EQ(out.find(run), std::string::npos) << "the run at " << at << " on " << road.name << ": " << out;
      EXPECT_EQ(out.find(run.substr(0, 10)), std::string::npos) << "the run at " << at << " on " << road.name;
    }
    ++checked;
  }
  for (const Road& road : roads()) {
    const std::string out = road.scrub("got -----BEGIN CERTIFICATE----- first");
    EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos) << road.name << ": " << out;
  }
  std::printf("runs of a held certificate chain: %zu\n", checked);
}

// A value between 64 KiB and a mebibyte is held in every form, each by its
// runs: a piece of it printed percent-encoded, JSON-escaped or by Python's
// repr is hidden.
TEST_F(HeldSecrets, APieceOfALongValueIsHiddenInEachForm) {
  constexpr std::string_view kPiece = "Kq7 Lm'2\"Xp\\Wd\nZr/Nt+Hu%Tr\nBv6~Cx!Jk9Qzw";
  static_assert(kPiece.size() == 40);
  const std::string value =
      tarn::testing::mixed_value(35 * 1024, 12) + std::string(kPiece) + tarn::testing::mixed_value(35 * 1024, 13);
  ASSERT_GT(value.size(), kLongestWholeValue);
  ASSERT_LE(value.size(), kLongestWithEveryForm);
  hold_secret(value);
  const struct {
    const char* name;
    std::string printed;
  } rows[] = {
      {"percent-encoded", percent_encoded(kPiece)},
      {"JSON", "Kq7 Lm'2\\\"Xp\\\\Wd\\nZr/Nt+Hu%Tr\\nBv6~Cx!Jk9Qzw"},
      {"Python repr", "Kq7 Lm\\'2\"Xp\\\\Wd\\nZr/Nt+Hu%Tr\\nBv6~Cx!Jk9Qzw"},
  };
  for (const auto& row : rows) {
    const std::string out = hidden("sent {\"v\": \"" + row.printed + "\"} back");
    EXPECT_EQ(out.find("Xp"), std::string::npos) << row.name << ": " << out;
    EXPECT_EQ(out.find("Bv6"), std::string::npos) << row.name << ": " << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << row.name << ": " << out;
  }
}

// A value over a mebibyte is held as written, percent-encoded as a link's
// query writes it, in base64 and in hex, each by its runs.
TEST_F(HeldSecrets, AValueOverAMebibyteIsHiddenAsWrittenPercentEncodedInBase64AndInHex) {
  const std::string value = tarn::testing::mixed_value(kLongestWithEveryForm + 1'000, 9);
  hold_secret(value);
  const std::string piece = value.substr(500'000, 24);
  const struct {
    const char* name;
    std::string printed;
  } rows[] = {
      {"as written", piece},
      {"percent-encoded", percent_encoded(piece)},
      {"base64", base64_encode(piece)},
      {"hex", hex_of(piece)},
  };
  for (const auto& row : rows) {
    const std::string out = hidden("got " + row.printed + " back");
    EXPECT_EQ(out.find(row.printed.substr(2, 16)), std::string::npos) << row.name << ": " << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << row.name << ": " << out;
  }
}

// A vault read holds what it read, mostly values held long ago: such a hold
// answers from the search in use and never waits for a build under way.
TEST_F(HeldSecrets, HoldingAValueHeldAlreadyNeverWaitsForABuild) {
  hold_secret("Hn3Jk9Bv6Cx2");
  testing::BuildGate gate;
  std::thread building([] { hold_secret("Gt5Rf7Ed3Ws1"); });
  gate.wait_for_build();
  const std::size_t builds = testing::held_search_builds();
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread again([&] {
    hold_secret("Hn3Jk9Bv6Cx2");
    const std::lock_guard lock(mutex);
    done = true;
    returned.notify_all();
  });
  {
    // Not a measure of speed: the bound only ends a test that would hang.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(returned.wait_for(lock, std::chrono::minutes(2), [&] { return done; }))
        << "holding a value held already waited for the build under way";
  }
  EXPECT_EQ(testing::held_search_builds(), builds) << "the build under way is still the only one";
  EXPECT_EQ(hidden("a Hn3Jk9Bv6Cx2 b"), "a [redacted] b");
  gate.release();
  building.join();
  again.join();
  EXPECT_EQ(hidden("a Gt5Rf7Ed3Ws1 Hn3Jk9Bv6Cx2 b"), "a [redacted] [redacted] b");
}

// A held value that a word rule hides whole keeps the home folder it holds
// through the home-folder rewrite: the search after the rules reads it as
// written, so no tail of it shows on any road.
TEST_F(HeldSecrets, AHeldValueHoldingTheHomeFolderShowsNoTailOnAnyRoad) {
  hold_secret("Rt5Wq3Zx9/note=/home/u/Kq7Lm2Xp");
  const struct {
    std::string_view text;
    std::string_view kept;  // what stays readable beside the value
  } rows[] = {
      {"see Rt5Wq3Zx9/note=/home/u/Kq7Lm2Xp/abc", "see "},
      {"see Rt5Wq3Zx9/note=/home/u/Kq7Lm2Xp/home/u/x", "~/x"},
      {"GET https://h.example/x?Rt5Wq3Zx9/note=/home/u/Kq7Lm2Xp'/home/u/x", "GET "},
      {"open('https://h.example/cb?s=Rt5Wq3Zx9/note=/home/u/Kq7Lm2Xp', /home/u/a.txt)", "~/a.txt"},
  };
  for (const auto& row : rows) {
    for (const Road& road : roads()) {
      const std::string out = road.scrub(row.text);
      for (const std::string_view piece : {"Kq7L", "Rt5W", "note="}) {
        EXPECT_EQ(out.find(piece), std::string::npos) << row.text << " on " << road.name << ": " << out;
      }
      EXPECT_NE(out.find(row.kept), std::string::npos) << row.text << " on " << road.name << ": " << out;
    }
  }
}

// A value that kFold would read as too short (mostly blanks and backslashes)
// is searched as it is written, so each case and alphabet of its forms is a
// form of its own.
TEST_F(HeldSecrets, AValueOfBlanksAndBackslashesIsHiddenInEachForm) {
  const std::string value = "\\ \\ \t ab \\";  // read through the fold: "ab"
  hold_secret(value);
  const struct {
    const char* name;
    std::string printed;
  } rows[] = {
      {"as written", value},
      {"hex", hex_of(value)},
      {"hex in capitals", upper(hex_of(value))},
      {"base64", base64_encode(value)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hidden("got {" + row.printed + "} back"), "got {[redacted]} back") << row.name;
  }
}

// The matcher's failure links reach as far back as they must: a value that
// starts inside the beginning of another is found, and a state that another
// value's end reaches through more than one link hides it.
TEST_F(HeldSecrets, AValueStartingInsideAnotherIsFound) {
  hold_secret("AAAB1234");
  hold_secret("AB567890");
  hold_secret("12345678");
  hold_secret("x12345678y9");
  hold_secret("wx12345678z");
  const struct {
    std::string_view text, expected;
  } rows[] = {
      {"AAAB567890", "AA[redacted]"},
      {"q AAAB567890 q", "q AA[redacted] q"},
      {"wx12345678q", "wx[redacted]q"},  // wx12345678 -> x12345678 -> 12345678
      {"yx12345678q", "yx[redacted]q"},
  };
  for (const auto& row : rows) EXPECT_EQ(hidden(row.text), row.expected) << row.text;
}

// A value held after the search was built and used is hidden too: the new
// part is built beside the first, not instead of it.
TEST_F(HeldSecrets, AValueHeldAfterAScrubIsHiddenToo) {
  hold_secret("Hn3Jk9Bv6Cx2");
  EXPECT_EQ(hidden("a Hn3Jk9Bv6Cx2 b"), "a [redacted] b");
  hold_secret("Gt5Rf7Ed3Ws1");
  EXPECT_EQ(hidden("a Gt5Rf7Ed3Ws1 b"), "a [redacted] b");
  EXPECT_EQ(hidden("a Hn3Jk9Bv6Cx2 b"), "a [redacted] b");
  for (int i = 0; i < 20; ++i) hold_secret("Lp0Ok9Ij8Uh" + std::to_string(100 + i));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(hidden("a Lp0Ok9Ij8Uh" + std::to_string(100 + i) + " b"), "a [redacted] b") << i;
  }
  EXPECT_EQ(hidden("a Hn3Jk9Bv6Cx2 Gt5Rf7Ed3Ws1 b"), "a [redacted] [redacted] b");
}

// Values held together are built once; holding one of them again builds
// nothing.
TEST_F(HeldSecrets, ValuesHeldTogetherAreBuiltOnce) {
  const std::size_t before = testing::held_search_builds();
  {
    const HoldTogether together;
    for (int i = 0; i < 50; ++i) hold_secret("Mk8Nj7Bh6" + std::to_string(1000 + i));
    const HoldTogether inner;
    hold_secret("Vg5Cf4Xd3Se2");
  }
  EXPECT_EQ(testing::held_search_builds(), before + 1);
  hold_secret("Mk8Nj7Bh61007");
  EXPECT_EQ(testing::held_search_builds(), before + 1);
  EXPECT_EQ(hidden("a Mk8Nj7Bh61049 Vg5Cf4Xd3Se2 b"), "a [redacted] [redacted] b");
}

// The fuzzer's finding: a value printed percent-encoded, or in any other
// form, is hidden whatever stray escape or percent sign stands right before
// or after it.
TEST_F(HeldSecrets, StrayEscapesBesideAFormHideNothingOfIt) {
  const std::string value = "ab%2B+c d\xc3\xa9";
  hold_secret(value);
  const std::string_view forms[] = {"ab%252B%2Bc%20d%C3%A9", "ab%252B%2Bc+d%C3%A9", "ab%2B+c d\\u00e9",
                                    "ab%2B+c d\\\\u00e9", "ab%2B+c d\\xc3\\xa9"};
  const std::string_view strays[] = {"", "%", "%4", "%C", "\\", "\\\\", "\\u00", "\\x", "%25", "'", "\"", "%%\\"};
  for (const std::string_view form : forms) {
    for (const std::string_view before : strays) {
      for (const std::string_view after : strays) {
        const std::string text = "x " + std::string(before) + std::string(form) + std::string(after) + " y";
        const std::string out = hidden(text);
        EXPECT_EQ(out.find(form), std::string::npos) << text << " -> " << out;
        EXPECT_EQ(out.find("c%20d"), std::string::npos) << text << " -> " << out;
      }
    }
  }
}

// After a real match of a long value, a later chain of one byte repeated
// that the value also holds ("====================", a row of zeros) starts
// anew and hides nothing: the rule after the value keeps every byte.
TEST_F(HeldSecrets, ARuleAfterAPieceOfALongValueKeepsItsBytes) {
  std::string value;
  std::uint32_t seed = 7;
  const auto letters = [&](std::size_t count) {
    static constexpr std::string_view kAlnum = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    for (std::size_t i = 0; i < count; ++i) {
      seed = seed * 1664525u + 1013904223u;
      value += kAlnum[(seed >> 16) % kAlnum.size()];
    }
  };
  letters(kLongestWholeValue + 1'000);
  value += std::string(40, '=') + std::string(40, '0') + std::string(40, '-');
  letters(1'000);
  hold_secret(value);
  const std::string piece = value.substr(5'000, 20);
  for (const std::string& rule : {std::string(20, '='), std::string(20, '0'), std::string(20, '-')}) {
    for (const std::string& line : {piece + " then " + rule, piece + " " + rule, "then " + rule + " " + piece}) {
      for (const Road& road : roads()) {
        const std::string out = road.scrub(line);
        EXPECT_EQ(out.find(piece), std::string::npos) << line << " on " << road.name << ": " << out;
        EXPECT_NE(out.find(rule), std::string::npos) << line << " on " << road.name << ": " << out;
      }
    }
  }
}

// A thread's own objects end with it, the last made first: one made before
// the thread's first scrub ends after the search's buffers, and a logger's
// may scrub a line then. That line is hidden as any other, on every round.
TEST_F(HeldSecrets, ALineScrubbedOnAnExitingThreadAfterItsBuffersEndIsHidden) {
  hold_secret("Ex4Tq8Wv2Nb6");
  // Writes what the scrubs at the thread's end made into the test's strings.
  struct ScrubAtEnd {
    std::string* held = nullptr;
    std::string* scrubbed = nullptr;
    ~ScrubAtEnd() {
      *held = hidden("closing with Ex4Tq8Wv2Nb6 at exit");
      *scrubbed = redact_secrets("closing with Ex4Tq8Wv2Nb6 at exit", kHome);
    }
  };
  for (int round = 0; round < 20; ++round) {
    std::string held, scrubbed;
    std::thread([&] {
      thread_local ScrubAtEnd at_end;
      at_end.held = &held;
      at_end.scrubbed = &scrubbed;
      // The thread's first scrubs make its buffers, after at_end.
      hidden("a first line with Ex4Tq8Wv2Nb6");
      redact_secrets("a first line with Ex4Tq8Wv2Nb6", kHome);
    }).join();
    EXPECT_EQ(held, "closing with [redacted] at exit") << "round " << round;
    EXPECT_EQ(scrubbed.find("Ex4Tq8Wv2Nb6"), std::string::npos) << "round " << round << ": " << scrubbed;
    EXPECT_NE(scrubbed.find("closing with"), std::string::npos) << "round " << round << ": " << scrubbed;
  }
}

// A hold that began before the exit wipe and reaches the build after it
// keeps nothing: its value would make the search find it alone and show the
// values wiped before. Checked in a process of its own, as below.
TEST_F(HeldSecrets, AHoldThatReachesItsBuildAfterTheExitWipeKeepsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failed = 0;
        testing::BuildGate gate(testing::BuildGate::At::before_build_lock);
        std::thread holding([] { hold_secret("Gt5Rf7Ed3Ws1"); });
        gate.wait_for_build();  // past its first look at the wipe, before the build's lock
        const std::size_t builds = testing::held_search_builds();
        if (!testing::wipe_held_secrets_as_at_exit()) failed |= 1;  // a logger was left
        gate.release();
        holding.join();
        if (testing::held_search_builds() != builds) failed |= 2;  // it built a search after the wipe
        if (hidden("a Gt5Rf7Ed3Ws1 b") != "[redacted]") failed |= 4;  // the line not hidden whole
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

// The held values outlive the loggers at exit: wiped only once the last one
// is gone, and a line scrubbed after that is hidden whole. Checked in a
// process of its own: a logger an earlier test made (the event log's, never
// destroyed) would keep the values.
TEST_F(HeldSecrets, AtExitValuesAreWipedOnlyWhenNoLoggerIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hold_secret("Hn3Jk9Bv6Cx2");
        int failed = 0;
        {
          const HeldSecretsUse logger;
          if (testing::wipe_held_secrets_as_at_exit()) failed |= 1;          // wiped while a logger lives
          if (hidden("a Hn3Jk9Bv6Cx2 b") != "a [redacted] b") failed |= 2;  // not hidden while it lives
        }
        if (hidden("a Hn3Jk9Bv6Cx2 b") != "[redacted]") failed |= 4;  // not wiped after the last logger
        hold_secret("Pq2Wd8Rt5Yx1");
        if (hidden("a Hn3Jk9Bv6Cx2 b") != "[redacted]") failed |= 8;  // a hold after the wipe shows it again
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn::logs
