/*
 * Builds a flat Aho-Corasick automaton over byte strings and reports where any of them occurs in a
 * text. The constructor sorts the forms and makes the states in two passes: the first only counts
 * them, and the second fills `byte_`, `first_` and `longest_` level by level. `link` then sets
 * each state's failure target and inherits the longest form found there. `spans` reads the text
 * through the map, keeping in `places` the text position of each byte read. From the state reached
 * after each byte it adds a span for the longest form ending there, and a span for a form cut
 * short at 16 bytes or more by an ellipsis.
 */
#include "logs/held/automaton.hpp"

#include <algorithm>
#include <utility>

namespace tarn::logs::held {

Automaton::Automaton(std::vector<Form>& forms, const Map& map) : map_(&map) {
  // Sorted, the forms sharing a prefix of length d stand together: the
  // states of depth d + 1 are made from the states of depth d in order.
  WipedVector<std::uint32_t> order(forms.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The indices are sorted rather than the forms, so each state's children come out in ascending
  // byte order, which `child` relies on.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return view(forms[a].bytes) < view(forms[b].bytes); });
  const auto byte_at = [&](std::uint32_t f, std::uint32_t d) {
    return static_cast<unsigned char>(forms[order[f]].bytes[d]);
  };
  const auto length = [&](std::uint32_t f) { return static_cast<std::uint32_t>(forms[order[f]].bytes.size()); };
  struct Group {
    std::uint32_t lo, hi;  // forms [lo, hi) in order
  };
  // Counted first, so that each table is made at its size once.
  std::size_t states = 1;
  {
    std::vector<Group> level = {{0, static_cast<std::uint32_t>(order.size())}}, next;
    for (std::uint32_t depth = 0; !level.empty(); ++depth) {
      next.clear();
      for (const Group& g : level) {
        std::uint32_t f = g.lo;
        while (f < g.hi && length(f) == depth) ++f;
        while (f < g.hi) {
          const unsigned char c = byte_at(f, depth);
          const std::uint32_t lo = f;
          while (f < g.hi && byte_at(f, depth) == c) ++f;
          next.push_back({lo, f});
        }
      }
      states += next.size();
      level.swap(next);
    }
  }
  byte_.assign(states, 0);
  first_.assign(states + 1, 0);
  fail_.assign(states, 0);
  longest_.assign(states, 0);
  // For example, the forms abc, abd and b give root 0, a 1, b 2, ab 3, abc 4 and abd 5, and
  // `first_` becomes 1,3,4,4,6,6,6: state 1's children are [3,4), and state 2 has none.
  std::vector<std::pair<Group, std::uint32_t>> level = {{{0, static_cast<std::uint32_t>(order.size())}, 0}}, next;
  std::uint32_t made = 1;
  for (std::uint32_t depth = 0; !level.empty(); ++depth) {
    next.clear();
    // A level's states are numbered in a row, so the first state of each level is where its
    // numbers begin.
    level_start_.push_back(level.front().second);
    for (const auto& [g, state] : level) {
      first_[state] = made;
      std::uint32_t f = g.lo;
      while (f < g.hi && length(f) == depth) {
        // The form's length, which is this depth, is packed with the kBase64 flag in the top bit,
        // so 0 means that no form ends here.
        longest_[state] = depth | (forms[order[f]].base64 ? kBase64 : 0);
        ++f;
      }
      while (f < g.hi) {
        const unsigned char c = byte_at(f, depth);
        const std::uint32_t lo = f;
        while (f < g.hi && byte_at(f, depth) == c) ++f;
        byte_[made] = c;
        next.push_back({{lo, f}, made++});
      }
    }
    level.swap(next);
  }
  // This sentinel lets `first_[state + 1]` bound the children of the last state too.
  first_[states] = made;
  level_start_.shrink_to_fit();
  // The forms are freed only here, after the last `byte_at`, which reads them through `order`.
  for (Form& form : forms) Bytes().swap(form.bytes);
  root_.fill(0);
  // The root gets a direct table, since every text byte steps from it once it has fallen back
  // there.
  for (std::uint32_t c = first_[0]; c < first_[1]; ++c) root_[byte_[c]] = c;
  link();
}

// States are numbered level by level: a state's depth is its level's.
std::uint32_t Automaton::depth_of(std::uint32_t state) const {
  // For example, with `level_start_` {0,1,3,4}, state 3 gives upper_bound at index 3, so its depth
  // is 2.
  return static_cast<std::uint32_t>(std::upper_bound(level_start_.begin(), level_start_.end(), state) -
                                    level_start_.begin() - 1);
}

inline std::uint32_t Automaton::child(std::uint32_t state, unsigned char c) const {
  if (state == 0) return root_[c];
  const auto begin = byte_.begin() + first_[state];
  const auto end = byte_.begin() + first_[state + 1];
  // A state's children are sorted by byte within [first_[state], first_[state+1]), so a binary
  // search finds the child.
  const auto at = std::lower_bound(begin, end, c);
  return at != end && *at == c ? static_cast<std::uint32_t>(at - byte_.begin()) : 0;
}

inline std::uint32_t Automaton::step(std::uint32_t state, unsigned char c) const {
  for (;;) {
    // The loop follows failure links until a child exists; at the root it returns `root_[c]`,
    // which is 0 when no form begins with c.
    if (const std::uint32_t to = child(state, c); to != 0 || state == 0) return to;
    state = fail_[state];
  }
}

void Automaton::spans(std::string_view text, Places& places, std::vector<Span>& out) const {
  places.clear();
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint16_t c = (*map_)[static_cast<unsigned char>(text[i])];
    if (c == kPassedOver) continue;
    // A value cut short: 16 bytes of a form, then "..." or "…".
    if ((c == '.' || c == 0xE2) && state >= level_start_[std::min<std::size_t>(16, level_start_.size() - 1)] &&
        (text.substr(i, 3) == "..." || text.substr(i, 3) == "\xE2\x80\xA6")) {
      if (const std::uint32_t depth = depth_of(state); depth >= 16) {
        // The state's last `depth` places are the bytes it matched, so the span runs from the
        // first of them through the three ellipsis bytes.
        add_span(out, {places[places.size() - depth], i + 3, false});
      }
    }
    // The position is pushed before the step, so the last `length` entries include this byte.
    places.push_back(static_cast<std::uint32_t>(i));
    state = step(state, static_cast<unsigned char>(c));
    const std::uint32_t longest = longest_[state];
    if (longest == 0) continue;
    const std::uint32_t length = longest & ~kBase64;
    // For example, after reading positions 4,5,7 (6 passed over) a form of length 3 ends here, so
    // the span is [4, 8).
    add_span(out, {places[places.size() - length], i + 1, (longest & kBase64) != 0});
  }
}

// Breadth first: a state's failure target, shallower, is linked before
// it, with its longest form already inherited from its own links.
void Automaton::link() {
  // States are numbered breadth first, so every failure target is shallower and already linked;
  // the root's children keep target 0.
  for (std::uint32_t state = 0; state < byte_.size(); ++state) {
    for (std::uint32_t to = first_[state]; to < first_[state + 1]; ++to) {
      std::uint32_t target = 0;
      if (state != 0) {
        std::uint32_t fail = fail_[state];
        for (;;) {
          target = child(fail, byte_[to]);
          if (target != 0 || fail == 0) break;
          fail = fail_[fail];
        }
      }
      fail_[to] = target;
      // A form that ends here is this state's own depth, which is longer than any reached through
      // the failure link, so it is kept.
      if (longest_[to] == 0) longest_[to] = longest_[target];
    }
  }
}

}  // namespace tarn::logs::held
