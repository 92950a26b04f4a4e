// core/host/app/boot.h: from a parsed options record to a guest machine ready to run: CPU reset,
// the boot executable loaded from the disc (or a file), seeds, feature modules, the disc and
// its cache, diagnostics armed, the pacer clock started; and the test-mode boot that runs one
// compiled guest function. Main thread, before the frame loop.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct HostOptions;

enum : uint32_t {
    CSV1_MAGIC = 0x31765343u, // "CSv1"
    CSV1_BYTES = 528,
};

// 0, or an exit code: 1 when the boot executable cannot be booted, 3 for a missing executable,
// a bad seed, a bad disc or a reference trace this build cannot check.
int host_boot(const HostOptions *opts);

// The boot executable from --exe-path, else the built-in boot file of --disc, in a malloc'd
// buffer the caller frees. 0, or -1 (logged) when neither option is given or the read failed.
int host_load_exe(const HostOptions *opts, uint8_t **out, size_t *out_size);

// Reads a "CSv1" file (exactly 528 bytes) into the first 524 bytes of the context after the
// magic. 0, or -1 with a log line (tag "seed-cpu"); the context is unchanged then.
int host_seed_cpu(CPUState *cpu, const char *path);

// Resolves --disc to its image and opens the disc cache on it. 0, or 3 after the error line.
int host_open_disc(const HostOptions *opts);

// --test-recomp-call / --test-segv: boots, runs one compiled function without fibers and
// returns the exit code (0 pass, 1 no compiled body or no boot, 2 v0 mismatch, 3 boot step).
int host_test_boot(const HostOptions *opts);
