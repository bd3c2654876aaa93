// Credentials written as name/value pairs the ways programs print them, where
// no word rule can see them: a later key of a compact JSON object or dict,
// keys after a credential header's quoted value, header lists of (name, value)
// tuples, {"name": …, "value": …} records, curl's cookie flags; and header
// values that themselves hold a header's name.
//
// A row holds the line, its credential values (each hidden whole, once, by
// redact_log_text, and no word of any left by any scrubber) and the texts
// around them that must come out as they went in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::testing {

struct CredentialPairRow {
  std::string name;
  std::string text;
  std::vector<std::string> values;
  std::vector<std::string> kept;
};

inline const std::vector<CredentialPairRow>& credential_pair_rows() {
  static const std::vector<CredentialPairRow> rows = {
      {"a later key of a compact JSON object", R"({"user":"ada","password":"Hu7Tr2Wq"})", {"Hu7Tr2Wq"},
       {R"({"user":"ada","password":")", R"("})"}},
      {"a key word after an assignment", R"(data={"token":"Ab3Cd1Ef"} next)", {"Ab3Cd1Ef"},
       {R"(data={"token":")", R"("} next)"}},
      {"a compact dict without quotes", "{user:ada,apiKey:Ak3Lp9Qz,page:2}", {"Ak3Lp9Qz"}, {"{user:ada,apiKey:", ",page:2}"}},
      {"keys after a header's quoted value", R"({"Cookie":"sid=Ck4Jq8Lw","user":"ada","password":"Hu7Tr2Wq"})",
       {"sid=Ck4Jq8Lw", "Hu7Tr2Wq"}, {R"({"Cookie":")", R"(","user":"ada","password":")"}},
      {"an escaped JSON string", R"(body={\"user\":\"ada\",\"client_secret\":\"Cs4Vb8Nm\"})", {"Cs4Vb8Nm"},
       {R"(body={\"user\":\"ada\",\"client_secret\":\")", R"(\"})"}},
      {"a key word inside an escaped string", R"(msg={\"q\":\"token:Tk3Ws8\"} sent)", {"Tk3Ws8"},
       {R"(msg={\"q\":\"token:)", R"(\"} sent)"}},
      {"a header list of tuples",
       "[('Authorization', 'Basic dXNlcjpodW50ZXIy'), ('Set-Cookie', 'sid=Sc5Vb2Nm; Path=/'), ('Accept', '*/*')]",
       {"Basic dXNlcjpodW50ZXIy", "sid=Sc5Vb2Nm; Path=/"}, {"[('Authorization', '", "'), ('Set-Cookie', '", "'), ('Accept', '*/*')]"}},
      {"a header list of byte strings", "headers=[(b'cookie', b'sid=Co7Kt3Pz'), (b'authorization', b'Bearer Tq9Wk4Ry')]",
       {"sid=Co7Kt3Pz", "Bearer Tq9Wk4Ry"}, {"headers=[(b'cookie', b'", "'), (b'authorization', b'", "')]"}},
      {"a key word and its value as a list", R"(pair=["password", "Pw5Zx8Lk"] done)", {"Pw5Zx8Lk"},
       {R"(pair=["password", )", " done"}},
      {"a name/value record", R"({"name": "Cookie", "value": "sid=Ck4Jq8Lw"}, {"name": "Accept", "value": "*/*"})",
       {"sid=Ck4Jq8Lw"}, {R"({"name": "Cookie", "value": ")", R"("}, {"name": "Accept", "value": "*/*"})"}},
      {"curl's long cookie flag", "curl --cookie 'sid=Ck4Jq8Lw' -o page.html", {"sid=Ck4Jq8Lw"},
       {"curl --cookie '", "' -o page.html"}},
      {"curl's short cookie flag", "curl -s -b \"sid=Cb2Nv6Qw; theme=dark\" -o page.html", {"sid=Cb2Nv6Qw; theme=dark"},
       {"curl -s -b \"", "\" -o page.html"}},
      {"curl's cookie flag with =", "curl --cookie=sid=Ce8Rt3Yu -o page.html", {"sid=Ce8Rt3Yu"},
       {"curl --cookie=", " -o page.html"}},
      {"curl's cookie flag before a header", "curl -b Cookie: Hc6Jk2Lm\\r\\nAccept: */*", {"Cookie: Hc6Jk2Lm"},
       {"curl -b ", "\\r\\nAccept: */*"}},
      {"curl's cookie flag before a key word's quoted value", "curl -b token=\"Tq4Xc9 Vb2\" -o page.html",
       {"Tq4Xc9 Vb2"}, {"curl -b ", "\" -o page.html"}},
      {"an unquoted name member before a header", "name= Set-Cookie: sid=Nm3Qw7Zx\\r\\nAccept: */*", {"sid=Nm3Qw7Zx"},
       {"name= Set-Cookie: ", "\\r\\nAccept: */*"}},
      // A value that holds a header's name is one value.
      {"a cookie named cookie", "Cookie: cookie=Qa7Wb2 Zx9Kd4\\r\\nAccept: */*", {"cookie=Qa7Wb2 Zx9Kd4"},
       {"Cookie: ", "\\r\\nAccept: */*"}},
      {"an authorization that reads Cookie:", "Authorization: Cookie: Xy5Lp1 Yq8Mn3\\r\\nAccept: */*",
       {"Cookie: Xy5Lp1 Yq8Mn3"}, {"Authorization: ", "\\r\\nAccept: */*"}},
      {"a quoted authorization that reads Cookie:", R"({"Authorization": "Cookie: Xy5Lp1 Yq8Mn3", "user": "ada"})",
       {"Cookie: Xy5Lp1 Yq8Mn3"}, {R"({"Authorization": ")", R"(", "user": "ada"})"}},
  };
  return rows;
}

// The words of a value a scrubber must not leave: its runs of three or more
// ASCII letters and digits.
inline std::vector<std::string> value_words(std::string_view value) {
  std::vector<std::string> words;
  std::string run;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ' ';
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      run += c;
      continue;
    }
    if (run.size() >= 3) words.push_back(run);
    run.clear();
  }
  return words;
}

}  // namespace tarn::testing
