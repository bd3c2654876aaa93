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

inline std::vector<CredentialPairRow> credential_pair_rows() {
  std::vector<CredentialPairRow> rows = {
      {"a later key of a compact JSON object", R"({"user":"ada","password":"Hu7Tr2Wq"})", {"Hu7Tr2Wq"},
       {R"({"user":"ada","password":")", R"("})"}},
      {"a key word after an assignment", R"(data={"token":"Ab3Cd1Ef"} next)", {"Ab3Cd1Ef"},
       {R"(data={"token":")", R"("} next)"}},
      // An unquoted value runs to the next blank: what follows it in its word
      // may be the secret's own punctuation.
      {"a compact dict without quotes", "{user:ada,apiKey:Ak3Lp9Qz,page:2} next", {"Ak3Lp9Qz,page:2}"},
       {"{user:ada,apiKey:", " next"}},
      {"keys after a header's quoted value", R"({"Cookie":"sid=Ck4Jq8Lw","user":"ada","password":"Hu7Tr2Wq"})",
       {"sid=Ck4Jq8Lw", "Hu7Tr2Wq"}, {R"({"Cookie":")", R"(","user":"ada","password":")"}},
      {"an escaped JSON string", R"(body={\"user\":\"ada\",\"client_secret\":\"Cs4Vb8Nm\"})", {"Cs4Vb8Nm"},
       {R"(body={\"user\":\"ada\",\"client_secret\":\")", R"(\"})"}},
      {"a key word inside an escaped string", R"(msg={\"q\":\"token:Tk3Ws8\"} sent)", {R"(Tk3Ws8\"})"},
       {R"(msg={\"q\":\"token:)", " sent"}},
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
      // The flag's value is the shell's word, its quotes with it.
      {"curl's cookie flag before a key word's quoted value", "curl -b token=\"Tq4Xc9 Vb2\" -o page.html",
       {"token=\"Tq4Xc9 Vb2\""}, {"curl -b ", " -o page.html"}},
      {"an unquoted name member before a header", "name= Set-Cookie: sid=Nm3Qw7Zx\\r\\nAccept: */*", {"sid=Nm3Qw7Zx"},
       {"name= Set-Cookie: ", "\\r\\nAccept: */*"}},
      // A value that holds a header's name is one value.
      {"a cookie named cookie", "Cookie: cookie=Qa7Wb2 Zx9Kd4\\r\\nAccept: */*", {"cookie=Qa7Wb2 Zx9Kd4"},
       {"Cookie: ", "\\r\\nAccept: */*"}},
      {"an authorization that reads Cookie:", "Authorization: Cookie: Xy5Lp1 Yq8Mn3\\r\\nAccept: */*",
       {"Cookie: Xy5Lp1 Yq8Mn3"}, {"Authorization: ", "\\r\\nAccept: */*"}},
      // The header inside runs to the end of the line, as a header does.
      {"a quoted authorization that reads Cookie:", R"({"Authorization": "Cookie: Xy5Lp1 Yq8Mn3", "user": "ada"})",
       {R"(Cookie: Xy5Lp1 Yq8Mn3", "user": "ada"})"}, {R"({"Authorization": ")"}},
      // A quoted value runs to its own closing quote, across blanks and
      // escaped quotes, after the blanks that follow the separator.
      {"a quoted passphrase in a dict repr", "{'user': 'ada', 'password': 'correct horse battery staple'}",
       {"correct horse battery staple"}, {"{'user': 'ada', 'password': '", "'}"}},
      {"a quoted value with a blank after the colon", R"({"password": "Hu7 Tr2Wq"})", {"Hu7 Tr2Wq"},
       {R"({"password": ")", R"("})"}},
      {"a quoted value after a bare key word", R"(login password: "pw with spaces" done)", {"pw with spaces"},
       {R"(login password: ")", R"(" done)"}},
      {"an escaped quote inside a quoted value", R"({"token": "Tk4\"Rq7 Zx9"})", {R"(Tk4\"Rq7 Zx9)"},
       {R"({"token": ")", R"("})"}},
      {"an escaped backslash and n inside a quoted value", R"({"password":"Hu7\\nTr2Wq"})", {R"(Hu7\\nTr2Wq)"},
       {R"({"password":")", R"("})"}},
      // Records whose name member is a key word, compact or spaced.
      {"a form parameter record", R"({"name": "password", "value": "Hu7Tr2Wq"})", {"Hu7Tr2Wq"},
       {R"({"name": "password", )", R"("})"}},
      {"a compact record of a key word", R"({"name":"access_token","value":"At5Yk8Qz"})", {"At5Yk8Qz"},
       {R"({"name":"access_token","value":")", R"("})"}},
      {"a record of an API key header", R"({"name": "X-Api-Key", "value": "Xk4Rt7Wq"})", {"Xk4Rt7Wq"},
       {R"({"name": "X-Api-Key", )", R"("})"}},
      // Cookies as Python prints them.
      {"a cookie jar", "<RequestsCookieJar[<Cookie sessionid=Ck4Jq8Lw for .example.org/>]>", {"Ck4Jq8Lw"},
       {"<RequestsCookieJar[<Cookie sessionid=", " for .example.org/>]>"}},
      {"a cookie object", "Cookie(version=0, name='sessionid', value='Cv6Hn3Rt', port=None, domain='.example.org')",
       {"Cv6Hn3Rt"}, {"Cookie(version=0, name='sessionid', value='", "', port=None, domain='.example.org')"}},
      {"a simple cookie", "<SimpleCookie: sessionid='Cs8Pq1Wd'>", {"'Cs8Pq1Wd'"}, {"<SimpleCookie: sessionid=", ">"}},
      // curl's user and cookie flags, glued, quoted or spaced.
      {"curl's user flag", "curl -u ada:Hu7Tr2Wq https://example.org/", {"ada:Hu7Tr2Wq"}, {"curl -u "}},
      {"curl's long user flag with =", "curl --user=ada:Us3Rp9Lk -o page.html", {"ada:Us3Rp9Lk"},
       {"curl --user=", " -o page.html"}},
      {"curl's cookie flag glued to its quote", "curl -b'sid=Gb5Tn2Wx' -o page.html", {"sid=Gb5Tn2Wx"},
       {"curl -b'", "' -o page.html"}},
      {"curl's cookie flag with a quoted part", "curl -b sid=\"Pq4 Qr8\" -o page.html", {"sid=\"Pq4 Qr8\""},
       {"curl -b ", " -o page.html"}},
      {"curl's header flag with a key word", "curl -H 'X-Api-Key: Xa3Kd8 Lm2' -o page.html", {"Xa3Kd8 Lm2"},
       {"curl -H 'X-Api-Key: "}},
      // A value that holds another name or key word, whose own value may run
      // past it: each is hidden, and one marker covers them.
      {"curl's cookie flag before a header holding a key word", "curl -b Cookie: token=Tb6Yh1 Dk4Wp Gh7Rt",
       {"Cookie: token=Tb6Yh1 Dk4Wp Gh7Rt"}, {"curl -b "}},
      {"a plain value holding a key word's quoted value", R"(password=Pa5,token="Tq2 Wz8" next)",
       {R"(Pa5,token="Tq2 Wz8)"}, {" next"}},
      {"a record's value holding a key word", R"({"name": "Cookie", "value": "password=Pw3 Xq9"})",
       {"password=Pw3 Xq9"}, {R"({"name": "Cookie", )", R"("})"}},
      // (In capitals: the report's own note speaks of "values".)
      {"names repeated inside a value", "Authorization: Name=Value:Cookie(Value=Nv5Qr2 Name= Value= Wd3Kp7",
       {"Name=Value:Cookie(Value=Nv5Qr2 Name= Value= Wd3Kp7"}, {"Authorization: "}},
      // A key word is one in any mix of capitals.
      {"a key word in mixed capitals", "cfg x_kEy:Xk9Lq2 next", {"Xk9Lq2"}, {"cfg x_kEy:", " next"}},
      // A run of blanks or tabs is one separator: aligned columns, YAML and
      // INI put the value after several.
      {"a padded colon", "password:    Hu7Tr2Wq", {"Hu7Tr2Wq"}, {"password:    "}},
      {"a padded column", "api_key        Ak3Lp9Qz  expires soon", {"Ak3Lp9Qz"}, {"api_key        ", "  expires soon"}},
      {"a scheme and two blanks", "Bearer  Tk5Lm8Qz", {"Tk5Lm8Qz"}, {"Bearer  "}},
      {"a padded equals sign", "client_secret     = Hu7Tr2Wq", {"Hu7Tr2Wq"}, {"client_secret     "}},
      {"a scheme after a short word, before tabs", "x p bearer\t\tBp4Kq7Zx next", {"Bp4Kq7Zx"},
       {"x p bearer\t\t", " next"}},
      {"tabs before the value", "token\t\tTb3Nq8Wx\tnext", {"Tb3Nq8Wx"}, {"token\t\t", "\tnext"}},
      {"an aligned ini line", "db_password   =   Ip4Wz7Kq", {"Ip4Wz7Kq"}, {"db_password   "}},
      // Values printed as byte or raw strings.
      {"a bytes value in a dict", "{'token': b'Bearer Tk5Lm8Qz'}", {"Bearer Tk5Lm8Qz"}, {"{'token': b'", "'}"}},
      {"a bytes value of two words", "{'password': b'Hu7 Tr2Wq'}", {"Hu7 Tr2Wq"}, {"{'password': b'", "'}"}},
      {"a bytes value glued", "password=b'Hb6Lk3Qz' done", {"Hb6Lk3Qz"}, {"' done"}},
      {"a raw bytes value", R"({"secret": rb"Sx4Wq Qm7Lz"})", {"Sx4Wq Qm7Lz"}, {R"({"secret": rb")", R"("})"}},
      {"a bytes value in capitals", "token=B'Tk7Wd Lp3Qx' next", {"Tk7Wd Lp3Qx"}, {"' next"}},
      // Argument lists as Python prints them.
      {"curl's user flag in an argument list",
       "Command '['curl', '-sS', '-u', 'ada:Hu7Tr2Wq', 'https://example.org/']' returned non-zero exit status 22.",
       {"ada:Hu7Tr2Wq"}, {"Command '['curl', '-sS', '-u', '", " returned non-zero exit status 22."}},
      {"curl's cookie flag in an argument list", "['curl', '-b', 'sessionid=Sd4Kq7Wz'] failed", {"sessionid=Sd4Kq7Wz"},
       {"['curl', '-b', '", "'] failed"}},
      {"a password flag in an argument list", "['mysql', '--password', 'My8Qp3Zk', 'db']", {"My8Qp3Zk"},
       {"['mysql', '--password', '", "', 'db']"}},
      {"curl.exe's user flag", "curl.exe -u ada:Ce5Xq2Wz https://example.org/", {"ada:Ce5Xq2Wz"}, {"curl.exe -u "}},
      {"an escaped quote inside curl's double-quoted word", R"(curl -b sid="Pq4\"Qr7 Rs9" -o page.html)",
       {R"(sid="Pq4\"Qr7 Rs9")"}, {"curl -b ", " -o page.html"}},
      {"curl's proxy user flag", "curl --proxy-user ada:Px3Lk7Qw -o page.html", {"ada:Px3Lk7Qw"},
       {"curl --proxy-user ", " -o page.html"}},
      {"curl's bearer flag", "curl --oauth2-bearer Ob4Tn8Rk -o page.html", {"Ob4Tn8Rk"},
       {"curl --oauth2-bearer ", " -o page.html"}},
      // Records: the name or key member names the credential, in any order
      // and case, with members between; a cookie record's value is one
      // whatever the cookie is called.
      {"a record with a member between", "{'name': 'access_token', 'path': '/', 'value': 'At6Yk2Qz'}", {"At6Yk2Qz"},
       {"{'name': 'access_token', ", "'}"}},
      {"a record whose value comes first", R"({"value": "Vf3Kp8Lz", "name": "password"})", {"Vf3Kp8Lz"},
       {R"({"value": ")", R"(", "name": "password"})"}},
      {"a key and value record", R"({"key": "X-Api-Key", "value": "Xk5Rt8Wq"})", {"Xk5Rt8Wq"}, {R"("})"}},
      {"a record's members in capitals", R"({"Name": "Cookie", "Value": "sid=Cn4Vb7Xz"})", {"sid=Cn4Vb7Xz"},
       {R"({"Name": "Cookie", )", R"("})"}},
      {"a browser cookie record",
       "{'domain': '.example.org', 'httpOnly': True, 'name': 'sessionid', 'path': '/', 'secure': True, 'value': "
       "'Sv8Qw3Lm'}",
       {"Sv8Qw3Lm"}, {"{'domain': '.example.org', 'httpOnly': True, 'name': 'sessionid', 'path': '/', ", "'}"}},
      {"a cookie record valued first", "{'value': 'Vc2Mz7Kp', 'name': 'theme', 'secure': False}", {"Vc2Mz7Kp"},
       {"{'value': '", "', 'name': 'theme', 'secure': False}"}},
      {"a cookies array", R"("cookies": [{"name": "sessionid", "value": "Hc3Rt6Yp"}, {"name": "theme", "value": "Th4Dk9Zq"}])",
       {"Hc3Rt6Yp", "Th4Dk9Zq"}, {R"("cookies": [{"name": "sessionid", "value": ")", R"("}])"}},
      // A stray apostrophe opens no quoted text in its record.
      {"a cookie record with a stray apostrophe", "{note: it's late, name: theme, path: /, value: Sa4Kp7Xq}", {"Sa4Kp7Xq"},
       {"{note: it's late, name: theme, path: /, value: ", "}"}},
      {"a record with a stray apostrophe inside another, after a stray brace",
       R"(} {"value": "Pt5Nw8Rb", "inner": {note: it's late, name: theme, path: /, value: Sa4Kp7Xq}})", {"Sa4Kp7Xq"},
       {R"(} {"value": "Pt5Nw8Rb", "inner": {note: it's late, name: theme, path: /, value: )", "}}"}},
      {"a morsel", "<Morsel: sessionid=Mo5Rs2Lq; Path=/; HttpOnly>", {"Mo5Rs2Lq"}, {"<Morsel: sessionid=", ">"}},
      // An unquoted value after a separator and blanks runs to its line's end.
      {"a passphrase of several words", "password: correct horse battery staple", {"correct horse battery staple"},
       {"password: "}},
      {"several words after an aligned colon", "user: ada  password:      Pw2Kq7 Zx4Lm9", {"Pw2Kq7 Zx4Lm9"},
       {"user: ada  password:      "}},
      // Names written as subscripts, in quotes as two words, with other
      // separators and spellings.
      {"a subscript of the environment", "os.environ['OPENAI_API_KEY'] = 'Ok7Zp2Wd'", {"Ok7Zp2Wd"}, {"'] = '"}},
      {"a subscript of a header map", "headers['X-Api-Key'] = Xh4Kd9Lp", {"Xh4Kd9Lp"}, {"headers['X-Api-Key'] = "}},
      {"two words in quotes", R"({"API Key": "Ak8Qw3Zr"})", {"Ak8Qw3Zr"}, {R"({"API Key": ")", R"("})"}},
      {"a walrus separator", "token := Tk2Vb7Nm", {"Tk2Vb7Nm"}, {"token "}},
      {"an arrow separator", "password => Pw6Hy3Jk", {"Pw6Hy3Jk"}, {"password "}},
      {"a thin arrow separator", "secret -> Sc9Lm4Qa", {"Sc9Lm4Qa"}, {"secret "}},
      {"passwd", "passwd=Pd3Xk8Lq next", {"Pd3Xk8Lq"}, {" next"}},
      {"pwd", "pwd: Pw4Zr7Kc", {"Pw4Zr7Kc"}, {"pwd: "}},
      {"a name ending in pass", "DB_PASS=Dp5Qm2Wx next", {"Dp5Qm2Wx"}, {"DB_PASS=", " next"}},
      {"an auth tuple", "requests.get(url, auth=('ada', 'Au5Kp9Wz'))", {"Au5Kp9Wz"},
       {"requests.get(url, auth=('ada', '", "'))"}},
  };
  // An unquoted password holding the punctuation that ends members.
  for (const std::string mark : {";", "&", ",", ")", "]", "}", "\"", "'", R"(\\n)"}) {
    rows.push_back({"a password holding " + mark, "retry password=Hu7" + mark + "Tr2Wq done", {"Hu7" + mark + "Tr2Wq"},
                    {"retry ", " done"}});
  }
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
