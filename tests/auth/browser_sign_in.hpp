// What the tests of the browser sign-ins share: reading an authorization
// address as written, a fake browser opener, and the account commands as the
// page reaches them through the dispatcher of the program's own Services.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "host_app.hpp"
#include "support/command_call.hpp"

namespace tarn::auth {

// The query's pairs in order, as written (not decoded).
inline std::vector<std::pair<std::string, std::string>> raw_query(std::string_view address) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto q = address.find('?');
  if (q == std::string_view::npos) return pairs;
  std::string_view rest = address.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    pairs.emplace_back(std::string(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return pairs;
}

// The first value of `key`, as written; "" when there is none.
inline std::string query_value(std::string_view address, std::string_view key) {
  for (const auto& [k, v] : raw_query(address)) {
    if (k == key) return v;
  }
  return "";
}

inline bool lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

inline std::string err(std::string_view text) { return nlohmann::json{{"err", text}}.dump(); }

// A fake xdg-open, first on PATH, that leaves its arguments in `report`.
inline void fake_xdg_open(const std::filesystem::path& dir, const std::filesystem::path& report) {
  const auto path = dir / "xdg-open";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << report.string() << ".part'\n/bin/mv '"
                      << report.string() << ".part' '" << report.string() << "'\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The account fixture over an application handle with the program's own
// Services, whose data folder the fixture's markers use.
class HostCommands : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    data_ = host_.data_dir;
  }
  std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    return test::dispatch_call(app_, std::move(command), std::move(args), std::chrono::seconds(30));
  }

  HostApp host_;
  shell::App& app_ = host_.app;
};

}  // namespace tarn::auth
