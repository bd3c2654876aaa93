// The answers the walks are given about groups: each question asked on a
// thread of its own, one at a time per group, waited for no longer than the
// walk's bound; answers remembered (at most kMaxRememberedGroups) until the
// files they were read from change, an incomplete one a few seconds; a
// lookup stuck past kGroupLookupStaleAfter replaced by one fresh lookup.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "util/file.hpp"

namespace tarn::folders {

using Clock = std::chrono::steady_clock;

// When a walk starting now stops waiting for answers.
Clock::time_point walk_deadline();

// What is known of `gid`: the remembered answer, else the answer of a lookup
// (this walk's own, or one another walk started), waited for until
// `deadline` or the lookup's own deadline, whichever comes first. Unknown
// when neither brought it ("late" when the wait ran out).
GroupFacts group_answer(gid_t gid, Clock::time_point deadline);

}  // namespace tarn::folders
