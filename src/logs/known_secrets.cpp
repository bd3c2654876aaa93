#include "logs/known_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "logs/held/search.hpp"
#include "logs/held/wiping.hpp"

namespace tarn::logs {
namespace {

using held::Bytes;
using held::Part;
using held::Search;
using held::view;
using held::WipedVector;

// The test's gate a build waits at (testing::BuildGate).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool reached = false;
  testing::BuildGate::At at = testing::BuildGate::At::build;

  void pass(testing::BuildGate::At here) {
    std::unique_lock lock(mutex);
    if (!armed || here != at) return;
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !armed; });
  }
};

Gate& build_gate() {
  static Gate& gate = *new Gate;
  return gate;
}

// Whether `search` holds `value` already.
bool holds(const std::shared_ptr<const Search>& search, const Bytes& value) {
  return search && search->holds(view(value));
}

class HeldSecrets {
 public:
  void hold(WipedVector<Bytes> values) {
    // Once wiped at exit, every line is hidden whole; a value held then
    // would make the search find it alone and show the values wiped before.
    if (wiped()) return;
    // What is held already is known from the search in use, under the short
    // lock: a vault read holding what it read, held long ago, never waits
    // for a build of something else.
    std::erase_if(values, [&, now = current()](const Bytes& value) {
      return value.size() < kShortestHeldSecret || holds(now, value);
    });
    if (values.empty()) return;
    build_gate().pass(testing::BuildGate::At::before_build_lock);
    const std::lock_guard build(build_mutex_);
    build_gate().pass(testing::BuildGate::At::build);
    if (wiped()) return;  // the wipe took the build lock after this hold began
    std::shared_ptr<const Search> now = current();
    WipedVector<Bytes> fresh;
    for (Bytes& value : values) {
      const bool known =
          std::any_of(fresh.begin(), fresh.end(), [&](const Bytes& v) { return v == value; }) || holds(now, value);
      if (!known) fresh.push_back(std::move(value));
    }
    if (fresh.empty()) return;
    std::vector<std::shared_ptr<const Part>> parts;
    if (now) parts = now->parts;
    parts.push_back(std::make_shared<const Part>(std::move(fresh)));
    builds_.fetch_add(1);
    // A part no larger than four times the one after it is built into one
    // with it: the sizes fall by four or more from the first part on.
    while (parts.size() >= 2 && parts[parts.size() - 2]->bytes() <= 4 * parts.back()->bytes()) {
      WipedVector<Bytes> both;
      for (std::size_t p = parts.size() - 2; p < parts.size(); ++p) {
        for (const Bytes& v : parts[p]->values()) both.push_back(v);
      }
      parts.resize(parts.size() - 2);
      parts.push_back(std::make_shared<const Part>(std::move(both)));
      builds_.fetch_add(1);
    }
    auto next = std::make_shared<const Search>(Search{std::move(parts)});
    const std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }

  std::shared_ptr<const Search> current() {
    const std::lock_guard lock(mutex_);
    return current_;
  }

  void forget() {
    const std::lock_guard build(build_mutex_);
    std::shared_ptr<const Search> gone;
    {
      const std::lock_guard lock(mutex_);
      gone.swap(current_);
    }
  }

  std::size_t form_count() {
    const auto now = current();
    std::size_t count = 0;
    if (now) {
      for (const auto& part : now->parts) count += part->forms();
    }
    return count;
  }

  std::size_t builds() const { return builds_.load(); }

  // At exit, or when the last logger goes after it: wiped when no logger is
  // left to write.
  bool exit_reached() {
    exiting_.store(true);
    if (users_.load() > 0) return false;
    wipe_at_exit();
    return true;
  }
  void use() { users_.fetch_add(1); }
  void unuse() {
    if (users_.fetch_sub(1) == 1 && exiting_.load()) wipe_at_exit();
  }
  void reset_exit() {
    exiting_.store(false);
    wiped_.store(false);
  }

  // Whether the values were wiped at exit. Set before the search is let go,
  // so a scrub that finds no search finds this set.
  bool wiped() const { return wiped_.load(); }

 private:
  void wipe_at_exit() {
    wiped_.store(true);
    forget();
  }

  std::mutex build_mutex_;  // one build at a time; never taken by a scrub
  std::mutex mutex_;        // guards current_ only, held for a pointer's copy
  std::shared_ptr<const Search> current_;
  std::atomic<std::size_t> builds_{0};
  std::atomic<int> users_{0};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> wiped_{false};
};

// Never destroyed, so a line logged while static objects are torn down still
// finds it; its values are wiped at exit once no logger is left.
HeldSecrets& held_values() {
  static HeldSecrets* const instance = [] {
    auto* made = new HeldSecrets;
    std::atexit([] { held_values().exit_reached(); });
    return made;
  }();
  return *instance;
}

// This thread's holds while a HoldTogether is open.
thread_local int together_depth = 0;
thread_local WipedVector<Bytes>* together_values = nullptr;

}  // namespace

void hold_secret(std::string_view value) {
  if (value.size() < kShortestHeldSecret) return;
  if (together_depth > 0) {
    together_values->emplace_back(value.begin(), value.end());
    return;
  }
  WipedVector<Bytes> one;
  one.emplace_back(value.begin(), value.end());
  held_values().hold(std::move(one));
}

HoldTogether::HoldTogether() {
  if (together_depth++ == 0) together_values = new WipedVector<Bytes>;
}

HoldTogether::~HoldTogether() {
  if (--together_depth > 0) return;
  std::unique_ptr<WipedVector<Bytes>> values(together_values);
  together_values = nullptr;
  if (!values->empty()) held_values().hold(std::move(*values));
}

HeldSecretsUse::HeldSecretsUse() { held_values().use(); }
HeldSecretsUse::~HeldSecretsUse() { held_values().unuse(); }

std::vector<std::pair<std::size_t, std::size_t>> held_secret_spans(std::string_view text) {
  const std::shared_ptr<const Search> search = held_values().current();
  if (!search || search->parts.empty()) {
    // A thread still writing once the values are wiped at exit cannot tell
    // a held value from other text: its line is hidden whole.
    if (held_values().wiped() && !text.empty()) return {{0, text.size()}};
    return {};
  }
  return search->spans(text);
}

bool hide_held_secrets(std::string_view text, std::string_view marker, std::string& out) {
  const auto spans = held_secret_spans(text);
  if (spans.empty()) return false;
  out.clear();
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(pos, begin - pos));
    out += marker;
    pos = end;
  }
  out.append(text.substr(pos));
  return true;
}

namespace testing {
void forget_held_secrets() {
  held_values().forget();
  held_values().reset_exit();
}
std::size_t held_form_count() { return held_values().form_count(); }
std::size_t held_search_builds() { return held_values().builds(); }
bool wipe_held_secrets_as_at_exit() { return held_values().exit_reached(); }

BuildGate::BuildGate(At at) {
  const std::lock_guard lock(build_gate().mutex);
  build_gate().at = at;
  build_gate().armed = true;
  build_gate().reached = false;
}
BuildGate::~BuildGate() { release(); }
void BuildGate::wait_for_build() {
  std::unique_lock lock(build_gate().mutex);
  build_gate().changed.wait(lock, [] { return build_gate().reached; });
}
void BuildGate::release() {
  const std::lock_guard lock(build_gate().mutex);
  build_gate().armed = false;
  build_gate().changed.notify_all();
}
}  // namespace testing

}  // namespace tarn::logs
