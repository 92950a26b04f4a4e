// core/host/base/run_command.h: runs an outside program (the recompiler, the compilers) from an
// argument vector, never through a shell, optionally capturing its joined stdout and stderr.
// Any thread; blocks until the program ends.
#pragma once
#include <cstddef>

// Runs argv[0] (looked up in PATH when it holds no '/') with the null-terminated argument
// vector argv; each element reaches the program unchanged. The child keeps our standard
// input. With buf non-null and size above 0, its standard output and standard error go
// through one pipe that is read to its end (the child never blocks on a full pipe): the
// first size - 1 bytes are kept, the rest dropped, and buf is zero-terminated. Without a
// buffer the child writes to our own stdout and stderr.
// Returns the program's exit code (128 + the signal number when a signal ended it; 1 when no
// status can be had), or -1 with a log line when it cannot be started (missing program,
// arguments the system refuses as too long, an empty vector, no pipe).
int win32_run_command(const char *const argv[], char *buf, size_t size);

// The same without capture.
int win32_run_command_nocapture(const char *const argv[]);

// Empties buf (when buf is non-null and size above 0) and runs with capture.
int win32_run_command_capture(const char *const argv[], char *buf, size_t size);
