// Secrets written the ways programs and people write them, for the tests that
// prove no log text the host keeps or hands out carries one: each row is a
// line of log text and the secret value inside it. Every value is short and
// plain, so only a key word in front of it can give it away; the rows hold
// the spellings a key word comes in (glued, spaced, camelCase, kebab-case,
// upper case, two words), every secret name the vault keeps, and credential
// headers whose secret is not the first word of their value, in every shape
// programs print them (support/credential_header_rows.hpp).
//
// Also here: the warning the vault logs when it keeps credentials in a file,
// produced by the real start-up choice, for the tests that prove the
// scrubbers leave this fixed sentence of ours whole.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "secrets/backend_choice.hpp"
#include "secrets/vault.hpp"
#include "support/credential_header_rows.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/secret_names.hpp"

namespace tarn::testing {

struct SecretRow {
  std::string name;
  std::string text;    // a line of log text
  std::string secret;  // the value in it that must never be written out
};

inline std::vector<SecretRow> secret_rows() {
  std::vector<SecretRow> rows = {
      {"key and value glued by =", "retrying with api_key=Zq8Lm2Xv", "Zq8Lm2Xv"},
      {"authorization header", "sent Authorization: Bearer Tq9Wk4Ry", "Tq9Wk4Ry"},
      {"bearer alone", "bearer Bh3Nk8Wd", "Bh3Nk8Wd"},
      {"kite key after two words", "kite api key a1b2c3d4e5f6g7h8", "a1b2c3d4e5f6g7h8"},
      {"kite key after capitals and a colon", "Kite API key: q7w8e9r0t1y2u3i4", "q7w8e9r0t1y2u3i4"},
      {"kite key glued to two words", "api key=k9j8h7g6f5d4s3a2", "k9j8h7g6f5d4s3a2"},
      {"key word and key", "Secret key Sk5Wq1Ze", "Sk5Wq1Ze"},
      {"camelCase api key", "apiKey: Ak3Lp9Qz", "Ak3Lp9Qz"},
      {"camelCase api key glued", "apiKey=Ag4Lp0Qz", "Ag4Lp0Qz"},
      {"camelCase client secret", "clientSecret Cs4Vb8Nm", "Cs4Vb8Nm"},
      {"camelCase key in JSON", "{\"apiKey\":\"Jk5Hg2Fd\"}", "Jk5Hg2Fd"},
      {"PascalCase with an acronym", "ApiKEY Pa6Sc1Lx", "Pa6Sc1Lx"},
      {"kebab-case header", "x-api-key: Kb7Mn4Xc", "Kb7Mn4Xc"},
      {"passphrase", "passphrase Pp6Rt3Wq", "Pp6Rt3Wq"},
      {"passphrase as a suffix", "keyPassphrase: Ks2Pf9Hy", "Ks2Pf9Hy"},
      {"upper-case key word glued", "PASSWORD=Up8Zx5Cv", "Up8Zx5Cv"},
      {"upper-case key word spaced", "SECRET: Us9Lk2Jh", "Us9Lk2Jh"},
      {"vault name in camelCase", "ircPassword: Ic2Rd5Fg", "Ic2Rd5Fg"},
      {"vault name in lower case", "email_password Em3Yt6Ub", "Em3Yt6Ub"},
      // A credential header hides its whole value, whatever the scheme.
      {"basic credentials", "sent Authorization: Basic dXNlcjpodW50ZXIy", "dXNlcjpodW50ZXIy"},
      {"basic credentials glued", "authorization:Basic Zm9vOmJhcg==", "Zm9vOmJhcg=="},
      {"digest response", "Authorization: Digest username=\"ada\", response=\"Dg7Hs2Kq\"", "Dg7Hs2Kq"},
      {"proxy credentials", "Proxy-Authorization: Basic cHg6cHc=", "cHg6cHc="},
      {"cookie", "Cookie: theme=dark; sid=Ck4Jq8Lw", "Ck4Jq8Lw"},
      {"set-cookie", "set-cookie:sid=Sc5Vb2Nm; Path=/", "Sc5Vb2Nm"},
  };
  int n = 0;
  for (const std::string_view name : kGatewaySecretNames) {
    const std::string value = "Gw" + std::to_string(n++) + "Qp7Xs";
    rows.push_back({"vault name " + std::string(name), std::string(name) + " " + value, value});
    rows.push_back({"vault name " + std::string(name) + " with =", std::string(name) + " = " + value + "e", value + "e"});
  }
  for (const auto& header : credential_header_rows()) {
    // The word of the value that is the credential itself.
    rows.push_back({"credential header: " + header.name, header.text, header.value_words.at(1)});
  }
  return rows;
}

// The vault's start-up choice with no Secret Service, for a data folder
// `data_dir` and a machine id of its own under `scratch`; answers the one
// warning it logged about where the credentials are kept. Every record is
// also handed to `also`, when given. The choice is undone before answering.
inline std::string credentials_file_warning(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& scratch, const log::Sink& also = {}) {
  secrets::testing::set_run_profile_source([] { return paths::RunProfile{}; });
  secrets::testing::reset_credential_backend_choice();
  const std::filesystem::path machine_id = scratch / "machine-id";
  write_text(machine_id, "0123456789abcdef0123456789abcdef\n");

  std::vector<std::string> warnings;
  log::set_sink([&](const log::Record& record) {
    if (record.level == log::Level::warn) warnings.emplace_back(record.message);
    if (also) also(record);
  });
  secrets::BackendChoiceOptions options;
  options.machine_id_paths = {machine_id};
  options.uid = 1000;
  options.probe_secret_service = [] { return Status(fail(std::string("no Secret Service in this test"))); };
  (void)secrets::choose_credential_backend(data_dir, options);
  log::set_sink(nullptr);

  secrets::testing::reset_credential_backend_choice();
  secrets::testing::set_run_profile_source({});
  return warnings.size() == 1 ? warnings.front() : std::string();
}

}  // namespace tarn::testing
