#include "util/folders/answers.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/folders/accounts.hpp"

namespace tarn {
namespace folders {
namespace {

// Answers remembered at most; past that an answer is still given but asked
// again the next time.
constexpr std::size_t kMaxRememberedGroups = 256;
// How long an incomplete answer (a read that failed or stopped part way) is
// given again before the databases are asked anew: long enough that the
// walks of a burst of vault calls and log lines share one slow read, short
// enough that a Retry a moment later asks again.
constexpr std::chrono::milliseconds kIncompleteKeptFor{5000};
// A lookup running this long is stale: a walk may start a fresh one in its
// place (walks before that join it, and are told "not in time" after the bound).
constexpr std::chrono::milliseconds kGroupLookupStaleAfter{30000};
// Stale lookups, replaced by a fresh one, left running at most.
constexpr std::size_t kMaxStuckLookups = 4;

// One question being answered on its own thread; walks that ask the same
// question meanwhile wait for this one.
struct GroupLookup {
  bool done = false;
  bool replaced = false;  // stale: a fresh lookup took its place
  Clock::time_point started;
  GroupFacts facts;
  Clock::time_point deadline;  // the longest any walk waits for it
};

using GroupKey = std::pair<uid_t, gid_t>;

// An answer given again without asking: until one of the files it was read
// from changes, and an incomplete one (not owed to the switch's sources) no
// longer than kIncompleteKeptFor.
struct RememberedAnswer {
  SourceStamps stamps;  // the files as they were before the read
  GroupFacts facts;
  std::optional<Clock::time_point> incomplete_since;  // none: as long as the files stay
};

struct GroupAnswers {
  std::mutex mutex;
  std::condition_variable changed;  // a lookup ended
  std::map<GroupKey, RememberedAnswer> known;  // at most kMaxRememberedGroups
  std::map<GroupKey, std::shared_ptr<GroupLookup>> running;
  // Groups whose lookup went past its deadline and was replaced by a fresh
  // one, while the replaced one has not ended (one per group, kMaxStuckLookups
  // in all).
  std::set<GroupKey> stuck;
  std::optional<testing::AccountDatabases> databases;  // a test's, or none: the system's
  std::chrono::milliseconds bound = kGroupLookupBound;
  std::chrono::milliseconds stale_after = kGroupLookupStaleAfter;
  std::chrono::milliseconds incomplete_kept_for = kIncompleteKeptFor;
  std::uint64_t generation = 0;  // changes when answers are forgotten
  std::size_t threads = 0;       // lookup threads not yet ended
  std::size_t started = 0;
};

GroupAnswers& group_answers() {
  static auto* answers = new GroupAnswers;  // never destroyed: a lookup may outlive main
  return *answers;
}

void run_group_lookup(std::shared_ptr<GroupLookup> lookup, GroupKey key,
                      std::optional<testing::AccountDatabases> databases, std::uint64_t generation) {
  ::pthread_setname_np(::pthread_self(), "tarn-groups");
  GroupFacts facts;
  facts.name = std::to_string(key.second);
  bool by_sources = false;
  SourceStamps stamps;
  try {
    // Before the read: a change made while it runs makes the stamps differ.
    stamps = source_stamps(databases ? &*databases : nullptr);
    facts = read_group_facts(key.second, key.first, databases ? &*databases : nullptr, &by_sources);
  } catch (const std::exception&) {
    // Out of memory: unknown, asked again later.
    by_sources = false;
  }
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  lookup->facts = std::move(facts);
  lookup->done = true;
  if (lookup->replaced) answers.stuck.erase(key);
  // Only the group's running lookup answers for it: a replaced one that ends
  // late read older files than the answer that took its place.
  const auto running = answers.running.find(key);
  if (answers.generation == generation && running != answers.running.end() && running->second == lookup) {
    answers.running.erase(running);
    // A complete answer, and an unknown one owed to the switch, hold until
    // the files change; any other a few seconds.
    std::optional<Clock::time_point> incomplete_since;
    if (!lookup->facts.complete && !by_sources) incomplete_since = Clock::now();
    if (answers.known.contains(key) || answers.known.size() < kMaxRememberedGroups) {
      answers.known.insert_or_assign(key, RememberedAnswer{stamps, lookup->facts, incomplete_since});
    }
  }
  --answers.threads;
  answers.changed.notify_all();
}

}  // namespace

Clock::time_point walk_deadline() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return Clock::now() + answers.bound;
}

GroupFacts group_answer(gid_t gid, Clock::time_point deadline) {
  GroupAnswers& answers = group_answers();
  const GroupKey key{::geteuid(), gid};
  std::unique_lock lock(answers.mutex);
  if (const auto known = answers.known.find(key); known != answers.known.end()) {
    const RememberedAnswer& kept = known->second;
    const bool in_time =
        !kept.incomplete_since || Clock::now() < *kept.incomplete_since + answers.incomplete_kept_for;
    if (in_time && kept.stamps == source_stamps(answers.databases ? &*answers.databases : nullptr)) return kept.facts;
    answers.known.erase(known);
  }
  std::shared_ptr<GroupLookup> lookup;
  if (const auto running = answers.running.find(key); running != answers.running.end()) {
    lookup = running->second;
    // A stale lookup may never end (a directory that stopped answering): one
    // fresh lookup takes its place, so that a directory that has come back
    // is asked again; the stuck ones are bounded in all.
    if (!lookup->done && Clock::now() >= lookup->started + answers.stale_after && !answers.stuck.contains(key) &&
        answers.stuck.size() < kMaxStuckLookups) {
      lookup = nullptr;
    }
  }
  if (!lookup) {
    lookup = std::make_shared<GroupLookup>();
    lookup->started = Clock::now();
    lookup->deadline = lookup->started + answers.bound;
    try {
      std::thread(run_group_lookup, lookup, key, answers.databases, answers.generation).detach();
    } catch (const std::system_error&) {
      GroupFacts unknown;
      unknown.name = std::to_string(gid);
      return unknown;
    }
    if (const auto running = answers.running.find(key); running != answers.running.end()) {
      running->second->replaced = true;
      answers.stuck.insert(key);
    }
    answers.running.insert_or_assign(key, lookup);
    ++answers.threads;
    ++answers.started;
  }
  answers.changed.wait_until(lock, std::min(deadline, lookup->deadline), [&] { return lookup->done; });
  if (lookup->done) return lookup->facts;
  GroupFacts late;
  late.name = std::to_string(gid);
  late.standing = GroupFacts::Standing::late;
  return late;
}

}  // namespace folders

using folders::group_answers;
using folders::GroupAnswers;

GroupFacts group_facts(unsigned group) {
  std::optional<testing::AccountDatabases> databases;
  {
    GroupAnswers& answers = group_answers();
    const std::lock_guard lock(answers.mutex);
    databases = answers.databases;
  }
  return folders::read_group_facts(static_cast<gid_t>(group), ::geteuid(), databases ? &*databases : nullptr);
}

namespace testing {
void set_account_databases(std::optional<AccountDatabases> databases) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.databases = std::move(databases);
  answers.known.clear();
  answers.running.clear();
  ++answers.generation;
}

void set_group_lookup_stale_after(std::chrono::milliseconds after) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.stale_after = after;
}

void forget_group_facts() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.known.clear();
  answers.running.clear();
  ++answers.generation;
}

void set_incomplete_answer_kept_for(std::chrono::milliseconds kept_for) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.incomplete_kept_for = kept_for;
}

std::size_t remembered_group_answers() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return answers.known.size();
}

void set_group_lookup_bound(std::chrono::milliseconds bound) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.bound = bound;
}

void wait_for_group_lookups() {
  GroupAnswers& answers = group_answers();
  std::unique_lock lock(answers.mutex);
  answers.changed.wait(lock, [&] { return answers.threads == 0; });
}

std::size_t group_lookup_threads() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return answers.threads;
}

std::size_t group_lookups_started() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return answers.started;
}
}  // namespace testing

}  // namespace tarn
