// The search of held values that are held whole: every form of them in one
// automaton, read through one map, so a text is searched in one pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "logs/held/fold.hpp"
#include "logs/held/forms.hpp"
#include "logs/held/spans.hpp"
#include "logs/held/wiping.hpp"

namespace tarn::logs::held {

// Aho-Corasick over every form, flat: states numbered breadth first with
// each state's children next to each other, sorted by byte, so a state costs
// its byte, where its children begin, its failure link and the longest form
// ending there: 13 bytes. Each state knows the longest form that ends
// there, itself or through its failure links; the union of those spans is
// the union of every occurrence of every form. A state's depth is its
// level's, found from where each level's numbers begin.
class Automaton {
 public:
  // Builds the search of `forms` read through `map` (which must outlive it)
  // and frees the forms' bytes.
  Automaton(std::vector<Form>& forms, const Map& map);

  std::size_t states() const { return byte_.size(); }

  // Adds the spans of `text` to hide to `out`. `places` maps each byte
  // read through this matcher's map back to the text.
  void spans(std::string_view text, Places& places, std::vector<Span>& out) const;

 private:
  static constexpr std::uint32_t kBase64 = 0x80000000u;

  std::uint32_t depth_of(std::uint32_t state) const;
  std::uint32_t child(std::uint32_t state, unsigned char c) const;
  std::uint32_t step(std::uint32_t state, unsigned char c) const;
  void link();

  const Map* map_;
  std::array<std::uint32_t, 256> root_{};
  WipedVector<unsigned char> byte_;
  WipedVector<std::uint32_t> first_;
  WipedVector<std::uint32_t> fail_;
  WipedVector<std::uint32_t> longest_;
  std::vector<std::uint32_t> level_start_;  // the first state of each depth
};

}  // namespace tarn::logs::held
