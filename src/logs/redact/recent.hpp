// Answers kept for text that repeats: a log repeats its names and shapes,
// and each repeat would ask again what the first one was answered. Used by
// the engine for the names it judges and the groups it reads, and by the
// symbol pass of redact_log_text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace tarn::logs::scrub {

// The latest answers to one question, for short keys: one slot per key's
// hash in a small table. A log repeats its names and shapes, and each repeat
// asks again what the first one was answered. The table is made on the
// second answer kept, so a line that asks once pays nothing for it. A
// table kept across texts may be larger (`kSlotBits`): there the shapes of a
// whole log meet, and two that share a slot push each other out on every
// turn.
template <class Value, unsigned kSlotBits = 6>
class Recent {
 public:
  static constexpr std::size_t kLongestKey = 56;

  const Value* find(std::string_view key) const {
    if (!slots_ || key.size() > kLongestKey) return nullptr;
    const Slot& slot = (*slots_)[slot_of(key)];
    if (slot.size != key.size() || std::memcmp(slot.key.data(), key.data(), key.size()) != 0) return nullptr;
    return &slot.value;
  }

  void keep(std::string_view key, const Value& value) {
    if (key.size() > kLongestKey) return;
    if (!slots_) {
      if (!asked_before_) {
        asked_before_ = true;
        return;
      }
      slots_ = std::make_unique<std::array<Slot, kSlots>>();
    }
    Slot& slot = (*slots_)[slot_of(key)];
    slot.size = key.size();
    std::memcpy(slot.key.data(), key.data(), key.size());
    slot.value = value;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kSlotBits >= 1 && kSlotBits <= 16);
  struct Slot {
    std::size_t size = kLongestKey + 1;  // no key
    std::array<char, kLongestKey> key{};
    Value value{};
  };

  // A multiply-and-fold hash of the key's bytes read in words: the keys are
  // short, and a general-purpose string hash cost more than the answer it
  // saves. The last word may overlap the one before it.
  static std::size_t slot_of(std::string_view key) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;
    const char* p = key.data();
    const std::size_t n = key.size();
    const auto load = [](const char* at, auto word) {
      std::memcpy(&word, at, sizeof word);
      return static_cast<std::uint64_t>(word);
    };
    std::uint64_t h = n;
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) h = (h ^ load(p + i, std::uint64_t{})) * kMultiplier;
      h = (h ^ load(p + n - 8, std::uint64_t{})) * kMultiplier;
    } else if (n >= 4) {
      h = (h ^ (load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{}) << 32)) * kMultiplier;
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
      h = (h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16)) * kMultiplier;
    }
    return static_cast<std::size_t>(h >> (64 - kSlotBits));  // the top bits: kSlots
  }

  std::unique_ptr<std::array<Slot, kSlots>> slots_;
  bool asked_before_ = false;
};

}  // namespace tarn::logs::scrub
