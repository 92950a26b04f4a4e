// core/platform/exit.h: ending the process at once.
#pragma once

// Ends the process with code without running exit handlers or flushing stdio buffers (the
// caller flushes what it needs first), after stopping the process groups of the children not
// yet collected (plat_kill_child_groups). Any thread; async-signal-safe.
[[noreturn]] void plat_exit_now(int code);
