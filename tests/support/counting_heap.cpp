/*
 * Replaces the global operator new and delete so the plain and nothrow forms pass through take and
 * give, which keep a running count of live bytes and its high-water mark in atomics. Each block is
 * malloc'd with a front slot holding its requested size, so give subtracts the right amount
 * without the sized delete's argument. A watcher, when set, sees the caller's bytes just before
 * they are freed; a thread-local flag stops the watcher's own frees from calling it again.
 */
#include "support/counting_heap.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tarn::testing {
namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<FreedBlockWatcher> g_watcher{nullptr};
thread_local bool t_in_watcher = false;

// Each block carries its size in front, on a boundary any type may start at.
constexpr std::size_t kFront = alignof(std::max_align_t);

void* take(std::size_t size) {
  // Asks malloc for kFront extra bytes: with a kFront of 16, new(24) mallocs 40 and returns the
  // address 16 past the start, still aligned for any type.
  auto* block = static_cast<unsigned char*>(std::malloc(size + kFront));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  // Raises the peak only while live exceeds it; a failed exchange reloads peak, so a larger value
  // stored by a racing thread ends the loop.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return block + kFront;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kFront;
  const std::size_t size = *reinterpret_cast<std::size_t*>(block);
  if (const FreedBlockWatcher watcher = g_watcher.load(); watcher != nullptr && !t_in_watcher) {
    t_in_watcher = true;
    watcher(static_cast<const unsigned char*>(p), size);
    t_in_watcher = false;
  }
  g_live.fetch_sub(size);
  std::free(block);
}

}  // namespace

HeapFigures heap_figures() { return {g_live.load(), g_peak.load()}; }
void mark_heap() { g_peak.store(g_live.load()); }
void watch_freed_blocks(FreedBlockWatcher watcher) { g_watcher.store(watcher); }

}  // namespace tarn::testing

// Over-aligned allocations are left to the library's own functions: nothing
// that holds a value asks for one.
void* operator new(std::size_t size) { return tarn::testing::take(size); }
void* operator new[](std::size_t size) { return tarn::testing::take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return tarn::testing::take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return tarn::testing::take(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { tarn::testing::give(p); }
void operator delete[](void* p) noexcept { tarn::testing::give(p); }
void operator delete(void* p, std::size_t) noexcept { tarn::testing::give(p); }
void operator delete[](void* p, std::size_t) noexcept { tarn::testing::give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tarn::testing::give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tarn::testing::give(p); }
