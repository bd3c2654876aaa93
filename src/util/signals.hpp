// Signal dispositions a process inherits from whoever started it.
#pragma once

namespace tarn {

// Sets every signal that this process inherited as ignored back to its
// default, the C library's two internal ones included (sigaction refuses
// them, so the kernel's own call is used). Children inherit ignored signals
// through exec, and not every child is started with its signals reset;
// signals with a handler, and those at their default, are left alone. Call
// before any thread exists, then ignore again what the process itself means
// to ignore.
void default_inherited_ignored_signals();

}  // namespace tarn
