/*
 * Checks that BreakableMutex is marked broken only when a Hold is destroyed by stack unwinding,
 * not when its holder returns or catches an exception inside the hold. It also checks that every
 * Hold taken afterwards reports the break through broken().
 */
#include "util/breakable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarn {
namespace {

TEST(BreakableMutex, OnlyAnUnwindingHolderBreaksIt) {
  BreakableMutex mutex("the test's state");
  { const BreakableMutex::Hold hold(mutex); }
  EXPECT_FALSE(mutex.broken()) << "a holder that returns";
  {
    const BreakableMutex::Hold hold(mutex);
    try {
      throw std::runtime_error("caught inside the hold");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.broken()) << "an exception caught while the hold lives";
  EXPECT_THROW(
      {
        const BreakableMutex::Hold hold(mutex);
        throw std::runtime_error("unwinds the holder");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.broken()) << "a holder that unwinds";
  const BreakableMutex::Hold later(mutex);
  EXPECT_TRUE(later.broken()) << "every later holder is told";
}

}  // namespace
}  // namespace tarn
