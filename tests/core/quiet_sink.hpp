// A supervisor outlet that hears everything and keeps nothing, for tests and
// programs that only need a core to run.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/supervisor.hpp"

namespace tarn::core::test {

class QuietSink final : public CoreEventSink {
 public:
  void status(const std::string&) override {}
  void crashed(const std::string&) override {}
  void emit(const std::string&, const nlohmann::json&) override {}
  void report(std::string) override {}
};

}  // namespace tarn::core::test
