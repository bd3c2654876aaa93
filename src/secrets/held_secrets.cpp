#include "secrets/held_secrets.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "logs/redact/records.hpp"
#include "logs/redact/words.hpp"
#include "secrets/naming.hpp"
#include "url/encoding.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarn::secrets {
namespace {

// ---- what a name says ----

// What a member's or entry's name says of its value.
enum class NameSays {
  nothing,   // a value like any other: held inside a secret's record only
  secret,    // held wherever it stands, with all beneath it
  its_own,   // a secret by its whole name alone (auth, sid, pat): held where
             // it is a string or strings; a record under it is read by its
             // members' names
  sign_in,   // a sign-in's user and password (basic_auth, proxy_auth): as
             // its_own, and the password after the first ":" of a string
  readable,  // an id, an address, a date, a kind, a count: never held
};

// The longest word a name is compared with ("authorization",
// "negotiateauth").
constexpr std::size_t kKeptChars = 16;

// A bounded account of a lower-cased run of a name's letters and digits: its
// length, its first and its last kKeptChars characters. Enough to tell
// whether the run is, begins with or ends in one of the words below, in
// constant memory whatever the length of the name.
class Run {
 public:
  void add(char lower) {
    if (length_ < kKeptChars) head_[length_] = lower;
    tail_[length_ % kKeptChars] = lower;
    ++length_;
  }
  void clear() { length_ = 0; }
  bool empty() const { return length_ == 0; }
  bool is(std::string_view word) const { return length_ == word.size() && starts_with(word); }
  bool starts_with(std::string_view word) const {
    return word.size() <= std::min(length_, kKeptChars) && std::string_view(head_.data(), word.size()) == word;
  }
  // Ends in `word`, followed by `after` more characters.
  bool ends_with(std::string_view word, std::size_t after = 0) const {
    const std::size_t size = word.size() + after;
    if (size > length_ || size > kKeptChars) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (tail_[(length_ - size + i) % kKeptChars] != word[i]) return false;
    }
    return true;
  }
  char last() const { return length_ == 0 ? '\0' : tail_[(length_ - 1) % kKeptChars]; }
  // A number (words end at every step between letters and digits).
  bool is_number() const { return length_ > 0 && head_[0] >= '0' && head_[0] <= '9'; }

 private:
  std::size_t length_ = 0;
  std::array<char, kKeptChars> head_{};
  std::array<char, kKeptChars> tail_{};
};

// Whole names (separators and case ignored) that name a secret though no
// secret's word is in them; a name ending in "sessionid" does too.
constexpr std::array<std::string_view, 15> kSecretNames = {
    "pwd", "auth", "authorization", "sid", "pat", "sessionid", "jsessionid", "phpsessid",
    // A form's anti-forgery token, bare (_csrf, X-XSRF).
    "csrf", "xsrf", "xcsrf", "xxsrf",
    // A bearer's token and a wallet's words, bare: as words they are
    // ordinary (ring_bearer, cupbearer, use_mnemonic, show_mnemonics).
    "bearer", "mnemonic", "mnemonics"};
constexpr std::string_view kSessionId = "sessionid";

// A word names a secret when it is one of these or ends in one
// (privkey, dbpass, accesstoken)...
constexpr std::array<std::string_view, 18> kSecretWords = {
    "key",        "keys",        "pass",     "token",     "tokens", "secret",     "secrets",  "cookie",
    "cookies",    "credential",  "credentials", "password", "passwords", "passwd", "pwd", "passphrase",
    "passcode",   "seedphrase"};
// ...but not when it is an ordinary word that merely ends so, alone or as
// the end of a longer word (proxybypass), singular or plural (hotkeys).
constexpr std::array<std::string_view, 15> kOrdinaryEndings = {
    "bypass", "compass", "encompass", "overpass", "underpass", "surpass", "trespass", "hotkey",
    "monkey", "turkey",  "hockey",    "donkey",   "jockey",    "whiskey", "turnkey"};
// A word that begins with one of these names a secret whatever follows
// (passwordHash, passwort_neu, secretvalue, TOKENVALUE), and so does the
// French "passe" (mot_de_passe). "key" opens too many ordinary words
// (keyboard, keyword, keymap) to be one.
constexpr std::array<std::string_view, 7> kSecretOpenings = {"password", "passwd",  "passphrase", "passcode",
                                                             "passwort", "secret", "token"};
// ...but not an ordinary word that opens so (secretary, tokenizer).
constexpr std::array<std::string_view, 2> kOrdinaryOpenings = {"secretar", "tokeniz"};
constexpr std::string_view kPasse = "passe";
// A header's last word (Proxy-Authorization, headers.authorization).
constexpr std::string_view kAuthorization = "authorization";
// ...or its name as a header (authorization_header, AUTH_HEADER).
constexpr std::array<std::string_view, 2> kAuthorizationWords = {"authorization", "auth"};
constexpr std::array<std::string_view, 2> kHeaderWords = {"header", "headers"};
// A wallet's words written as two (seed_phrase, recovery_phrase): the
// second word after one of the first.
constexpr std::array<std::string_view, 3> kPhraseOpenings = {"seed", "recovery", "mnemonic"};
constexpr std::array<std::string_view, 2> kPhraseWords = {"phrase", "phrases"};
// ...and a wallet's mnemonic (wallet_mnemonic, seed_mnemonic).
constexpr std::array<std::string_view, 3> kMnemonicOpenings = {"seed", "wallet", "recovery"};
constexpr std::array<std::string_view, 2> kMnemonicWords = {"mnemonic", "mnemonics"};

// A last word "auth" after a kind of sign-in names its user and password
// (basic_auth, httpAuth, PROXY_AUTH, http_basic_auth), as does the kind
// glued to it (basicauth); a mail server's "smtp_auth" is a switch.
constexpr std::array<std::string_view, 2> kAuthWords = {"auth", "authentication"};
// A trailing "value" tells of the word before it (basic_auth_value).
constexpr std::string_view kValue = "value";
constexpr std::array<std::string_view, 9> kSignInKinds = {"basic", "http",      "https",  "proxy", "digest",
                                                          "ntlm",  "negotiate", "bearer", "socks"};
// ...glued (basicauth, httpbasicauth: a word ending so).
constexpr std::array<std::string_view, 9> kSignInAuthWords = {
    "basicauth", "httpauth", "httpsauth", "proxyauth", "digestauth", "ntlmauth", "negotiateauth", "bearerauth",
    "socksauth"};

// Last words of names whose value is there to be read, even beside a
// secret's word: an id, an address, a date, a kind, a place, a count, a
// person's name (token_expires_at, api_key_id, token_url, cookie_domain).
constexpr std::array<std::string_view, 38> kReadableWords = {
    "id",     "ids",   "uri",    "uris",  "url",     "urls",     "endpoint", "host",   "hostname", "port",
    "at",     "in",    "date",   "expires", "expiry", "expiration", "type",   "kind",   "scope",    "scopes",
    "model",  "region", "label", "name",  "username", "email",   "version",  "domain", "path",     "file",
    "dir",    "count", "length", "list",  "layout",  "heading",  "format",   "env"};
// "list" and "in" only tell of the word before them: after a secret's word
// that word decides (token_list, password_in, api_key_id_list), alone they
// are readable (bypass_list, expires_in).
constexpr std::array<std::string_view, 2> kModifyingWords = {"list", "in"};
// ...except an id after "secret": a secret id is a credential of its own
// (SECRET_ID, client_secret_id).
constexpr std::array<std::string_view, 2> kIdWords = {"id", "ids"};
constexpr std::string_view kSecret = "secret";

// Query names that carry a secret though no secret's word is in them: a
// signed link's signature and a bare "auth".
constexpr std::array<std::string_view, 3> kLinkSecretWords = {"auth", "sig", "signature"};

template <std::size_t N>
bool is_one_of(const Run& run, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return run.is(word); });
}

bool ends_ordinarily(const Run& run) {
  return std::any_of(kOrdinaryEndings.begin(), kOrdinaryEndings.end(), [&](std::string_view word) {
    return run.ends_with(word) || (run.last() == 's' && run.ends_with(word, 1));
  });
}

bool is_secret_word(const Run& run) {
  if (run.is(kPasse)) return true;
  const bool opens_ordinarily = std::any_of(kOrdinaryOpenings.begin(), kOrdinaryOpenings.end(),
                                            [&](std::string_view word) { return run.starts_with(word); });
  for (const std::string_view opening : kSecretOpenings) {
    if (run.starts_with(opening) && !opens_ordinarily) return true;
  }
  for (const std::string_view word : kSecretWords) {
    if (run.ends_with(word)) return !ends_ordinarily(run);
  }
  return false;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lowered(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

struct NameReading {
  NameSays says = NameSays::nothing;
  bool link_secret = false;  // its last word is one of kLinkSecretWords
  bool header = false;       // its_own as a header's setting (authorization_header)
};

// `before` and `word` are two words that name a secret together.
bool is_secret_pair(const Run& before, const Run& word) {
  return (is_one_of(before, kPhraseOpenings) && is_one_of(word, kPhraseWords)) ||
         (is_one_of(before, kMnemonicOpenings) && is_one_of(word, kMnemonicWords));
}

// Reads `name` as its words, in one pass and constant memory: words end at
// every character that is not a letter or digit (the pieces: "_", "-", ".",
// a blank), at a step from letters to digits or back, and at camelCase steps
// (apiKey → api Key; an acronym ends before a capitalised word, APIKey → API
// Key, but keeps a plural "s", URLs). Each word and each piece is compared
// lower-cased, so that a secret's word spelled across a step (APIkey,
// PASSword) still counts.
//
// The name says secret when, separators and case ignored, it is one of
// kSecretNames or ends in "sessionid" (its_own unless a secret's word is in
// it too); otherwise it is readable when the word it is judged by is one of
// kReadableWords (an id after a secret's word aside): its last word, or
// after a secret's word the last one other than a trailing "list" or "in";
// otherwise it says secret when a word or piece is a secret's word (see
// is_secret_word) or two words are one (seed phrase), its_own when its last
// word is "authorization" or a header after "authorization" or "auth", and
// sign_in when its last word is "auth" after a kind of sign-in. Where
// a readable name and a secret's word meet ambiguously (api_key_value,
// AUTH_TOKEN_V2), the name says secret.
NameReading read_name(std::string_view name) {
  Run whole;  // every letter and digit of the name
  Run piece;  // since the last separator
  Run word;   // the current word
  Run last;   // the last word that ended
  Run told;   // the last word that ended other than "list" or "in"
  Run before_last;  // the word before `last`
  // The last three words that are no number (socks5_auth, basic_auth2),
  // newest first: a sign-in's and a header's names are told by them.
  std::array<Run, 3> named;
  bool after_secret = false;  // the word before `told` ends in "secret"
  bool any_secret_word = false;
  const auto end_word = [&] {
    if (word.empty()) return;
    if (!is_one_of(word, kModifyingWords)) {
      after_secret = last.ends_with(kSecret) || (last.last() == 's' && last.ends_with(kSecret, 1));
      told = word;
    }
    any_secret_word = any_secret_word || is_secret_word(word) || is_secret_pair(last, word);
    before_last = last;
    last = word;
    if (!word.is_number()) {
      named[2] = named[1];
      named[1] = named[0];
      named[0] = word;
    }
    word.clear();
  };
  const auto end_piece = [&] {
    end_word();
    any_secret_word = any_secret_word || (!piece.empty() && is_secret_word(piece));
    piece.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_upper(c) && !is_lower(c) && !is_digit(c)) {
      end_piece();
      continue;
    }
    if (i > 0) {
      const char before = name[i - 1];
      const char next = i + 1 < name.size() ? name[i + 1] : '\0';
      const char after_next = i + 2 < name.size() ? name[i + 2] : '\0';
      const bool plural = next == 's' && !is_lower(after_next);
      if (is_digit(c) != is_digit(before) || (is_upper(c) && is_lower(before)) ||
          (is_upper(c) && is_upper(before) && is_lower(next) && !plural)) {
        end_word();
      }
    }
    whole.add(lowered(c));
    piece.add(lowered(c));
    word.add(lowered(c));
  }
  end_piece();

  // The word the name is judged by: its last, or after a secret's word the
  // last one a trailing "list" or "in" tells of.
  const Run& judged = any_secret_word && !told.empty() ? told : last;
  NameReading reading;
  reading.link_secret = is_one_of(judged, kLinkSecretWords);
  if (is_one_of(whole, kSecretNames) || whole.ends_with(kSessionId)) {
    reading.says = any_secret_word ? NameSays::secret : NameSays::its_own;
  } else if (is_one_of(judged, kReadableWords)) {
    reading.says = is_one_of(judged, kIdWords) && after_secret ? NameSays::secret : NameSays::readable;
  } else if (any_secret_word) {
    reading.says = NameSays::secret;
  } else if (judged.is(kAuthorization)) {
    reading.says = NameSays::its_own;
  } else {
    // Numbers aside, and a trailing "value" telling of the word before it.
    const bool valued = named[0].is(kValue);
    const Run& told_word = named[valued ? 1 : 0];
    const Run& told_before = named[valued ? 2 : 1];
    const bool glued = std::any_of(kSignInAuthWords.begin(), kSignInAuthWords.end(),
                                   [&](std::string_view word) { return told_word.ends_with(word); });
    if (is_one_of(told_word, kHeaderWords) && is_one_of(told_before, kAuthorizationWords)) {
      reading.says = NameSays::its_own;
      reading.header = true;
    } else if ((is_one_of(told_word, kAuthWords) && is_one_of(told_before, kSignInKinds)) || glued) {
      reading.says = NameSays::sign_in;
    }
  }
  return reading;
}

// A query's name: a secret's, or a signature or a bare "auth" (x-auth,
// X-Signature), unless readable.
bool names_a_link_secret(std::string_view name) {
  const NameReading reading = read_name(name);
  return reading.says == NameSays::secret || reading.says == NameSays::its_own ||
         reading.says == NameSays::sign_in || (reading.says == NameSays::nothing && reading.link_secret);
}

// `raw` as written and percent-decoded, "+" kept and read as a blank.
void hold_encoded(std::string_view raw) {
  logs::hold_secret(raw);
  logs::hold_secret(url::percent_decode(raw));
  if (raw.find('+') == std::string_view::npos) return;
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  logs::hold_secret(url::percent_decode(spaced));
}

// A link kept under a readable name (a server's address, a provider's base
// URL) may carry a secret of its own: its userinfo's password
// ("https://ada:Pw7Hn2@matrix.example.org") and its query's values under a
// secret's name ("?key=…", "&sig=…"). Those are held; the rest of the link
// (the user, host, path, a sign-in's one-time code) stays readable. Only a
// value that opens with a link's scheme is read so.
void hold_link_secrets(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == 0 || scheme_end == std::string_view::npos) return;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return;
  }
  const logs::HoldTogether together;
  const std::string_view rest = text.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      hold_encoded(userinfo.substr(colon + 1));
    }
  }
  const std::size_t question = rest.find('?', authority.size());
  if (question == std::string_view::npos) return;
  std::string_view query = rest.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(pair.substr(0, eq));
    std::replace(name.begin(), name.end(), '+', ' ');
    if (names_a_link_secret(url::percent_decode(name))) hold_encoded(pair.substr(eq + 1));
  }
}

// The words an Authorization value opens with, before its credential
// ("Bearer X", "Bot X"), lower-cased.
constexpr std::array<std::string_view, 4> kSchemeWords = {"bearer", "basic", "token", "bot"};
constexpr std::string_view kBasic = "basic";

// `user:password`: the password, when there is one.
std::string_view password_of(std::string_view pair) {
  const std::size_t colon = pair.find(':');
  return colon == std::string_view::npos ? std::string_view{} : pair.substr(colon + 1);
}

// An environment variable's name ("env:OPENAI_API_KEY" names where a
// secret is, not the secret): capitals, digits and "_", a capital first.
bool is_variable_name(std::string_view text) {
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A secret string: itself, and when it opens with a scheme word and blanks,
// what follows them, so that the credential printed alone is hidden too;
// after "Basic", its base64 decoded (`user:password`) and the password.
void hold_value(std::string_view text) {
  const logs::HoldTogether together;
  logs::hold_secret(text);
  // A user and password with no blank, not a link's (read apart), holds the
  // password too.
  if (text.find_first_of(" \t\r\n") == std::string_view::npos && text.find("://") == std::string_view::npos &&
      !is_variable_name(password_of(text))) {
    logs::hold_secret(password_of(text));
  }
  const std::size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos || blank > kKeptChars) return;
  std::string scheme(text.substr(0, blank));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lowered);
  if (std::find(kSchemeWords.begin(), kSchemeWords.end(), scheme) == kSchemeWords.end()) return;
  std::string_view credential = text.substr(blank);
  credential.remove_prefix(std::min(credential.find_first_not_of(" \t"), credential.size()));
  credential = credential.substr(0, credential.find_last_not_of(" \t") + 1);
  // Prose after the word ("Basic credentials for the staging cluster") is
  // held whole only.
  if (credential.find_first_of(" \t\r\n") != std::string_view::npos) return;
  logs::hold_secret(credential);
  if (scheme != kBasic) return;
  auto decoded = base64_decode(credential);
  if (!decoded) decoded = base64url_decode(credential);
  if (!decoded) return;
  logs::hold_secret(*decoded);
  logs::hold_secret(password_of(*decoded));
  ::explicit_bzero(decoded->data(), decoded->size());
}

// What of a value the names above it hold, weakest first.
enum class Holds {
  nothing,
  headers,     // as strings, but not a header's name or a list of them
               // (X-Forwarded-User, "Authorization,Cookie"): a setting
  strings,     // the value if a string, element by element in arrays, but
               // not a switch's word ("disabled", "double-submit"); a
               // record's members as their own names say
  sign_in,     // as strings, and the password of a `user:password` string
  everything,  // every string beneath, but under a readable name
};

Holds holds_of(const NameReading& reading) {
  switch (reading.says) {
    case NameSays::secret:
      return Holds::everything;
    case NameSays::its_own:
      return reading.header ? Holds::headers : Holds::strings;
    case NameSays::sign_in:
      return Holds::sign_in;
    case NameSays::nothing:
    case NameSays::readable:
      break;
  }
  return Holds::nothing;
}

// The words a switch or a scheme setting takes under a sign-in's or a
// token's name ("basic_auth": "disabled", "csrf": "double-submit"), in any
// case. A closed list: a password or a token made of letters alone is
// still held. Words shorter than a held value's least length are left out.
constexpr std::array<std::string_view, 10> kSwitchWords = {
    "disabled", "required", "optional", "negotiate", "kerberos", "mandatory", "preferred",
    "double-submit", "double-submit-cookie", "synchronizer-token"};

// One word of a header's name: letters, all small, all capitals, or one
// capital and small ones ("Forwarded", "HTTP", "cookie"), never mixed as a
// token's letters are ("AbCdEf").
bool is_header_name_word(std::string_view word) {
  if (word.empty()) return false;
  if (!std::all_of(word.begin(), word.end(), [](char c) { return is_lower(c) || is_upper(c); })) return false;
  const std::string_view tail = word.substr(1);
  return std::all_of(tail.begin(), tail.end(), is_lower) || std::all_of(word.begin(), word.end(), is_upper);
}

// A header's name or a list of them ("X-Forwarded-User", "HTTP_REMOTE_USER",
// "Authorization,Cookie").
bool is_header_names(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '-' && text[i] != '_' && text[i] != ',') continue;
    if (!is_header_name_word(text.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

// `text` is no secret under names that hold it as `holds`: one of the
// scrubbers' answer words ("required", "none": never a password's value, as
// they read "pass: required"), under any name; under a name that is a
// secret by itself alone or a sign-in's, a switch's word; under a header's
// setting, a header's name or a list of them.
bool is_setting_word(std::string_view text, Holds holds) {
  if (text.empty() || text.size() > 32) return false;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), lowered);
  if (logs::scrub::is_answer_word(lower)) return true;
  if (holds == Holds::everything || holds == Holds::nothing) return false;
  if (std::find(kSwitchWords.begin(), kSwitchWords.end(), lower) != kSwitchWords.end()) return true;
  return holds == Holds::headers && is_header_names(text);
}

// A held string, as `holds` reads it.
void hold_string(std::string_view text, Holds holds) {
  if (holds == Holds::nothing || is_setting_word(text, holds)) return;
  hold_value(text);
  if (holds == Holds::sign_in) logs::hold_secret(password_of(text));
}

// A record written as a name and a value ({"key": "X-Api-Key", "value": …},
// {"name": "Authorization", "value": …}, as HTTP tools keep headers;
// {"name": "BASIC_AUTH", "value": …} in an environment list, a cookie jar's
// {"name": "JSESSIONID", "value": …, "domain": …}): its name members are
// names, held only beneath a secret's name (where everything is); its value
// is held as the name member's text would be as a member's name here, and
// always when the scrubbers' own rule for that shape names a credential.
// Beside a "name" or "header" string, "key" is no name member but a member
// of its own, read by its name ({"name": "openai", "key": …}); a bare
// {"key": …, "value": …} stays a header's record.
struct NameValue {
  bool is_record = false;            // a value member beside a name member that is a string
  bool named = false;                // a "name" or "header" string member names it
  Holds value_holds = Holds::nothing;  // what its name members hold of its value
};

// `member` is "key", in any case.
bool is_key_member(std::string_view member) {
  return member.size() == 3 && lowered(member[0]) == 'k' && lowered(member[1]) == 'e' && lowered(member[2]) == 'y';
}

// `member` (a member's name) of a record shaped as `shape` is one of its
// name members.
bool is_name_member(const NameValue& shape, std::string_view member) {
  return logs::scrub::is_record_name_member(member) && !(shape.named && is_key_member(member));
}

NameValue name_value_of(const nlohmann::json& record) {
  NameValue shape;
  for (const auto& [name, member] : record.items()) {
    if (member.is_string() && logs::scrub::is_record_name_member(name) && !is_key_member(name)) shape.named = true;
  }
  bool has_value = false, has_name = false;
  for (const auto& [name, member] : record.items()) {
    if (logs::scrub::is_record_value_member(name)) has_value = true;
    // Beside a name, "key" is a member of its own, and what it names still
    // says what the value is ({"name": "prod", "key": "X-Api-Key", "value": …}).
    if (!member.is_string() || !logs::scrub::is_record_name_member(name)) continue;
    has_name = true;
    const std::string& text = member.get_ref<const std::string&>();
    const Holds holds = logs::scrub::record_name_names_credential(text) ? Holds::everything : holds_of(read_name(text));
    shape.value_holds = std::max(shape.value_holds, holds);
  }
  shape.is_record = has_value && has_name;
  if (!shape.is_record) shape.value_holds = Holds::nothing;
  return shape;
}

// The string members of a record under a secret's name, at any depth and
// element by element in arrays, and the secrets of every link in it. Inside
// a member so named ("credentials"), the members whose names say nothing (a
// broker's pin) are held too; the readable ones (an id, a redirect address,
// an expiry) never are, nor what lies under them unless named a secret
// again. A name that is a secret by itself alone ("auth", "sid") holds its
// string or strings; a record under it is read by its members' names. A
// name/value record holds its value when its name names a credential.
void hold_members(const nlohmann::json& value, Holds holds) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    hold_string(text, holds);
    hold_link_secrets(text);
  } else if (value.is_object()) {
    const bool under_secret = holds == Holds::everything;
    const NameValue shape = name_value_of(value);
    for (const auto& [name, member] : value.items()) {
      // Beneath a secret's name everything is held, a record's name too.
      if (shape.is_record && !under_secret && is_name_member(shape, name) && member.is_string()) continue;
      if (!under_secret && shape.value_holds != Holds::nothing && logs::scrub::is_record_value_member(name)) {
        hold_members(member, shape.value_holds);
        continue;
      }
      const NameReading reading = read_name(name);
      const NameSays says = reading.says;
      const bool inherits = under_secret && (says == NameSays::nothing || says == NameSays::its_own ||
                                             says == NameSays::sign_in);
      hold_members(member, inherits ? Holds::everything : holds_of(reading));
    }
  } else if (value.is_array()) {
    for (const auto& element : value) hold_members(element, holds);
  }
}

bool is_key_slot(std::string_view key) {
  if (key.starts_with(kProviderKeyPrefix)) return key != kProviderIndexKey;
  return key.starts_with(kPluginKeyPrefix);
}

}  // namespace

void hold_stored_secrets(std::string_view key, std::string_view value) {
  if (value.size() < logs::kShortestHeldSecret) return;
  // The journal's values are held as the vault writes them; its names and
  // settings stay readable.
  if (key.ends_with(kDisabledSuffix) || key == kTransactionJournalKey) return;
  const std::string_view name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  const Holds holds = is_key_slot(key) ? Holds::everything : holds_of(read_name(name));
  const char first = value.front();
  if (first == '{' || first == '[') {
    const logs::HoldTogether together;  // a record's members in one build
    if (const auto record = json::parse_strict(value); record.ok()) {
      hold_members(*record, holds);
      return;
    }
  }
  hold_string(value, holds);
  hold_link_secrets(value);
}

void hold_payload_secrets(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("set") || !payload["set"].is_array()) return;
  const logs::HoldTogether together;
  for (const auto& scope : payload["set"]) {
    if (!scope.is_object() || !scope.contains("values")) continue;
    hold_members(scope["values"], Holds::nothing);
  }
}

void hold_handed_secrets(const nlohmann::json& document) {
  const logs::HoldTogether together;
  hold_members(document, Holds::nothing);
}

}  // namespace tarn::secrets
