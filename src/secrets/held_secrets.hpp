// Which of the values the vault and the credential payload pass through are
// secrets, handed to the scrubbers' held values (logs/known_secrets.hpp) so
// that no log line or report prints them, whatever words stand around them.
//
// A secret is the value under a name that says so, a model provider's key
// slot and a plugin's key. A name is read as its words (split at separators,
// digits and camelCase steps, an acronym before a capitalised word too:
// APIKey, TokenURLs; compared lower-cased):
// - it says secret when a word is or ends in key(s), pass, token(s),
//   secret(s), cookie(s), credential(s), password(s), passwd, pwd,
//   passphrase or passcode as its own word (api_key, apiKey, LLM_API_KEY,
//   privkey, dbpass, x-auth-token), is seedphrase, or the two words seed,
//   recovery or mnemonic and phrase (seed_phrase) or seed, wallet or
//   recovery and mnemonic(s) (wallet_mnemonic), is "passe" (mot_de_passe),
//   or begins
//   with password, passwd, passphrase, passcode, passwort, secret or token
//   (passwordHash, secretvalue, TOKENDATA; not secretary, tokenizer; "key"
//   opens too many ordinary words to count). An ordinary word that merely
//   ends so (bypass, compass, hotkey, monkey) is no secret's word, nor is one
//   that holds one inside it (keywords, keyboard, passenger, passport).
// - A name whose last word is readable says so, whatever secret's word
//   stands before it (token_expires_at, api_key_id, token_url,
//   cookie_domain), except a secret's id (SECRET_ID, client_secret_id). The
//   readable words: id, ids, uri, uris, url, urls, endpoint, host, hostname,
//   port, at, date, expires, expiry, expiration, type, kind, scope, scopes,
//   model, region, label, name, username, email, version, domain, path,
//   file, dir, count, length, layout, heading, format, env; and list and in,
//   which only tell of the word before them: after a secret's word that word
//   decides (token_list, password_in, api_key_id_list), otherwise they are
//   readable (bypass_list, expires_in).
// - Where a secret's word meets any other last word (api_key_value), the
//   name says secret.
// - The whole name pwd, auth, authorization, sid, pat, csrf, xsrf, bearer,
//   mnemonic(s) or a session id (session_id, JSESSIONID, PHPSESSID), a last
//   word "authorization" (Proxy-Authorization), or a header after
//   "authorization" or "auth" (authorization_header, AUTH_HEADER), says
//   secret too, though no secret's word is in it. As words of a longer name
//   bearer and mnemonic are ordinary (ring_bearer, cupbearer, use_mnemonic,
//   show_mnemonics).
// - A last word "auth" or "authentication" after a kind of sign-in (basic,
//   http, https, proxy, digest, ntlm, negotiate, bearer, socks; basic_auth,
//   httpAuth, PROXY_AUTH, proxyAuthentication, or glued, basicauth,
//   httpbasicauth) names a sign-in's user and password: held as "auth" is,
//   and the password after the first ":" of a "user:password" too. Here and
//   for a header after "auth", numbers are passed over (socks5_auth,
//   basic_auth2) and a trailing "value" tells of the word before it
//   (basic_auth_value, authorization_header_value).
//   Another "auth" (smtp_auth, a mail server's switch) says nothing.
// Under a name that is a secret by the whole name alone or a sign-in's, a
// bare ordinary word (letters, one hyphen at most: a switch's "disabled",
// "double-submit") is a setting, not held; under a header's setting
// (auth_header) so is a header's name or a list of them
// ("X-Forwarded-User", "Authorization,Cookie"); under any name, so are the
// scrubbers' answer words ("required", "none"), never a password's value.
// A held string with no blank that is no link holds the password after its
// first ":" too ("ada:Pw7Hn2", under auth, credentials or password).
// A stored record (a JSON object or array) gives the string members under a
// secret's name at any depth, arrays element by element, and inside a member
// so named (or a key slot's record) the members whose names say nothing;
// members with a readable name never. A name that is a secret by the whole
// name alone (auth, authorization, sid, pat, a session id) gives its own
// value, a string or the strings of an array; a record under it is read by
// its members' own names. A value that is a link gives its userinfo's
// password and its query's values under a secret's name (or "auth", "sig",
// "signature"), as written and percent-decoded. A record written as a name
// and a value ({"key": "X-Api-Key", "value": ...}, as HTTP tools keep
// headers; {"name": "BASIC_AUTH", "value": ...} in an environment list; a
// cookie jar's {"name": "JSESSIONID", "value": ..., "domain": ...}) holds
// its value as a member named by its name member's text would be held, and
// always when the scrubbers' rule for that shape (logs/redact/records.hpp)
// names a credential; its name members are names, held only beneath a
// secret's name, where everything is. Beside a "name" or "header" string,
// "key" is no name member but a member read by its own name ({"name":
// "openai", "key": ...} holds its key); a bare {"key": ..., "value": ...} is
// read as a header's record. A held string that
// opens with an authorization scheme word (Bearer, Basic, Token, Bot) holds
// what follows the word too when that has no blank (prose after the word is
// held whole only), and after Basic, its decoded "user:password" and the
// password. Everything else the vault keeps (a model, an address, a
// port, a flag, a date) stays readable.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarn::secrets {

// The vault entry `key` (its user attribute: "llm/LLM_API_KEY", a broker
// connection's id) holds `value`.
void hold_stored_secrets(std::string_view key, std::string_view value);

// Every secret the credential payload ({"set": [{"scope", "values"}...]})
// carries.
void hold_payload_secrets(const nlohmann::json& payload);

// Every secret a document the host hands to the core carries (a broker's
// gathered credentials, a configuration push, a plugin operation's body):
// the string members under a secret's name at any depth, all of them inside
// a member so named ("credentials", "credential"). Called before the
// document leaves, so that whatever the core or its libraries print of a
// value it refuses is hidden too.
void hold_handed_secrets(const nlohmann::json& document);

}  // namespace tarn::secrets
