// Credential headers written the ways programs print them: a request shown as
// a byte-string literal, a header map inside a JSON string, logfmt, a dict
// literal, a curl flag, a space before the colon. Each shape is written with
// every credential header name, "_" spellings included, and a short value
// that only the header rule can give away.
//
// A row holds the line, the words of the value (none may survive either
// scrubber) and the text that must survive it: what follows the header's end
// where there is some, else the header's name.
#pragma once

#include <string>
#include <vector>

namespace tarn::testing {

struct CredentialHeaderRow {
  std::string name;
  std::string text;
  std::vector<std::string> value_words;  // each absent from the output
  std::string kept;                      // present in the output
};

inline std::vector<CredentialHeaderRow> credential_header_rows() {
  struct Shape {
    const char* name;
    std::string before;  // up to the header's name
    std::string separator;
    std::string opening;  // between the separator and the value
    std::string after;    // the rest of the line, which must survive; empty: over-hiding allowed
    std::string hidden;   // what may be hidden with the value when nothing is kept after it
  };
  const std::vector<Shape> shapes = {
      {"byte-string literal", "send: b'GET / HTTP/1.1\\r\\n", ": ", "", "\\r\\nAccept: */*\\r\\n'", ""},
      {"escaped JSON, spaced", "{\"msg\": \"headers {\\\"", "\\\": ", "\\\"",
       "\\\", \\\"Accept\\\": \\\"text/plain\\\"}\"}", ""},
      {"escaped JSON, glued", "body={\\\"", "\\\":", "\\\"", "\\\"}", ""},
      {"logfmt", "level=warn ", "=", "\"", "\" status=401", ""},
      {"space before the colon", "", " : ", "", "", ""},
      {"quoted dictionary key", "headers={'", "': ", "'", "', 'Accept': 'text/plain'}", ""},
      {"flag glued to its value", "curl -H\"", ": ", "", "", "\" -o page.html"},
      {"flag glued without a quote", "curl -H", ":", "", "", " -o page.html"},
  };
  struct Header {
    std::string name;
    std::string value;
    std::vector<std::string> value_words;
  };
  const std::vector<Header> headers = {
      {"Authorization", "Basic dXNlcjpodW50ZXIy", {"Basic", "dXNlcjpodW50ZXIy"}},
      {"Proxy-Authorization", "Basic cHJveHk6cGFzcw==", {"Basic", "cHJveHk6cGFzcw"}},
      {"proxy_authorization", "Basic cHg6cHc=", {"Basic", "cHg6cHc"}},
      {"Cookie", "sid=Ck4Jq8Lw; theme=dark", {"sid", "Ck4Jq8Lw", "theme", "dark"}},
      {"cookie", "sid=Co7Kt3Pz", {"sid", "Co7Kt3Pz"}},
      {"Set-Cookie", "sid=Sc5Vb2Nm; Path=/; HttpOnly", {"sid", "Sc5Vb2Nm", "Path", "HttpOnly"}},
      {"SET_COOKIE", "sid=Su6Wd4Rf", {"sid", "Su6Wd4Rf"}},
  };
  std::vector<CredentialHeaderRow> rows;
  for (const Shape& shape : shapes) {
    for (const Header& header : headers) {
      CredentialHeaderRow row;
      row.name = std::string(shape.name) + ", " + header.name;
      row.text = shape.before + header.name + shape.separator + shape.opening + header.value + shape.hidden + shape.after;
      row.value_words = header.value_words;
      row.kept = shape.after.empty() ? header.name : shape.after;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Prose about cookies and headers, and names that only contain a header's
// name: no header, so the scrubbers leave every byte.
inline const std::vector<std::string>& credential_header_prose() {
  static const std::vector<std::string> lines = {
      "cookies are set",
      "cookie jar emptied",
      "authorization_url: /login",
      "no Set-Cookie header in the answer",
      "cookies: 3 kept",
      "xcookie: v",
      "caf\u00E9cookie: v",
      "reauthorization: done",
      "set_cookie_policy: strict",
      "Proxy-Authorization required",
      // curl's flags in other commands are their own words.
      "grep -b pattern notes.txt",
      "tar -b 20 -cf out.tar dir",
      "sort -u names.txt --user ada",
  };
  return lines;
}

}  // namespace tarn::testing
