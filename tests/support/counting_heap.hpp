// A program that links counting_heap.cpp has its operator new and delete
// counted: the bytes live now and the most live at once since a mark, and,
// when a watcher is set, every block shown to it before it is freed.
#pragma once

#include <cstddef>

namespace tarn::testing {

struct HeapFigures {
  std::size_t live = 0;  // bytes allocated and not yet freed
  std::size_t peak = 0;  // the most live since the last mark_heap()
};

HeapFigures heap_figures();
// Starts a new peak at the bytes live now.
void mark_heap();

// Called with each block about to be freed (not with the watcher's own).
using FreedBlockWatcher = void (*)(const unsigned char* block, std::size_t size);
void watch_freed_blocks(FreedBlockWatcher watcher);

}  // namespace tarn::testing
