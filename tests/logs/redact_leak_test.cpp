// No part of a credential's value may leave a scrubber, whatever shape it is
// printed in. The shapes are generated from the grammar of a credential as
// programs print it, kept here apart from the scrubbers' own table so that a
// shape the table forgets is still tried: a name (a key word or a credential
// header, bare, quoted, bytes-quoted, in a subscript, as a --flag, as an
// element of a list), a separator, a value (unquoted, several words to the end
// of the line, quoted across blanks and punctuation with an escaped quote, a
// string prefix before the quote, "Bearer" and a token), set in the texts that
// print it (a bare line, a Python dict, JSON, YAML, INI, logfmt, a shell
// export, a Python argument list); records with a name or key member; curl's
// credential flags; cookies as Python prints them. Only combinations that real
// programs print are made, by rule.
//
// Every form plants its own value, made of random-looking words that mix
// capitals, small letters and digits, and runs through the three roads a line
// takes: redact_secrets, the event log's (redact_log_lines, then
// redact_secrets) and the diagnostic report's chain. Nothing may throw, and
// no piece of 4 characters of the planted value holding a letter or digit may
// be in the output. Each test prints how many forms it ran ("leak forms: N")
// and, on failure, the first failing forms with their output and how many
// failed on each road. Last, every form and free prose around a value with
// no key word before it, the values planted through the vault as the host's
// secrets, through the real roads (app.log, the event log, the report and
// its answer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/broker_login.hpp"
#include "core/listener.hpp"
#include "diagnostics/preview_store.hpp"
#include "diagnostics/report.hpp"
#include "logs/event_log.hpp"
#include "logs/known_secrets.hpp"
#include "logs/process_log.hpp"
#include "logs/redact.hpp"
#include "logs/redact/rows.hpp"
#include "secrets/held_secrets.hpp"
#include "secrets/memory_vault.hpp"
#include "secrets/vault.hpp"
#include "support/held_values.hpp"
#include "support/run_task.hpp"
#include "support/scrub_shapes.hpp"
#include "support/temp_env.hpp"
#include "url/encoding.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace tarn::logs {
namespace {

constexpr std::string_view kHome = tarn::testing::kScrubHome;
constexpr std::size_t kShownFailures = 40;

using tarn::testing::scrub_roads;
using Road = tarn::testing::ScrubRoad;

// A form: the parts it is made of, one per axis of its group (name form,
// separator, value, context, ...), its text, and the planted parts of it that
// must not show.
struct Form {
  std::vector<std::pair<std::string, std::string>> axes;
  std::string text;
  std::vector<std::string> planted;
  // The form spans lines that only a scrubber given the whole text at once
  // sees together: the diagnostic report scrubs a log line by line.
  bool whole_text_only = false;
  // Printings of a planted value whose pieces must not show either (its
  // base64, which holds no piece of the value itself).
  std::vector<std::string> printed = {};
};

std::string label_of(const Form& form) {
  std::string label;
  for (const auto& [axis, part] : form.axes) label += (label.empty() ? "" : " x ") + part;
  return label;
}

// Words of 8 characters in the pattern capital, small letter, digit
// (Kq7Lm2Xp): every piece of 4 characters of one holds a capital and a digit,
// so no piece can be found in the text around it by chance. Each is new.
class Planter {
 public:
  std::string word() {
    for (;;) {
      std::string w;
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t r = next();
        switch (i % 3) {
          case 0:
            w += static_cast<char>('A' + r % 26);
            break;
          case 1:
            w += static_cast<char>('a' + r % 26);
            break;
          default:
            w += static_cast<char>('2' + r % 8);
            break;
        }
      }
      if (used_.insert(w).second) return w;
    }
  }

 private:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
  std::set<std::string> used_;
};

// The pieces of `value` a scrubber must not leave: every 4 characters in a
// row that hold at least one letter or digit.
std::vector<std::string> pieces_of(std::string_view value) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 4 <= value.size(); ++i) {
    const std::string_view piece = value.substr(i, 4);
    bool has_word_char = false;
    for (const char c : piece) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) has_word_char = true;
    }
    if (has_word_char) out.emplace_back(piece);
  }
  return out;
}

std::string escape_for_output(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// Runs every form through every road; fails the test with how many forms
// failed on each road and for each part on each axis, then a capped list of
// failing forms that shows each failing part at least once where it can.
void expect_no_leak(const std::string& group, const std::vector<Form>& forms) {
  ASSERT_FALSE(forms.empty()) << group << ": no forms generated";
  struct Failure {
    const Form* form;
    std::string roads;
    std::string problem;
  };
  std::vector<Failure> failures;
  std::map<std::string, std::size_t> failed_per_road;
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> per_axis;  // failed, ran
  for (const Form& form : forms) {
    std::string failed_roads;
    std::string first_problem;
    for (const Road& road : scrub_roads()) {
      if (form.whole_text_only && !road.whole_text) continue;
      std::string out;
      std::string problem;
      try {
        out = road.scrub(form.text);
      } catch (const std::exception& e) {
        problem = std::string("threw: ") + e.what();
      } catch (...) {
        problem = "threw";
      }
      for (const std::string& value : form.planted) {
        for (const std::string& piece : pieces_of(value)) {
          if (!problem.empty()) break;
          if (out.find(piece) != std::string::npos) problem = "shows \"" + piece + "\": " + escape_for_output(out);
        }
      }
      if (problem.empty()) continue;
      ++failed_per_road[road.name];
      failed_roads += (failed_roads.empty() ? "" : ", ") + std::string(road.name);
      if (first_problem.empty()) first_problem = problem;
    }
    for (const auto& [axis, part] : form.axes) {
      auto& counts = per_axis[axis][part];
      ++counts.second;
      if (!failed_roads.empty()) ++counts.first;
    }
    if (!failed_roads.empty()) failures.push_back({&form, failed_roads, first_problem});
  }
  std::printf("leak forms: %zu (%s)\n", forms.size(), group.c_str());
  if (failures.empty()) return;
  std::ostringstream message;
  message << group << ": " << failures.size() << " of " << forms.size() << " forms leak or throw; by road:";
  for (const Road& road : scrub_roads()) message << " " << road.name << " " << failed_per_road[road.name];
  message << "\n";
  for (const auto& [axis, parts] : per_axis) {
    message << "  failing by " << axis << ":";
    for (const auto& [part, counts] : parts) {
      if (counts.first > 0) message << " [" << part << "] " << counts.first << "/" << counts.second << ";";
    }
    message << "\n";
  }
  // First a failing form for each failing part on each axis (but the key
  // word), each form covering as many new parts as it holds; then the rest
  // in order.
  std::vector<const Failure*> shown;
  std::set<std::pair<std::string, std::string>> covered;
  for (const Failure& failure : failures) {
    if (shown.size() >= kShownFailures) break;
    bool adds = false;
    for (const auto& axis_part : failure.form->axes) {
      if (axis_part.first != "key word" && covered.insert(axis_part).second) adds = true;
    }
    if (adds) shown.push_back(&failure);
  }
  for (const Failure& failure : failures) {
    if (shown.size() >= kShownFailures) break;
    if (std::find(shown.begin(), shown.end(), &failure) == shown.end()) shown.push_back(&failure);
  }
  for (const Failure* failure : shown) {
    message << "  " << label_of(*failure->form) << " [" << failure->roads
            << "]\n    in:  " << escape_for_output(failure->form->text) << "\n    out: " << failure->problem << "\n";
  }
  if (failures.size() > shown.size()) message << "  ... and " << failures.size() - shown.size() << " more forms\n";
  ADD_FAILURE() << message.str();
}

// ---------------------------------------------------------------------------
// A name, a separator and a value, in a context.

struct Name {
  std::string word;
  bool header = false;
};

const std::vector<Name>& names() {
  static const std::vector<Name> all = {
      {"password"},
      {"api_key"},
      {"token"},
      {"client_secret"},
      {"DB_PASS"},
      {"passwd"},
      {"pwd"},
      {"MYSQL_PWD"},
      {"apiKey"},
      {"X-Api-Key"},
      {"API Key"},
      {"Authorization", true},
      {"Cookie", true},
      {"Proxy-Authorization", true},
      {"Set-Cookie", true},
  };
  return all;
}

bool has_blank(std::string_view s) { return s.find(' ') != std::string_view::npos; }
bool is_identifier(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}
bool is_lower_word(std::string_view s) {
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

enum class NameForm { Bare, SingleQuoted, DoubleQuoted, BytesQuoted, EnvSubscript, HeaderSubscript, Flag, ListElement };

struct NameFormInfo {
  NameForm form;
  const char* label;
};

constexpr NameFormInfo kNameForms[] = {
    {NameForm::Bare, "bare"},
    {NameForm::SingleQuoted, "'name'"},
    {NameForm::DoubleQuoted, "\"name\""},
    {NameForm::BytesQuoted, "b'name'"},
    {NameForm::EnvSubscript, "os.environ['NAME']"},
    {NameForm::HeaderSubscript, "headers['Name']"},
    {NameForm::Flag, "--flag"},
    {NameForm::ListElement, "list element"},
};

// The name as the form writes it, or nothing where no program writes it so:
// two words only inside quotes, an environment variable's name is an
// identifier, a header subscript holds a header's name (or one spelled like
// it), a flag is a small-letter word.
std::optional<std::string> render_name(NameForm form, const Name& name) {
  switch (form) {
    case NameForm::Bare:
      if (has_blank(name.word)) return std::nullopt;
      return name.word;
    case NameForm::SingleQuoted:
      return "'" + name.word + "'";
    case NameForm::DoubleQuoted:
      return "\"" + name.word + "\"";
    case NameForm::BytesQuoted:
      return "b'" + name.word + "'";
    case NameForm::EnvSubscript:
      if (name.header || !is_identifier(name.word)) return std::nullopt;
      return "os.environ['" + name.word + "']";
    case NameForm::HeaderSubscript:
      if (!name.header && name.word.find('-') == std::string::npos) return std::nullopt;
      return "headers['" + name.word + "']";
    case NameForm::Flag: {
      if (name.header || !is_lower_word(name.word)) return std::nullopt;
      std::string flag = "--" + name.word;
      for (char& c : flag) {
        if (c == '_') c = '-';
      }
      return flag;
    }
    case NameForm::ListElement:
      if (name.header) return std::nullopt;
      return "'" + name.word + "'";
  }
  return std::nullopt;
}

enum class SepKind { Blanks, Glued, Spaced, ListComma };

struct Separator {
  std::string text;
  SepKind kind;
  const char* label;
};

const std::vector<Separator>& separators() {
  static const std::vector<Separator> all = {
      {" ", SepKind::Blanks, "one blank"},
      {"    ", SepKind::Blanks, "a run of blanks"},
      {"\t\t", SepKind::Blanks, "a tab run"},
      {":", SepKind::Glued, ":"},
      {"=", SepKind::Glued, "="},
      {":=", SepKind::Glued, ":="},
      {"=>", SepKind::Glued, "=>"},
      {"->", SepKind::Glued, "->"},
      {": ", SepKind::Spaced, "': '"},
      {":      ", SepKind::Spaced, "':' and aligned blanks"},
      {" = ", SepKind::Spaced, "' = '"},
      {"    = ", SepKind::Spaced, "aligned ' = '"},
      {", ", SepKind::ListComma, "a list's ', '"},
  };
  return all;
}

// Which separators follow which form of name.
bool name_takes(NameForm form, const Separator& sep) {
  if (form == NameForm::ListElement) return sep.kind == SepKind::ListComma;
  if (sep.kind == SepKind::ListComma) return false;
  switch (form) {
    case NameForm::Bare:
      return true;
    case NameForm::SingleQuoted:
    case NameForm::DoubleQuoted:
    case NameForm::BytesQuoted:
      return sep.kind != SepKind::Blanks && sep.text != ":=";
    case NameForm::EnvSubscript:
    case NameForm::HeaderSubscript:
      return sep.text == "=" || sep.text == " = " || sep.text == "    = ";
    case NameForm::Flag:
      return sep.text == " " || sep.text == "=";
    case NameForm::ListElement:
      return false;
  }
  return false;
}

enum class ValueKind { Word, Words, Bearer, Quoted, QuotedBearer, QuotedSmallWordFirst };

struct ValueForm {
  ValueKind kind;
  std::string prefix;  // a string prefix before the quote
  char quote = 0;
  std::string label;
  std::string gap = " ";  // between "Bearer" and its token
  std::string scheme = "Bearer";
};

const std::vector<ValueForm>& value_forms() {
  static const std::vector<ValueForm> all = [] {
    std::vector<ValueForm> v = {
        {ValueKind::Word, "", 0, "a word"},
        {ValueKind::Words, "", 0, "words to the end of the line"},
        {ValueKind::Bearer, "", 0, "Bearer and a token"},
        {ValueKind::Bearer, "", 0, "Bearer, blanks, a token", "  "},
        {ValueKind::Bearer, "", 0, "Basic and a token", " ", "Basic"},
        {ValueKind::Bearer, "", 0, "Digest and a token", " ", "Digest"},
        {ValueKind::Quoted, "", '\'', "'quoted, punctuation'"},
        {ValueKind::Quoted, "", '"', "\"quoted, punctuation\""},
        {ValueKind::QuotedBearer, "", '\'', "'Bearer token'"},
        {ValueKind::QuotedBearer, "", '"', "\"Bearer token\""},
        {ValueKind::QuotedBearer, "b", '\'', "b'Bearer token'"},
        // A quoted value whose first word reads like prose: the quote, not
        // the word, makes it a value.
        {ValueKind::QuotedSmallWordFirst, "", '\'', "'small word first'"},
        {ValueKind::QuotedSmallWordFirst, "", '"', "\"small word first\""},
    };
    // Each prefix in small letters with one quote and in capitals or mixed
    // case with the other.
    for (const auto& [small, other] : std::vector<std::pair<std::string, std::string>>{
             {"b", "B"}, {"u", "U"}, {"r", "R"}, {"f", "F"}, {"rb", "Rb"}, {"br", "bR"}}) {
      v.push_back({ValueKind::Quoted, small, '\'', small + "'quoted'"});
      v.push_back({ValueKind::Quoted, other, '"', other + "\"quoted\""});
    }
    return v;
  }();
  return all;
}

// A value as written, and the planted part of it.
struct Value {
  std::string text;
  std::string planted;
};

Value make_value(const ValueForm& form, Planter& planter) {
  switch (form.kind) {
    case ValueKind::Word: {
      const std::string w = planter.word();
      return {w, w};
    }
    case ValueKind::Words: {
      const std::string w = planter.word() + " " + planter.word() + " " + planter.word();
      return {w, w};
    }
    case ValueKind::Bearer: {
      const std::string w = planter.word() + planter.word();
      return {form.scheme + form.gap + w, w};
    }
    case ValueKind::Quoted: {
      const std::string q(1, form.quote);
      // Blanks and the punctuation that ends members elsewhere, and the
      // value's own quote escaped.
      const std::string inner = planter.word() + "; " + planter.word() + " & " + planter.word() + ", (" +
                                planter.word() + ") ] } \\" + q + planter.word();
      return {form.prefix + q + inner + q, inner};
    }
    case ValueKind::QuotedBearer: {
      const std::string q(1, form.quote);
      const std::string w = planter.word() + planter.word();
      return {form.prefix + q + "Bearer " + w + q, w};
    }
    case ValueKind::QuotedSmallWordFirst: {
      const std::string q(1, form.quote);
      const std::string inner = "zebra " + planter.word() + " " + planter.word();
      return {form.prefix + q + inner + q, inner};
    }
  }
  return {};
}

// Which values follow which separator: several unquoted words only after
// ":" or "=" and blanks (after blanks alone the value is one word), and a
// list holds quoted values or a bare word (a name printed beside a value
// that is no string).
bool separator_takes(const Separator& sep, const ValueForm& value) {
  if (value.kind == ValueKind::Words) return sep.kind == SepKind::Spaced;
  if (sep.kind == SepKind::ListComma) return value.quote != 0 || value.kind == ValueKind::Word;
  return true;
}

enum class Context {
  BareLine,
  LineGoesOn,
  PythonDict,
  Json,
  Yaml,
  Ini,
  Logfmt,
  ShellExport,
  PythonList,
  PythonTuple,
  ArgumentList
};

struct ContextInfo {
  Context context;
  const char* label;
  const char* before;
  const char* after;
};

constexpr ContextInfo kContexts[] = {
    {Context::BareLine, "a bare line", "", ""},
    {Context::LineGoesOn, "a line going on", "", "  expires 2027-01-01"},
    {Context::PythonDict, "a Python dict", "{'user': 'ada', ", ", 'retries': 3}"},
    {Context::Json, "JSON", "{\"user\": \"ada\", ", ", \"retries\": 3}"},
    {Context::Yaml, "YAML", "auth:\n  user: ada\n  ", "\n  retries: 3"},
    {Context::Ini, "INI", "[database]\nhost = db.example.org\n", "\nport = 5432"},
    {Context::Logfmt, "logfmt", "level=error msg=\"login failed\" ", " retries=3"},
    {Context::ShellExport, "a shell export", "export ", "\necho done"},
    {Context::PythonList, "a Python list", "pair = [", "] done"},
    {Context::PythonTuple, "a Python tuple", "pair = (", ") done"},
    {Context::ArgumentList, "a Python argument list",
     "subprocess.CalledProcessError: Command '['deploy', '--host', 'db.example.org', ",
     ", '--verbose']' returned non-zero exit status 22."},
};

bool python_quoted(const ValueForm& v) { return v.quote != 0; }
bool plain_quoted(const ValueForm& v) { return v.quote != 0 && v.prefix.empty(); }

// Which name, separator and value each context prints.
bool context_takes(Context context, NameForm name, const Name& n, const Separator& sep, const ValueForm& value) {
  switch (context) {
    case Context::BareLine:
      return name != NameForm::ListElement;
    // Words after the value are not the value's when it is one word or
    // quoted; several unquoted words run to the end of the line.
    case Context::LineGoesOn:
      return name != NameForm::ListElement && value.kind != ValueKind::Words;
    case Context::PythonDict:
      return (name == NameForm::SingleQuoted || name == NameForm::DoubleQuoted || name == NameForm::BytesQuoted) &&
             (sep.text == ":" || sep.text == ": ") && python_quoted(value);
    case Context::Json:
      return name == NameForm::DoubleQuoted && (sep.text == ":" || sep.text == ": ") && plain_quoted(value) &&
             value.quote == '"';
    case Context::Yaml:
      // YAML's single quotes escape no quote with a backslash.
      return (name == NameForm::Bare || name == NameForm::SingleQuoted || name == NameForm::DoubleQuoted) &&
             (sep.text == ": " || sep.text == ":      ") &&
             (value.quote == 0 || (plain_quoted(value) && value.quote == '"'));
    case Context::Ini:
      return name == NameForm::Bare && (sep.kind == SepKind::Spaced || sep.text == "=" || sep.text == ":") &&
             (value.quote == 0 || (plain_quoted(value) && value.quote == '"'));
    case Context::Logfmt:
      return name == NameForm::Bare && !n.header && sep.text == "=" &&
             (value.kind == ValueKind::Word || (plain_quoted(value) && value.quote == '"'));
    case Context::ShellExport:
      return name == NameForm::Bare && !n.header && is_identifier(n.word) && sep.text == "=" &&
             (value.kind == ValueKind::Word || (plain_quoted(value) && value.quote == '"'));
    case Context::PythonList:
    case Context::PythonTuple:
      return name == NameForm::ListElement && (python_quoted(value) || value.kind == ValueKind::Word);
    case Context::ArgumentList:
      return name == NameForm::ListElement && python_quoted(value);
  }
  return false;
}

std::vector<Form> name_separator_value_forms() {
  Planter planter;
  std::vector<Form> forms;
  for (const ContextInfo& context : kContexts) {
    for (const NameFormInfo& name_form : kNameForms) {
      for (const Name& name : names()) {
        const auto rendered = render_name(name_form.form, name);
        if (!rendered) continue;
        for (const Separator& sep : separators()) {
          if (!name_takes(name_form.form, sep)) continue;
          for (const ValueForm& value_form : value_forms()) {
            if (!separator_takes(sep, value_form)) continue;
            if (!context_takes(context.context, name_form.form, name, sep, value_form)) continue;
            const Value value = make_value(value_form, planter);
            // A list's separator is the name's closing quote, ", " and the
            // value's opening quote: the name already carries its quote.
            const std::string pair = *rendered + sep.text + value.text;
            forms.push_back({{{"name form", name_form.label},
                              {"key word", name.word},
                              {"separator", sep.label},
                              {"value", value_form.label},
                              {"context", context.label}},
                             std::string(context.before) + pair + context.after,
                             {value.planted}});
          }
        }
      }
    }
    // A flag and its value as one element of an argument list.
    if (context.context == Context::ArgumentList) {
      for (const Name& name : names()) {
        const auto flag = render_name(NameForm::Flag, name);
        if (!flag) continue;
        const std::string w = planter.word();
        forms.push_back({{{"name form", "'--flag=value' element"},
                          {"key word", name.word},
                          {"separator", "="},
                          {"value", "a word"},
                          {"context", context.label}},
                         std::string(context.before) + "'" + *flag + "=" + w + "'" + context.after,
                         {w}});
      }
    }
  }
  return forms;
}

TEST(RedactLeak, NameSeparatorValueInContext) {
  expect_no_leak("name x separator x value x context", name_separator_value_forms());
}

// ---------------------------------------------------------------------------
// Records: a name or key member naming a credential (or, in a cookie record,
// any cookie), and its value member, in either order, a member between or
// not, in any case of the members' names.

std::vector<Form> record_forms() {
  Planter planter;
  std::vector<Form> forms;
  const std::vector<std::pair<std::string, std::string>> members = {
      {"name", "value"}, {"Name", "Value"}, {"NAME", "VALUE"}, {"key", "value"}, {"Key", "Value"}};
  // A header list's records name their header so too; their values are
  // drawn apart, so the forms above keep theirs.
  const std::vector<std::pair<std::string, std::string>> header_members = {{"header", "value"}, {"Header", "Value"}};
  Planter header_planter;
  enum class Order { NameFirst, ValueFirst, NameBetweenValue, ValueBetweenName };
  const std::pair<Order, const char*> orders[] = {{Order::NameFirst, "name first"},
                                                  {Order::ValueFirst, "value first"},
                                                  {Order::NameBetweenValue, "name, a member, value"},
                                                  {Order::ValueBetweenName, "value, a member, name"}};
  struct Style {
    char quote;
    const char* colon;
    const char* comma;
    const char* label;
    // Keyword arguments name their members bare, inside parentheses.
    bool arguments = false;
  };
  const Style styles[] = {{'"', ": ", ", ", "JSON"},
                          {'"', ":", ",", "compact JSON"},
                          {'\'', ": ", ", ", "a Python dict"},
                          {'\'', "=", ", ", "Python keyword arguments", true}};
  std::vector<std::string> credential_names;
  for (const Name& n : names()) credential_names.push_back(n.word);

  const auto record = [&](const Style& style, const std::string& name_member, const std::string& value_member,
                          const std::string& name, Order order, const std::string& value_text,
                          const std::string& between) {
    const std::string q(1, style.quote);
    const std::string mq = style.arguments ? "" : q;
    const std::string open = style.arguments ? "Header(" : "{";
    const std::string close = style.arguments ? ")" : "}";
    const std::string name_part = mq + name_member + mq + style.colon + q + name + q;
    const std::string value_part = mq + value_member + mq + style.colon + value_text;
    switch (order) {
      case Order::NameFirst:
        return open + name_part + style.comma + value_part + close;
      case Order::ValueFirst:
        return open + value_part + style.comma + name_part + close;
      case Order::NameBetweenValue:
        return open + name_part + style.comma + between + style.comma + value_part + close;
      case Order::ValueBetweenName:
        return open + value_part + style.comma + between + style.comma + name_part + close;
    }
    return std::string();
  };

  const auto add_records = [&](const std::vector<std::pair<std::string, std::string>>& member_names,
                               Planter& draw) {
    for (const Style& style : styles) {
      const std::string q(1, style.quote);
      const std::string between = (style.arguments ? "path" : q + "path" + q) + style.colon + q + "/" + q;
      const std::vector<std::string> prefixes =
          style.quote == '\'' ? std::vector<std::string>{"", "b"} : std::vector<std::string>{""};
      for (const auto& [name_member, value_member] : member_names) {
        for (const std::string& name : credential_names) {
          for (const auto& [order, order_label] : orders) {
            for (const std::string& prefix : prefixes) {
              for (const bool bearer : {false, true}) {
                std::string planted;
                std::string value_text;
                if (bearer) {
                  planted = draw.word() + draw.word();
                  value_text = prefix + q + "Bearer " + planted + q;
                } else {
                  planted = draw.word() + "; " + draw.word() + ", " + draw.word() + "} \\" + q + draw.word();
                  value_text = prefix + q + planted + q;
                }
                forms.push_back(
                    {{{"members", name_member + "/" + value_member},
                      {"key word", name},
                      {"order", order_label},
                      {"value", (prefix.empty() ? "" : "bytes, ") + std::string(bearer ? "Bearer token" : "punctuation")},
                      {"context", style.label}},
                     "[" + record(style, name_member, value_member, name, order, value_text, between) + "]",
                     {planted}});
              }
            }
          }
        }
      }
    }
  };
  add_records(members, planter);
  add_records(header_members, header_planter);

  // Cookie records: any cookie's name counts.
  const std::vector<std::string> cookie_names = {"sessionid", "csrftoken", "remember_user_token", "lang"};
  for (const std::string& cookie : cookie_names) {
    for (const auto& [order, order_label] : orders) {
      const std::string planted = planter.word() + planter.word();
      forms.push_back({{{"context", "a HAR cookies array"}, {"key word", cookie}, {"order", order_label}},
                       "\"cookies\": [" +
                           record(styles[0], "name", "value", cookie, order, "\"" + planted + "\"", "\"path\": \"/\"") +
                           "]",
                       {planted}});
    }
    for (const std::string& value_quote : {std::string("'"), std::string("\"")}) {
      const std::string planted = planter.word() + " " + planter.word();
      forms.push_back({{{"context", "a cookie record"},
                        {"key word", cookie},
                        {"order", "value last"},
                        {"value", value_quote + "quoted" + value_quote}},
                       "{'domain': '.example.org', 'expiry': 1797465600, 'httpOnly': True, 'name': '" + cookie +
                           "', 'path': '/', 'sameSite': 'Lax', 'secure': True, 'value': " + value_quote + planted +
                           value_quote + "}",
                       {planted}});
      const std::string planted_first = planter.word() + planter.word();
      forms.push_back({{{"context", "a cookie record"},
                        {"key word", cookie},
                        {"order", "value first"},
                        {"value", value_quote + "quoted" + value_quote}},
                       "{'value': " + value_quote + planted_first + value_quote +
                           ", 'domain': '.example.org', 'httpOnly': False, 'name': '" + cookie +
                           "', 'path': '/', 'secure': False}",
                       {planted_first}});
    }
  }
  return forms;
}

TEST(RedactLeak, RecordsHideTheirValueMember) { expect_no_leak("records", record_forms()); }

// ---------------------------------------------------------------------------
// curl's credential flags, on a shell line and as a Python argument list.

std::vector<Form> curl_forms() {
  Planter planter;
  std::vector<Form> forms;
  const std::vector<std::string> programs = {"curl", "curl.exe", "/usr/bin/curl"};
  struct Flag {
    std::string flag;
    std::string before;  // what the flag's value holds before the planted part
    std::string after;
  };
  const std::vector<Flag> flags = {
      {"-b", "sessionid=", ""},
      {"--cookie", "sessionid=", "; theme=dark"},
      {"-u", "ada:", ""},
      {"--user", "ada:", ""},
      {"--proxy-user", "ada:", ""},
      {"--oauth2-bearer", "", ""},
      {"-H", "Authorization: Bearer ", ""},
      {"-H", "Cookie: sid=", ""},
      {"-H", "X-Api-Key: ", ""},
      {"-H", "Proxy-Authorization: Basic ", ""},
  };
  for (const std::string& program : programs) {
    for (const Flag& f : flags) {
      const bool long_flag = f.flag.rfind("--", 0) == 0;
      const bool value_has_blank = has_blank(f.before) || has_blank(f.after);
      // On a shell line: after a blank, glued to a short flag or after a
      // long flag's "="; bare (when it holds no blank), single- or
      // double-quoted; a double-quoted part holding an escaped quote and a
      // blank inside the word.
      struct Attach {
        std::string text;
        const char* label;
      };
      std::vector<Attach> attaches = {{" ", "after a blank"}};
      if (long_flag)
        attaches.push_back({"=", "after ="});
      else
        attaches.push_back({"", "glued"});
      for (const Attach& attach : attaches) {
        const std::string plain = planter.word();
        if (!value_has_blank) {
          forms.push_back(
              {{{"program", program},
                {"flag", f.flag + " " + f.before},
                {"attached", attach.label},
                {"value", "a bare word"},
                {"context", "a shell line"}},
               program + " -sS " + f.flag + attach.text + f.before + plain + f.after + " https://example.org/api",
               {plain}});
        }
        for (const char quote : {'\'', '"'}) {
          const std::string q(1, quote);
          const std::string planted = planter.word() + " " + planter.word();
          forms.push_back({{{"program", program},
                            {"flag", f.flag + " " + f.before},
                            {"attached", attach.label},
                            {"value", q + "quoted" + q},
                            {"context", "a shell line"}},
                           program + " -sS " + f.flag + attach.text + q + f.before + planted + f.after + q +
                               " -o out.json https://example.org/api",
                           {planted}});
        }
        const std::string w1 = planter.word();
        const std::string w2 = planter.word();
        const std::string w3 = planter.word();
        const std::string escaped = w1 + "\\\"" + w2 + " " + w3;
        if (!value_has_blank) {
          forms.push_back(
              {{{"program", program},
                {"flag", f.flag + " " + f.before},
                {"attached", attach.label},
                {"value", "a double-quoted part holding \\\""},
                {"context", "a shell line"}},
               program + " " + f.flag + attach.text + f.before + "\"" + escaped + "\"" + f.after + " -o out.json",
               {escaped}});
        }
      }
      // As Python prints the argument list of a failed command: the flag
      // and its value as two elements, or (a long flag) as one with "=".
      const std::string planted = planter.word();
      forms.push_back({{{"program", program},
                        {"flag", f.flag + " " + f.before},
                        {"attached", "its own element"},
                        {"value", "a word"},
                        {"context", "a Python argument list"}},
                       "Command '['" + program + "', '-sS', '" + f.flag + "', '" + f.before + planted + f.after +
                           "', 'https://example.org/api']' returned non-zero exit status 22.",
                       {planted}});
      if (long_flag) {
        const std::string glued = planter.word();
        forms.push_back({{{"program", program},
                          {"flag", f.flag + " " + f.before},
                          {"attached", "= in one element"},
                          {"value", "a word"},
                          {"context", "a Python list"}},
                         "['" + program + "', '" + f.flag + "=" + f.before + glued + f.after + "', '-o', 'out.json']",
                         {glued}});
      }
    }
  }
  return forms;
}

TEST(RedactLeak, CurlCredentialFlags) { expect_no_leak("curl", curl_forms()); }

// ---------------------------------------------------------------------------
// Cookies and credentials as Python prints them.

std::vector<Form> python_print_forms() {
  Planter planter;
  std::vector<Form> forms;
  for (const std::string cookie : {"sessionid", "csrftoken", "lang"}) {
    const std::string w = planter.word() + planter.word();
    forms.push_back({{{"form", "a Morsel"}, {"key word", cookie}, {"value", "a word"}},
                     "<Morsel: " + cookie + "=" + w + "; Path=/; HttpOnly>",
                     {w}});
    const std::string quoted = planter.word() + " " + planter.word();
    forms.push_back({{{"form", "a Morsel"}, {"key word", cookie}, {"value", "\"quoted\""}},
                     "<Morsel: " + cookie + "=\"" + quoted + "\"; Path=/>",
                     {quoted}});
  }
  // A user and password pair, however the auth is spelled and cased.
  const std::vector<std::pair<std::string, std::string>> auths = {
      {"auth=(", ")"},         {"Auth=(", ")"},          {"AUTH = (", ")"},
      {"HTTPBasicAuth(", ")"}, {"HTTPDigestAuth(", ")"}, {"aiohttp.BasicAuth(", ")"},
      {"auth = (", ")"},       {"BASICAUTH(", ")"}};
  for (const auto& [open, close] : auths) {
    for (const std::string prefix : {"", "b"}) {
      for (const char quote : {'\'', '"'}) {
        const std::string q(1, quote);
        const std::string w = planter.word() + "; " + planter.word();
        forms.push_back({{{"form", "an auth pair"}, {"auth", open}, {"value", prefix + q + "quoted" + q}},
                         "requests.get(url, " + open + prefix + q + "ada" + q + ", " + prefix + q + w + q + close +
                             ", timeout=5)",
                         {w}});
      }
    }
  }
  return forms;
}

TEST(RedactLeak, PythonPrintsOfCookiesAndAuth) { expect_no_leak("Python prints", python_print_forms()); }

// ---------------------------------------------------------------------------
// Values told in words, printed by libraries, or glued to punctuation: a key
// word and linking words before its value; a validation error that names its
// field on the line above; cookie jars printed as dicts and an auth pair in a
// dict; long tokens inside quotes, brackets and paths; base64 cut by "/" and
// "+"; curl's flags on lines continued with a backslash.

std::vector<Form> spoken_and_printed_forms() {
  Planter planter;
  std::vector<Form> forms;
  const std::vector<std::string> openings = {"", "Your ", "access ", "Using "};
  const std::vector<std::pair<std::string, bool>> links = {
      {" is ", false},      {" is: ", true},         {" was ", false},     {" set to ", false},
      {" changed to ", false}, {" reset to: ", true}, {" for ada: ", true}, {" IS ", false}};
  const std::vector<std::pair<std::string, std::string>> line_contexts = {
      {"", ""}, {"2026-12-15 09:18:12,431 INFO tarnagent.server ", ""}, {"", " (kept for 30 days)"}};
  for (const Name& name : names()) {
    if (name.header) continue;
    for (const std::string& opening : openings) {
      for (const auto& [link, colon] : links) {
        for (const auto& [before, after] : line_contexts) {
          // After a ":" the value runs to the line's end, so nothing may
          // follow it that is not the value.
          if (colon && !after.empty()) continue;
          const std::string w = colon ? planter.word() + " " + planter.word() : planter.word();
          forms.push_back({{{"group", "linking words"}, {"key word", name.word}, {"opening", opening}, {"link", link},
                            {"context", before.empty() ? (after.empty() ? "a bare line" : "a line going on") : "a log line"}},
                           before + opening + name.word + link + w + after,
                           {w}});
          const std::string q = planter.word() + " " + planter.word();
          forms.push_back({{{"group", "linking words"}, {"key word", name.word}, {"opening", opening}, {"link", link},
                            {"value", "'quoted'"}},
                           before + opening + name.word + link + "'" + q + "'" + after,
                           {q}});
        }
      }
    }
  }
  // A validation error: the field's path alone on its line, the message on
  // the next with the input that failed.
  const std::vector<std::string> fields = {"api_key", "password", "token", "client_secret", "openai_api_key", "apiKey",
                                           "DB_PASS"};
  const std::vector<std::string> paths = {"", "settings.", "llm.providers.0."};
  const std::vector<std::string> messages = {
      "String should have at most 10 characters [type=string_too_long, ",
      "Input should be a valid URL, relative URL without a base [type=url_parsing, ",
      "Value error, key must start with sk- [type=value_error, "};
  for (const std::string& field : fields) {
    for (const std::string& path : paths) {
      for (const std::string& message : messages) {
        for (const std::string quote : {"'", "\"", ""}) {
          const std::string w = planter.word();
          forms.push_back({{{"group", "field above its input"}, {"key word", field}, {"path", path}, {"quote", quote}},
                           "1 validation error for Settings\n" + path + field + "\n  " + message + "input_value=" +
                               quote + w + quote + ", input_type=str]\n    For further information visit x",
                           {w},
                           /*whole_text_only=*/true});
        }
      }
    }
  }
  // Cookie jars as dicts, every cookie hidden whatever it is called.
  const std::vector<std::pair<std::string, std::string>> jars = {
      {"cookies={", "}"},        {"cookies: {", "}"},  {"\"cookies\": {", "}"}, {"'cookies': {", "}"},
      {"SimpleCookie({", "})"}, {"cookiejar_from_dict({", "})"}, {"Cookies = {", "}"}};
  for (const auto& [open, close] : jars) {
    for (const std::string cookie : {"sessionid", "sid", "csrftoken", "theme"}) {
      for (const char quote : {'\'', '"'}) {
        const std::string q(1, quote);
        for (const bool first : {true, false}) {
          const std::string w = planter.word() + planter.word();
          const std::string member = q + cookie + q + ": " + q + w + q;
          const std::string other = q + "lang" + q + ": " + q + "en" + q;
          forms.push_back({{{"group", "cookie dict"}, {"jar", open}, {"key word", cookie}, {"quote", q},
                            {"order", first ? "first" : "last"}},
                           "request " + open + (first ? member + ", " + other : other + ", " + member) + close + " sent",
                           {w}});
        }
      }
    }
  }
  // The auth pair inside a dict of keyword arguments.
  for (const std::string key : {"'auth': (", "\"auth\": [", "'Auth': (", "'proxy_auth': ("}) {
    for (const char quote : {'\'', '"'}) {
      const std::string q(1, quote);
      const std::string w = planter.word() + planter.word();
      const std::string close = key.back() == '(' ? ")" : "]";
      forms.push_back({{{"group", "auth in a dict"}, {"key", key}, {"quote", q}},
                       "kwargs={'timeout': 5, " + key + q + "ada" + q + ", " + q + w + q + close + "}",
                       {w}});
    }
  }
  // Long tokens glued to punctuation.
  const std::vector<std::string> token_prefixes = {"", "sk-proj-", "ghp_", "xoxb-", "AKIA"};
  const std::vector<std::pair<std::string, std::string>> wrappers = {
      {"'", "'"},   {"\"", "\""},   {"(", ")"},          {"[", "]"},   {"['", "']"},   {"{'openai': '", "'}"},
      {"keys=['", "', 'x']"}, {"", ","}, {"POST /bot123456:", "/getUpdates"}, {"<", ">"}, {"`", "`;"}};
  for (const std::string& prefix : token_prefixes) {
    for (const auto& [before, after] : wrappers) {
      std::string body;
      for (int i = 0; i < 5; ++i) body += planter.word();
      forms.push_back({{{"group", "glued long token"}, {"prefix", prefix}, {"wrapper", before + "..." + after}},
                       "sent " + before + prefix + body + after + " to the server",
                       {body}});
    }
  }
  // Base64 cut by "/" and "+" into runs shorter than a token.
  const std::vector<std::pair<std::string, std::string>> base64_contexts = {
      {"", ""},
      {"-----BEGIN PRIVATE KEY-----\n", "\n-----END PRIVATE KEY-----"},
      {"{\"blob\": \"", "\"}"},
      {"2026-12-15 09:18:12,431 INFO tarnagent.server data ", " received"}};
  for (const auto& [before, after] : base64_contexts) {
    for (const std::string& cut : {std::string("/+"), std::string("+/"), std::string("//")}) {
      for (const std::string pad : {"", "=", "=="}) {
        std::string body;
        for (int i = 0; i < 8; ++i) body += planter.word() + (i % 2 == 0 ? cut.substr(0, 1) : cut.substr(1, 1));
        body += planter.word() + pad;
        forms.push_back({{{"group", "base64"}, {"context", before.empty() ? "a bare line" : before.substr(0, 12)},
                          {"cut", cut}, {"pad", pad}},
                         before + body + after,
                         {body}});
      }
    }
  }
  // curl over several lines, each but the last ending in a backslash.
  const std::vector<std::pair<std::string, std::string>> continued = {
      {"-u ", "ada:"}, {"--user ", "ada:"}, {"-b ", "sid="}, {"--cookie ", "sid="}, {"--oauth2-bearer ", ""},
      {"-H 'Authorization: Bearer ", ""}};
  for (const std::string program : {"curl", "curl.exe"}) {
    for (const auto& [flag, before] : continued) {
      for (const std::string line_end : {" \\\n", " \\\r\n", "\\\n"}) {
        for (const std::size_t line : {std::size_t{1}, std::size_t{2}}) {
          const std::string w = planter.word();
          const std::string quote_end = flag.find('\'') != std::string::npos ? "'" : "";
          std::string text = program + " -sS https://example.org/api" + line_end;
          if (line == 2) text += "  -o out.json" + line_end;
          text += "  " + flag + before + w + quote_end + line_end + "  --max-time 5";
          forms.push_back({{{"group", "curl continued"}, {"program", program}, {"flag", flag}, {"line end", line_end},
                            {"line", std::to_string(line + 1)}},
                           text,
                           {w},
                           /*whole_text_only=*/true});
        }
      }
    }
  }
  return forms;
}

TEST(RedactLeak, SpokenAndPrintedForms) { expect_no_leak("spoken and printed", spoken_and_printed_forms()); }

// ---------------------------------------------------------------------------
// Values set apart from their names: on the line after it (a block scalar, a
// container's environment), inside an element, in a list named in the
// plural, glued to a client's -p flag, or after a short name.

std::vector<Form> set_apart_forms() {
  Planter planter;
  std::vector<Form> forms;
  const std::vector<std::string> names_of_values = {"password", "api_key", "token", "client_secret", "DB_PASS",
                                                    "passwd", "apiKey", "OPENAI_API_KEY", "MYSQL_PWD"};
  // A block scalar: the value on the line after "name: |".
  for (const std::string& name : names_of_values) {
    for (const std::string indicator : {"|", ">", "|-", ">-", "|+"}) {
      for (const std::string parent : {"", "auth:\n  ", "- "}) {
        const std::string w = planter.word() + " " + planter.word();
        const std::string indent = parent.empty() ? "  " : "    ";
        forms.push_back({{{"group", "block scalar"}, {"key word", name}, {"indicator", indicator}, {"parent", parent}},
                         parent + name + ": " + indicator + "\n" + indent + w + "\nnext: 1",
                         {w},
                         /*whole_text_only=*/true});
      }
    }
  }
  // A name and its value on two lines.
  for (const std::string& name : names_of_values) {
    for (const auto& [name_line, value_line] : std::vector<std::pair<std::string, std::string>>{
             {"- name: ", "\n  value: "}, {"  - name: ", "\n    value: "}, {"name: ", "\nvalue: "},
             {"- Name: ", "\n  Value: "}}) {
      for (const std::string quote : {"", "\"", "'"}) {
        const std::string w = planter.word();
        forms.push_back({{{"group", "name line, value line"}, {"key word", name}, {"layout", name_line}, {"quote", quote}},
                         "env:\n" + name_line + quote + name + quote + value_line + quote + w + quote + "\n- name: LANG",
                         {w},
                         /*whole_text_only=*/true});
      }
    }
  }
  // An element named after a secret.
  for (const std::string& name : names_of_values) {
    for (const std::string prefix : {"", "ns:"}) {
      for (const std::string attributes : {"", " type=\"string\""}) {
        const std::string w = planter.word() + " " + planter.word();
        forms.push_back({{{"group", "element"}, {"key word", name}, {"prefix", prefix}, {"attributes", attributes}},
                         "<user>ada</user><" + prefix + name + attributes + ">" + w + "</" + prefix + name + "><port>1</port>",
                         {w}});
      }
    }
  }
  // A list named in the plural.
  for (const std::string name :
       {"tokens", "api_keys", "refresh_tokens", "secrets", "passwords", "apiKeys", "API_KEYS", "TOKENS", "Secrets"}) {
    for (const std::string sep : {"=", ": ", " = ", "\": "}) {
      for (const char quote : {'\'', '"'}) {
        const std::string q(1, quote);
        const std::string w1 = planter.word();
        const std::string w2 = planter.word();
        const std::string open = sep == "\": " ? "\"" : "";
        forms.push_back({{{"group", "list named in the plural"}, {"name", name}, {"separator", sep}, {"quote", q}},
                         "config " + open + name + sep + "[" + q + w1 + q + ", " + q + w2 + q + "] loaded",
                         {w1, w2}});
      }
    }
  }
  // A name, a separator and a value, bare and quoted, in a few contexts.
  using Contexts = std::vector<std::pair<std::string, std::string>>;
  const auto name_value_forms = [&](const std::string& group, const std::vector<std::string>& names,
                                    const std::vector<std::string>& separators, const Contexts& contexts, char quote) {
    for (const std::string& name : names) {
      for (const std::string& sep : separators) {
        for (const auto& [before, after] : contexts) {
          const std::string w = planter.word();
          forms.push_back({{{"group", group}, {"name", name}, {"separator", sep}, {"context", before}},
                           before + name + sep + w + after,
                           {w}});
          const std::string q = planter.word() + " " + planter.word();
          forms.push_back({{{"group", group}, {"name", name}, {"separator", sep}, {"value", "quoted"}},
                           before + name + sep + quote + q + quote + after,
                           {q}});
        }
      }
    }
  };
  // "pass" alone, before ":" or "=".
  name_value_forms("pass alone", {"pass", "PASS", "Pass"}, {": ", ":", "=", " = ", ":    "},
                   {{"", ""}, {"db:\n  user: ada\n  ", "\n  port: 5432"}, {"user=ada ", " port=5432"}}, '"');
  // A session's id under its cookie's name, as frameworks call it.
  name_value_forms("session id",
                   {"sessionid", "session_id", "session-id", "SESSIONID", "SessionId", "JSESSIONID", "PHPSESSID", "sessid"},
                   {"=", ": ", " = ", ":"},
                   {{"", ""}, {"user=ada ", "; Path=/; HttpOnly"}, {"cookie jar: ", " theme=dark"}}, '\'');
  // A password glued to -p.
  for (const std::string program : {"mysql", "mysqldump", "/usr/bin/mysql", "mysqladmin"}) {
    for (const std::string before : {" -u root", " -h db.example.org -u root", ""}) {
      for (const std::string quote : {"", "'", "\""}) {
        const std::string w = planter.word();
        forms.push_back({{{"group", "-p"}, {"program", program}, {"before", before}, {"quote", quote}},
                         "$ " + program + before + " -p" + quote + w + quote + " shop < dump.sql",
                         {w}});
      }
    }
  }
  return forms;
}

TEST(RedactLeak, ValuesSetApartFromTheirNames) { expect_no_leak("set apart", set_apart_forms()); }

// ---------------------------------------------------------------------------
// Words before a key word's form change nothing: each form of a name, a
// separator and a value on a bare line, after one to four words drawn from
// prose, from the names themselves (a short name's value is then the key
// word after it) and from names glued to a word before them
// ("staplePDB_PASS").

std::vector<Form> forms_after_words() {
  const std::vector<std::string> prose = {"horse", "battery", "apixpiresct", "the", "upstream", "said", "ok",
                                          "2026-12-17", "x", "Done."};
  std::vector<std::string> names_before;
  for (const Name& name : names()) {
    if (has_blank(name.word)) continue;
    names_before.push_back(name.word);
    names_before.push_back("stapleP" + name.word);  // glued to a word before it
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  const auto prose_words = [&] {
    std::string words;
    for (std::size_t i = 0, count = next() % 4; i < count; ++i) words += prose[next() % prose.size()] + " ";
    return words;
  };
  std::vector<Form> forms;
  for (const Form& form : name_separator_value_forms()) {
    if (form.axes.back().second != std::string("a bare line")) continue;
    // Prose alone, and a name (each name before every form whose value is
    // one word, one name in turn before the others).
    std::vector<std::string> befores = {prose_words() + prose[next() % prose.size()] + " "};
    if (form.axes[3].second == std::string("a word")) {
      for (const std::string& name : names_before) befores.push_back(prose_words() + name + " ");
    } else {
      befores.push_back(prose_words() + names_before[next() % names_before.size()] + " ");
    }
    for (const std::string& before : befores) {
      Form moved = form;
      moved.axes.emplace_back("words before", before);
      moved.text = before + form.text;
      forms.push_back(std::move(moved));
    }
  }
  return forms;
}

TEST(RedactLeak, WordsBeforeAKeyWordChangeNothing) {
  expect_no_leak("words before a key word", forms_after_words());
}

// ---------------------------------------------------------------------------
// The forms each row of the scrubbers' table names beside it as the forms it
// hides, each with a value of its own: the table's examples join the forms
// generated here, and a form a row lists is tried among all the others.

std::vector<Form> row_forms() {
  Planter planter;
  std::vector<Form> forms;
  for (const scrub::ShapeRow& row : scrub::shape_rows()) {
    for (const std::string_view example : row.hides) {
      const std::string value = planter.word();
      std::string text(example);
      text.replace(text.find("%v"), 2, value);
      const bool lines = text.find('\n') != std::string::npos;
      forms.push_back({{{"row", std::string(row.name)}}, text, {value}, lines});
    }
  }
  return forms;
}

TEST(RedactLeak, EveryFormTheTablesRowsHide) { expect_no_leak("the table's rows", row_forms()); }

// ---------------------------------------------------------------------------
// Every form of the groups above in one text, each on lines of its own. The
// scrubbers keep answers for the names and shapes met earlier in a text; in
// a text this varied, an answer kept for one form must never be given to
// another.

TEST(RedactLeak, EveryFormAmongAllTheOthers) {
  std::vector<Form> forms;
  for (std::vector<Form> group : {name_separator_value_forms(), record_forms(), curl_forms(), python_print_forms(),
                                  spoken_and_printed_forms(), set_apart_forms(), row_forms()}) {
    forms.insert(forms.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  }
  // A road that scrubs line by line is given only the forms it can see.
  std::string text, text_by_lines;
  for (const Form& form : forms) {
    text += form.text + "\n";
    if (!form.whole_text_only) text_by_lines += form.text + "\n";
  }
  const auto key_of_piece = [](std::string_view piece) {
    std::uint32_t key = 0;
    for (const char c : piece) key = key << 8 | static_cast<unsigned char>(c);
    return key;
  };
  for (const Road& road : scrub_roads()) {
    std::string out;
    ASSERT_NO_THROW(out = road.scrub(road.whole_text ? text : text_by_lines)) << road.name;
    std::set<std::uint32_t> shown;
    for (std::size_t i = 0; i + 4 <= out.size(); ++i) shown.insert(key_of_piece(std::string_view(out).substr(i, 4)));
    std::size_t leaking = 0;
    std::ostringstream first;
    for (const Form& form : forms) {
      if (form.whole_text_only && !road.whole_text) continue;
      std::optional<std::string> piece_shown;
      for (const std::string& value : form.planted) {
        for (const std::string& piece : pieces_of(value)) {
          // Other forms show string prefixes and names beside punctuation
          // (", Rb'"): a piece is looked for here only when it holds a digit,
          // as every piece inside a planted word does.
          if (piece.find_first_of("0123456789") == std::string::npos) continue;
          if (!piece_shown && shown.contains(key_of_piece(piece))) piece_shown = piece;
        }
      }
      if (!piece_shown) continue;
      if (++leaking <= kShownFailures) {
        first << "  " << label_of(form) << ": \"" << *piece_shown << "\" shown\n    in: " << escape_for_output(form.text)
              << "\n";
      }
    }
    EXPECT_EQ(leaking, 0u) << road.name << ": " << leaking << " of " << forms.size()
                           << " forms show a piece of their value\n"
                           << first.str();
  }
  std::printf("leak forms: %zu (every form in one text)\n", forms.size());
}

// ---------------------------------------------------------------------------
// Prose that only looks like a flag or a key word stays as it is.

TEST(RedactLeak, ProseStaysAsItIs) {
  const std::vector<std::string> rows = {
      "grep -b pattern notes.txt",
      "tar -b 20 -cf backup.tar notes",
      "sort -u names.txt --user ada",
      "du -b notes.txt",
      // Words that name a secret elsewhere, here in prose and shell output.
      "pwd printed the folder",
      "passwd: password updated successfully",
      "test_pass rate",
      "Cookie Policy updated",
      "the test_pass count fell",
      "Proxy-Authorization required",
      "Pass: 12  Fail: 0",
      "tests pass: all green",
      "all tests pass",
      "the sessionid was rotated",
      "session id: none yet",
      "sessions: 3 open",
  };
  for (const std::string& row : rows) {
    for (const Road& road : scrub_roads()) {
      std::string out;
      EXPECT_NO_THROW(out = road.scrub(row)) << row << " [" << road.name << "]";
      EXPECT_EQ(out, row) << road.name;
    }
  }
  std::printf("leak forms: %zu (prose)\n", rows.size());
}


// ---------------------------------------------------------------------------
// Values the host holds, planted through the vault: every form of the groups
// above, and free prose around a value with no key word before it (glued to
// punctuation, after a linking word, inside a printed dict, a path or a
// validation error), the value printed as it is, as JSON writes it and
// percent-encoded. Each runs through the real roads: a line of app.log, a
// line of the event log, the diagnostic report (as an event, a core log
// line, the core's stderr and the core's own version) and the report's
// answer with it as the launch error. No piece of a held value shows on any.
// The same forms again with their values handed to a core that refuses
// them, as a broker's credentials: stored nowhere, yet no piece shows.

std::vector<Form> free_prose_forms() {
  Planter planter;
  const std::vector<std::pair<std::string, std::string>> sentences = {
      {"after a verb", "the upstream answered @ and gave up"},
      {"a linking word", "access token is @"},
      {"a linking word and ':'", "Your API key is: @"},
      {"set to", "password set to @"},
      {"for a user", "Using token for ada: @"},
      {"a validation error",
       "api_key\n  String should have at most 10 characters [type=string_too_long, input_value='@', "
       "input_type=str]"},
      {"a cookie jar", "cookies={'sessionid': '@', 'theme': 'dark'}"},
      {"auth in keyword arguments", "{'auth': ('ada', '@')}"},
      {"a dict's value", "{'openai': '@'}"},
      {"in parentheses", "(@)"},
      {"in a list", "keys=['@']"},
      {"in a path", "POST /bot123456:@/getUpdates"},
      {"alone", "@"},
  };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> printings = {
      {"as it is", [](const std::string& v) { return v; }},
      {"as JSON writes it", [](const std::string& v) { return nlohmann::json(v).dump(); }},
      {"percent-encoded", [](const std::string& v) { return url::percent_encode(v); }},
      {"in base64", [](const std::string& v) { return base64_encode(v); }},
      {"in URL-safe base64 after a user", [](const std::string& v) { return base64url_encode("ada:" + v); }},
      {"in base64 after a user and a blank byte", [](const std::string& v) { return base64_encode(std::string("\0ad\0", 4) + v); }},
  };
  // What may stand right before and after a printing: stray escapes and
  // percent signs, which must not throw the search out of step.
  const std::vector<std::pair<std::string, std::string>> strays = {
      {"", ""}, {"%", "%"}, {"%4", "%c"}, {"\\", "\\"}, {"\\\\", "\\u00"}, {"\\u00", "%25"}, {"%25", "\\x"}, {"\"", "'"},
  };
  std::vector<Form> forms;
  for (const auto& [sentence, text] : sentences) {
    for (const auto& [printing, print] : printings) {
      for (const auto& [stray_before, stray_after] : strays) {
        // Characters that each printing writes apart: a slash, a plus, a
        // blank, a quote and a backslash.
        const std::string value = planter.word() + "/" + planter.word() + "+" + planter.word() + " \"" +
                                  planter.word() + "\\" + planter.word();
        const std::string printed = print(value);
        std::string line = text;
        line.replace(line.find('@'), 1, stray_before + printed + stray_after);
        Form form{{{"sentence", sentence}, {"printed", printing}, {"stray", stray_before + " " + stray_after}},
                  line,
                  {value}};
        if (printing.find("base64") != std::string::npos) form.printed = {printed};
        forms.push_back(std::move(form));
      }
    }
  }
  return forms;
}

// Secret names the vault keeps values under, in turn.
constexpr std::string_view kHeldUnder[] = {"llm/LLM_API_KEY", "app/AUTH_SESSION_TOKEN", "gateway/SLACK_BOT_TOKEN",
                                           "llm-provider/openai", "plugin/weather", "gateway/EMAIL_PASSWORD"};

// Names a broker's credentials carry values under, in turn.
constexpr std::string_view kHandedUnder[] = {"access_token", "api_secret", "pin", "totp_secret", "password"};

class HeldValueRoads : public secrets::MemoryVault {
 protected:
  void SetUp() override {
    secrets::MemoryVault::SetUp();
    testing::forget_held_secrets();
    testing::forget_logs_dirs();
    std::filesystem::create_directories(logs_);
    record_app_log_dir(logs_);
    install_app_logger();
    events_.set_path(logs_ / "app-events.log");
  }
  void TearDown() override {
    log::set_sink(nullptr);
    testing::forget_logs_dirs();
    testing::forget_held_secrets();
    secrets::MemoryVault::TearDown();
  }

  // What each road made of `text`.
  std::vector<std::pair<std::string, std::string>> roads_of(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto before = std::filesystem::exists(logs_ / "app.log") ? std::filesystem::file_size(logs_ / "app.log") : 0;
    log::error("core", text);
    std::ifstream app_log(logs_ / "app.log", std::ios::binary);
    app_log.seekg(static_cast<std::streamoff>(before));
    out.emplace_back("app.log", std::string(std::istreambuf_iterator<char>(app_log), {}));

    events_.append("core", "failed", text);
    const std::string event_line = events_.recent(1).back();
    out.emplace_back("event log", event_line);

    tarn::testing::write_text(tmp_ / "tarnagent.log", text + "\n");
    diagnostics::ReportInputs in;
    in.report_id = "TA-0000-0003";
    in.generated = "2026-12-16 09:00:00 +0000";
    in.app_version = "0.2.18";
    in.build_number = "20";
    in.home = std::string(kHome);
    in.data_dir = tmp_ / "data";
    in.event_lines = {event_line};
    in.core_lines = diagnostics::read_core_log_tail(tmp_ / "tarnagent.log", in.home);
    in.core_state = "ready";
    in.stderr_tail = redact_log_lines(text, in.home);
    in.state_body = nlohmann::json{{"version", text}}.dump();
    in.env_fact = "absent";
    const diagnostics::ReportText report = diagnostics::compose_report(in);
    out.emplace_back("report", report.text);

    const diagnostics::DiagnosticPreview preview{"0123456789abcdef0123456789abcdef", in.report_id, report.text,
                                                 report.app_events, report.core_lines};
    diagnostics::AnswerFacts facts;
    facts.core = {"failed", 1, text};
    out.emplace_back("report's answer", diagnostics::preview_answer(preview, facts).dump());
    return out;
  }

  void expect_no_road_shows(const std::string& how, const std::vector<Form>& forms,
                            const std::function<void(const Form&)>& plant);

  tarn::testing::TempDir tmp_;
  std::filesystem::path logs_ = tmp_ / "logs";
  EventLog events_;
};

// Every generated form and the free prose.
std::vector<Form> held_value_forms() {
  std::vector<Form> forms = free_prose_forms();
  for (std::vector<Form> group : {name_separator_value_forms(), record_forms(), curl_forms(), python_print_forms(),
                                  spoken_and_printed_forms(), set_apart_forms()}) {
    forms.insert(forms.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  }
  return forms;
}

// Runs each form through the roads after `plant` made its values the host's
// (each form's values alone, so the held set stays small); fails the test
// with the first forms that show a piece of a value.
void HeldValueRoads::expect_no_road_shows(const std::string& how, const std::vector<Form>& forms,
                                          const std::function<void(const Form&)>& plant) {
  std::size_t leaking = 0;
  std::ostringstream first;
  for (const Form& form : forms) {
    testing::forget_held_secrets();
    plant(form);
    for (auto& [road, out] : roads_of(form.text)) {
      // The report names the data folder, whose random name may share four
      // characters with a planted value.
      for (std::size_t at; (at = out.find(tmp_.path().string())) != std::string::npos;) {
        out.replace(at, tmp_.path().string().size(), "<tmp>");
      }
      std::optional<std::string> shown;
      std::vector<std::string> watched = form.planted;
      watched.insert(watched.end(), form.printed.begin(), form.printed.end());
      for (const std::string& value : watched) {
        for (const std::string& piece : pieces_of(value)) {
          // The report's fixed texts hold pieces such as "Ls, " ("URLs, "):
          // a piece counts when it holds a digit, as every piece inside a
          // planted word does.
          if (piece.find_first_of("0123456789") == std::string::npos) continue;
          if (!shown && out.find(piece) != std::string::npos) shown = piece;
        }
      }
      if (!shown) continue;
      if (++leaking <= kShownFailures) {
        first << "  " << label_of(form) << " on " << road << ": \"" << *shown << "\" shown\n    in:  "
              << escape_for_output(form.text) << "\n    out: " << escape_for_output(out) << "\n";
      }
      break;
    }
  }
  EXPECT_EQ(leaking, 0u) << leaking << " of " << forms.size() << " forms show a piece of a value " << how << "\n"
                         << first.str();
  std::printf("leak forms: %zu (%s, on app.log, the event log, the report and its answer)\n", forms.size(),
              how.c_str());
}

TEST_F(HeldValueRoads, NoPieceOfAValueTheVaultHoldsShowsOnAnyRoad) {
  std::size_t stored = 0;
  expect_no_road_shows("held through the vault", held_value_forms(), [&](const Form& form) {
    for (const std::string& value : form.planted) {
      ASSERT_TRUE(secrets::vault_set(kHeldUnder[stored++ % std::size(kHeldUnder)], value).ok());
    }
  });
}

// The values handed to a core that refuses them (a mistyped broker
// credential: the usual case), stored nowhere, then printed by that core.
TEST_F(HeldValueRoads, NoPieceOfAValueHandedToTheCoreAndRefusedShowsOnAnyRoad) {
  core::test::ScriptedListener core;
  core::test::Script refused;
  refused.answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}";
  core.set_scripts({refused});
  const core::CoreEndpoint endpoint = core::test::endpoint_of_this_process(core.port());

  const std::vector<Form> forms = held_value_forms();
  std::size_t handed = 0;
  expect_no_road_shows("handed to the core and refused", forms, [&](const Form& form) {
    nlohmann::json credentials = nlohmann::json::object();
    for (const std::string& value : form.planted) {
      credentials[std::string(kHandedUnder[handed++ % std::size(kHandedUnder)])] = value;
    }
    const nlohmann::json body = {{"connection_id", "0123456789abcdef0123456789abcdef"}, {"credentials", credentials}};
    const auto answer = test::on_shell(auth::hand_off_broker_credentials(endpoint, body));
    ASSERT_EQ(answer.ok() ? std::string("ok") : answer.error(), auth::kCredentialHandOffRefused) << label_of(form);
  });
  EXPECT_EQ(static_cast<std::size_t>(core.connections()), forms.size()) << "each form's values reached the core";
}

// A user and password under a sign-in's name (basic_auth, HTTP_AUTH,
// proxy_auth, httpAuth, a [user, password] pair, a plugin's nested settings)
// are the host's from the moment a document carries them to the core or the
// vault keeps it: the document printed back in its own format, the pair on a
// client's connecting line and the password alone show no password on any
// road.
class AuthPairNames : public HeldValueRoads {};

TEST_F(AuthPairNames, AUserAndPasswordUnderASignInsNameAreHiddenOnEveryRoad) {
  const struct {
    const char* document;
    nlohmann::json carried;
    std::string password;
    std::string printed;  // the document as its format prints it
  } documents[] = {
      {"JSON", {{"basic_auth", "ada:Pw7Hn2Kd4xQz9"}}, "Pw7Hn2Kd4xQz9",
       R"(config loaded: {"basic_auth": "ada:Pw7Hn2Kd4xQz9", "hosts": ["es.example"]})"},
      {".env", {{"BASIC_AUTH", "ada:Hn4Rt8Vb2Lq6"}}, "Hn4Rt8Vb2Lq6", "loaded .env: BASIC_AUTH=ada:Hn4Rt8Vb2Lq6"},
      {"YAML", {{"proxy", {{"url", "http://proxy.example:3128"}, {"proxy_auth", "ada:Px3Mv7Wd5Ks1"}}}}, "Px3Mv7Wd5Ks1",
       "  proxy_auth: ada:Px3Mv7Wd5Ks1"},
      {"a Python dict", {{"http_auth", "ada:Dg6Tz2Yc9Hf4"}}, "Dg6Tz2Yc9Hf4",
       "Elasticsearch({'http_auth': 'ada:Dg6Tz2Yc9Hf4', 'verify_certs': True})"},
      {"a [user, password] pair", {{"http_auth", {"ada", "Pr5Jw8Xn3Mb7"}}}, "Pr5Jw8Xn3Mb7",
       "client kwargs: http_auth=('ada', 'Pr5Jw8Xn3Mb7')"},
      {"a plugin's nested settings",
       {{"plugin", "search-cluster"},
        {"settings", {{"clusters", {{{"host", "es.example"}, {"basic_auth", "ada:Nt9Ql4Gv6Zr2"}}}}}}},
       "Nt9Ql4Gv6Zr2", "settings.clusters[0] = {host: es.example, basic_auth: ada:Nt9Ql4Gv6Zr2}"},
      {"camel and upper-case names", {{"httpAuth", "ada:Cm2Uv7Kx4Pe8"}, {"DIGEST_AUTH", "ada:Cm2Uv7Kx4Pe8"}},
       "Cm2Uv7Kx4Pe8", "new Client({httpAuth: 'ada:Cm2Uv7Kx4Pe8', node: 'es.example'})"},
  };
  const struct {
    const char* how;
    std::function<void(const nlohmann::json&)> carry;
  } ways[] = {
      {"handed to the core", [](const nlohmann::json& document) { secrets::hold_handed_secrets(document); }},
      {"kept by the vault",
       [](const nlohmann::json& document) {
         ASSERT_TRUE(secrets::vault_set("gateway/SEARCH_CLUSTER", document.dump()).ok());
       }},
  };
  for (const auto& way : ways) {
    for (const auto& document : documents) {
      testing::forget_held_secrets();
      way.carry(document.carried);
      const std::string lines[] = {
          document.printed,
          "elasticsearch: connecting with ada:" + document.password + " to es.example",
          "proxy answered 407 for " + document.password,
      };
      for (const std::string& line : lines) {
        for (const auto& [road, out] : roads_of(line)) {
          const std::size_t at = out.find(document.password);
          EXPECT_EQ(at, std::string::npos) << document.document << " " << way.how << " on " << road << ": "
                                           << escape_for_output(out.substr(at < 80 ? 0 : at - 80, 200));
        }
      }
    }
  }
}

// Lines with no secret in them come through every road as written while the
// vault holds secrets and readable settings beside them: Python tracebacks
// with their files' paths, paths with digits, model names, versions and
// readable settings, the prose the scrubbers' table keeps, bare and after a log
// record's head.
std::vector<std::string> lines_to_keep() {
  const std::vector<std::string> files = {
      "/usr/lib/python3.12/asyncio/base_events.py",
      "/usr/lib/python3.12/concurrent/futures/thread.py",
      "~/.local/share/tarnagent/venv/lib/python3.12/site-packages/httpx/_client.py",
      "~/.local/share/tarnagent/venv/lib/python3.12/site-packages/kiteconnect/connect.py",
      "/opt/tarnagent/core/tarnagent/brokers/kite_v3.py",
      "/opt/tarnagent/core/tarnagent/research/report_2026.py",
      "~/projects/tarn-agent-2/core/tarnagent/server.py",
      "/srv/app/releases/2026-12-17/tarnagent/ipo/calendar_v2.py",
  };
  const std::vector<std::string> paths = {
      "~/Downloads/report-2026-12-17.txt",
      "~/Downloads/statements/2026/q4/holdings-2026-12-17.csv",
      "~/Documents/exports/portfolio_2026-q4/holdings.csv",
      "/var/lib/tarnagent/cache/v2/charts/nifty50-2026-12.png",
      "/tmp/tarnagent-1000/speech/utterance-0042.wav",
      "~/.config/tarnagent/plugins/weather-v1.2.0/manifest.json",
  };
  const std::vector<std::string> models = {"gemini-2.5-flash-lite", "gpt-4o-mini", "llama3.1:8b", "claude-3-haiku",
                                           "mistral-small-2409", "qwen2.5-coder:7b"};
  const std::vector<std::string> settings = {
      "port=8080",       "region: ap-south-1",  "timeout_seconds = 30",           "retries=3 backoff=1.5",
      "scope: orders.read", "client_id=kite-client-0042", "expires_at=2026-12-31T00:00:00Z",
      "LLM_MODEL=gemini-2.5-flash-lite", "log_level=info", "redirect_uri is set"};
  std::vector<std::string> lines = {"Traceback (most recent call last):",
                                    "tarnagent 0.2.18 starting on linux x86_64",
                                    // The TLS errors a held certificate chain shares words with.
                                    "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed",
                                    "ssl.SSLCertVerificationError: [SSL: CERTIFICATE_VERIFY_FAILED] certificate "
                                    "verify failed: self-signed certificate in certificate chain (_ssl.c:1006)",
                                    "unable to get local issuer certificate",
                                    "requests 2.32.3, kiteconnect 5.0.1, websockets 13.1",
                                    "python 3.12.7 (main, Oct  2 2026, 10:12:03)"};
  for (const std::string& file : files) {
    for (const std::string at : {"line 12, in run_until_complete", "line 691, in _send_single_request",
                                 "line 1060, in place_order"}) {
      lines.push_back("  File \"" + file + "\", " + at);
    }
    lines.push_back("ModuleNotFoundError: No module named 'kiteconnect' (from " + file + ")");
  }
  for (const std::string& path : paths) {
    lines.push_back("could not open '" + path + "': No such file or directory");
    lines.push_back("writing \"" + path + "\" (412 KiB)");
    // Bare, a word of 32 token characters is hidden whatever it is; after
    // "~" it is no such word.
    if (path.size() < 32 || path[0] == '~') {
      lines.push_back("saved " + path);
      lines.push_back("moved " + path + " aside");
    }
  }
  for (const std::string& model : models) {
    for (const std::string& form : {"using model " + model, "model=" + model + " temperature=0.2",
                                    "{\"model\": \"" + model + "\", \"stream\": true}"}) {
      lines.push_back(form);
    }
  }
  for (const std::string& setting : settings) lines.push_back("settings: " + setting);
  // The prose each row of the scrubbers' table keeps as written; prose of
  // several lines is the table test's alone (a road here writes each line
  // apart).
  for (const scrub::ShapeRow& row : scrub::shape_rows()) {
    for (const std::string_view prose : row.keeps) {
      if (prose.find('\n') == std::string_view::npos) lines.emplace_back(prose);
    }
  }
  const std::size_t bare = lines.size();
  for (std::size_t i = 0; i < bare; ++i) lines.push_back("2026-12-17 09:12:03,512 ERROR tarnagent.core: " + lines[i]);
  return lines;
}

TEST_F(HeldValueRoads, LinesWithoutASecretComeThroughEveryRoadAsWritten) {
  ASSERT_TRUE(secrets::vault_set("llm/LLM_API_KEY", "Lk5Mn8Bv2Cx6").ok());
  ASSERT_TRUE(secrets::vault_set("llm/LLM_MODEL", "gemini-2.5-flash-lite").ok());
  ASSERT_TRUE(secrets::vault_set("brokers/kite",
                                 R"({"credentials": {"api_key": "Ka4Pi7Ke2Yq", "client_id": "kite-client-0042",)"
                                 R"( "redirect_uri": "http://127.0.0.1:5000/callback", "type": "password",)"
                                 R"( "expires_at": "2026-12-31T00:00:00Z", "model": "gpt-4o-mini"}})")
                  .ok());
  // A record whose ordinary words hold or end like a secret's word, and
  // whose readable names follow one, beside its secrets: only the secrets
  // are held.
  ASSERT_TRUE(secrets::vault_set("gateway/NEWS_WATCH",
                                 R"({"keywords": "reliance industries", "keyboard_layout": "us-altgr-intl",)"
                                 R"( "bypass_list": "localhost,127.0.0.1", "passenger": "Ada Lovelace",)"
                                 R"( "compassHeading": "north-north-west", "token_expires_at": "2027-01-15T08:30:00Z",)"
                                 R"( "api_key_id": "kid-primary-2026", "cookie_domain": "news.example.org",)"
                                 R"( "api_key": "Nw7Kd3Pq9Zx4", "password": "Np5Hs8Lt2Wc6",)"
                                 R"( "auth": {"provider": "microsoft-entra", "flow": "client-credentials"},)"
                                 R"( "expires_in": "two-hours-left", "token_list": ["Tl6Vb2Nm8Qx3"],)"
                                 // Ordinary neighbours of the sign-in's names.
                                 R"( "auth_method": "client-secret-post", "oauth_provider": "login-example-org",)"
                                 R"( "bearer_format": "signed-web-token", "token_type": "Bearer",)"
                                 // A menu's mnemonics, bearers of other things, header names
                                 // kept as settings, switches under a sign-in's name.
                                 R"( "use_mnemonic": "underline", "show_mnemonics": "always-on",)"
                                 R"( "mnemonic_modifier": "Alt-Shift", "cupbearer": "Ganymede of Troy",)"
                                 R"( "ring_bearer": "Frodo Baggins", "auth_header": "X-Forwarded-User",)"
                                 R"( "authorization_header": "Authorization", "proxy_auth_header": "Proxy-Authorization",)"
                                 R"( "basic_auth": "disabled", "proxy_auth": "required", "http_auth": "optional",)"
                                 R"( "csrf": "double-submit", "client_secret": "Basic credentials for the staging cluster"})")
                  .ok());
  for (const char* secret : {"Nw7Kd3Pq9Zx4", "Np5Hs8Lt2Wc6", "Tl6Vb2Nm8Qx3"}) {
    for (const auto& [road, out] : roads_of(std::string("news login with ") + secret + " refused")) {
      EXPECT_EQ(out.find(secret), std::string::npos) << road << ": " << out;
    }
  }
  // A value too long to hold whole, held by its runs: a certificate chain.
  const std::string chain = tarn::testing::certificate_chain(70 * 1024);
  ASSERT_TRUE(secrets::vault_set("gateway/SLACK_BOT_TOKEN", chain).ok());
  // How often a line with nothing to hide stands on each road.
  std::map<std::string, std::size_t> expected;
  for (const auto& [road, out] : roads_of("nothing to see here")) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = out.find("nothing to see here", at)) != std::string::npos; ++at) ++count;
    expected[road] = count;
  }
  std::vector<std::string> lines = lines_to_keep();
  for (const char* line : {"searching news for reliance industries", "keyboard layout us-altgr-intl loaded",
                           "proxy bypass list: localhost,127.0.0.1", "booking for passenger Ada Lovelace",
                           "heading north-north-west", "session ends 2027-01-15T08:30:00Z",
                           "signed by kid-primary-2026", "cookies set for news.example.org",
                           "signing in through microsoft-entra with client-credentials",
                           "two-hours-left before the news session ends",
                           "signing in by client-secret-post at login-example-org",
                           "tokens arrive as signed-web-token", "token_type: \"Bearer\"",
                           "menu labels underline their mnemonics, always-on", "mnemonics open with Alt-Shift",
                           "the cupbearer Ganymede of Troy", "the ring goes with Frodo Baggins",
                           "request refused without Authorization", "trusting X-Forwarded-User from the proxy",
                           "answered 407 without a Proxy-Authorization header", "sign-in switches: disabled, optional",
                           "a login is required first", "csrf mode double-submit",
                           "connecting with credentials for the staging cluster"}) {
    lines.emplace_back(line);
  }
  std::size_t changed = 0;
  std::ostringstream first;
  for (const std::string& line : lines) {
    for (const auto& [road, out] : roads_of(line)) {
      // The report's answer is JSON: the line stands there as JSON writes it.
      // The report's stderr section drops the blanks that begin a line.
      const std::string trimmed = line.substr(line.find_first_not_of(' '));
      const std::string dumped = nlohmann::json(trimmed).dump();
      const std::string written = road == "report's answer" ? dumped.substr(1, dumped.size() - 2) : trimmed;
      std::size_t count = 0;
      for (std::size_t at = 0; (at = out.find(written, at)) != std::string::npos; ++at) ++count;
      if (count == expected[road]) continue;
      if (++changed <= kShownFailures) {
        first << "  on " << road << " (" << count << " of " << expected[road] << "):\n    in:  "
              << escape_for_output(line) << "\n    out: " << escape_for_output(out.substr(0, 2000)) << "\n";
      }
    }
  }
  // The chain is held: 16 bytes of it in a row show on no road.
  for (std::size_t at = 100; at + 16 <= chain.size(); at += 7'919) {
    const std::string run = chain.substr(at, 16);
    if (run.find('\n') != std::string::npos) continue;
    for (const auto& [road, out] : roads_of("peer sent " + run)) {
      EXPECT_EQ(out.find(run), std::string::npos) << "the chain's run at " << at << " on " << road;
    }
  }
  EXPECT_GT(expected["app.log"], 0u);
  EXPECT_EQ(changed, 0u) << changed << " of " << lines.size() * expected.size()
                         << " lines and roads changed a line\n"
                         << first.str();
  std::printf("kept lines: %zu, each on app.log, the event log, the report and its answer\n", lines.size());
}

}  // namespace
}  // namespace tarn::logs
