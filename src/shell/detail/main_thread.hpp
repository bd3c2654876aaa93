// Which thread is the shell's main thread, and the debug check that a
// main-thread-only function runs there. Free of GTK, so any shell source may
// include it.
#pragma once

#include <source_location>

namespace tarn::shell::detail {

// Marks the calling thread as the main thread (Builder::build does, before GTK
// starts).
void note_main_thread();
// True on the thread that built the application (the GTK main thread).
bool on_main_thread();

// Called first by every public function documented as main thread only. In a
// debug build a call from another thread prints the function's name and
// aborts at once, where the fault is, instead of corrupting GTK state later;
// NDEBUG builds compile it away.
#ifdef NDEBUG
inline void expect_main_thread(std::source_location = std::source_location::current()) noexcept {}
#else
void expect_main_thread(std::source_location where = std::source_location::current()) noexcept;
#endif

}  // namespace tarn::shell::detail
