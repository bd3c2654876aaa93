// Prints this process's acceptance outcome, for the tests that start it with
// a command line and environment of their own.
#include <cstdio>
#include <string>
#include <variant>

#include "acceptance/config.hpp"

int main() {
  using namespace tarn::acceptance;
  const auto& outcome = acceptance_config();
  if (const auto* r = std::get_if<Refusal>(&outcome)) {
    std::printf("refused: %s\n", r->sentence.c_str());
  } else {
    const auto phase = acceptance_phase();
    std::printf("phase=%s scoped=%s\n", phase ? std::string(phase_name(*phase)).c_str() : "none",
                acceptance_scoped_name("x").c_str());
  }
  return 0;
}
