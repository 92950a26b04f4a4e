// core/platform/logpipe.h: stderr turned into a pipe drained by one thread, which hands every
// chunk to a callback (the logger's file writer) and copies what it keeps to the original stderr.
#pragma once
#include <cstddef>
#include <cstdint>

// Called with each chunk read from the pipe, before the terminal's copy: may rewrite buf in place
// and returns how many of its first bytes the terminal gets.
typedef size_t (*PlatLogPipeChunk)(char *buf, size_t n, void *user);

struct PlatLogPipe {
    int read_fd;
    int write_fd;
    int saved_stderr; // duplicate of the stderr in place before redirection
    uintptr_t thread; // pthread_t, opaque here
    PlatLogPipeChunk chunk;
    void *user;
};

// Opens descriptors 0..2 on /dev/null where missing.
void plat_ensure_std_fds(void);
// Creates the pipe (capacity_bytes asked of the kernel) and saves a duplicate of stderr.
// Nothing is redirected yet. 0 or -1.
int plat_logpipe_prepare(PlatLogPipe *p, int capacity_bytes);
// Undoes plat_logpipe_prepare.
void plat_logpipe_abandon(PlatLogPipe *p);
// Points descriptor 2 at the pipe and starts the drain thread (named thread_name), which
// reads 4096 bytes at a time, calls chunk, then writes what it kept to the saved stderr (all
// of it without a chunk). 0, or -1
// with stderr restored and the pipe closed.
int plat_logpipe_start(PlatLogPipe *p, const char *thread_name, PlatLogPipeChunk chunk,
                       void *user);
// Copies out everything written to stderr before the call, on the calling thread (in order with
// the drain thread's chunks), so that it has reached both copies when this returns, however
// slowly the drain thread is scheduled. Not for signal handlers (it takes a lock). 0 (also
// with no drain running), or -1 when the pipe cannot be asked how much it holds.
int plat_logpipe_flush(void);
// Restores stderr (closing our write end of the pipe), lets the thread drain what is left and
// joins it, then copies out what is still queued, and closes everything. Bounded: a child that
// inherited stderr keeps the pipe open, so the drain ends once the pipe stayed empty for 100 ms,
// and at most 1 s after the stop; what was queued before the stop is never lost.
void plat_logpipe_stop(PlatLogPipe *p);

// Opens path write-only, created, truncated, mode 0600. Descriptor or -1.
int plat_open_log_file(const char *path);
// Writes all n bytes, retrying partial and interrupted writes. 0 or -1.
int plat_write_all(int fd, const void *buf, size_t n);
void plat_close(int fd);
