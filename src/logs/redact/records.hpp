// Records and cookies, found apart from the table's rows: their members
// stand in any order, so no one pattern finds them.
//
// Inside one record, {...} or (...), a name or key member that names a
// credential ({"name": "password", ...}, {"key": "X-Api-Key", ...}) makes
// the value member its value, in any order, with members between and in any
// case ({"Name": "Cookie", "Value": "x"}). In a cookie record (one with a
// cookie's own members, or inside a "cookies" array) the value is a
// cookie's, whatever the cookie is called. Records are found innermost
// first, each once; their members in one pass each.
// Besides, every value of a cookie jar printed as a dict (cookies={'sid':
// 'x'}, "cookies": {...}, SimpleCookie({...}), cookiejar_from_dict({...})).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "logs/redact/text.hpp"

namespace tarn::logs::scrub {

// A cookie's own members, as fold_key writes them.
constexpr std::array<std::string_view, 11> kCookieMembers = {
    "domain", "path", "httponly", "secure", "expires", "expiry", "samesite", "hostonly", "maxage", "expirationdate",
    "session"};
// The tokens records are printed with, for text generated from the table.
constexpr std::array<std::string_view, 16> kRecordWords = {
    "{", "}", "(", ")", "name", "Name", "key", "value", "Value", "'domain': '.example.org', ", "httpOnly", "'path': '/', ",
    "secure", "expires", "\"cookies\": [", "{\"key\": \""};

// A record's members that name its value, and the member that is the value,
// as fold_key writes them ({"key": "X-Api-Key", "value": ...}, {"Name":
// "Cookie", "Value": ...}, {"header": "Authorization", "value": ...}).
constexpr std::array<std::string_view, 3> kRecordNameMembers = {"name", "key", "header"};
constexpr std::string_view kRecordValueMember = "value";

// `member` (a member's name, as written) names a record's value, or is it.
bool is_record_name_member(std::string_view member);
bool is_record_value_member(std::string_view member);

// A name member's text names a credential, so that the record's value is
// one: a key word ("X-Api-Key", "password") or a credential header
// ("Authorization", "Cookie"). The vault's held values read a record of
// this shape by the same rule.
bool record_name_names_credential(std::string_view name);

// Adds to `spans` the value members of the records of `s` that hold a
// credential, and every member of a cookie jar printed as a dict.
void find_record_values(std::string_view s, std::vector<Span>& spans);

}  // namespace tarn::logs::scrub
