// core/platform/exit.h: ending the process at once.
#pragma once

// Ends the process with code without running exit handlers or flushing stdio buffers (the
// caller flushes what it needs first). Any thread.
[[noreturn]] void plat_exit_now(int code);
