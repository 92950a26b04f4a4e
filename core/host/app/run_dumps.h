// core/host/app/run_dumps.h: the run's dumps keyed on frame numbers: guest RAM and the CPU
// registers once (--ram-dump-on-frame), the reference renderer's VRAM once (TINDREL_VRAM_DUMP)
// and the present sequence of reference and native pictures (--screenshot-presents-start).
// Dumps taken during the run only log their failures. Simulation thread (the reference renderer's GL
// thread).
#pragma once
#include <cstdint>

struct HostOptions;

// Takes the options (they must outlive the run) and forgets what earlier runs took.
void run_dumps_init(const HostOptions *opts);
// Every pass: the RAM dump, then the CPU dump, once the frame counter reaches the target.
void run_dumps_pass(uint32_t frame);
// At a canonical present, with the frame and tick counters: the VRAM dump and the present
// sequence's reference picture.
void run_dumps_canonical_present(uint32_t frame, uint32_t tick);
// After a native present the native renderer showed (intermediate: an in-between one): the
// present sequence's native picture, the present thread paused around it.
void run_dumps_native_present(uint32_t frame, int intermediate);
// Exit report: "present sequence: ..." when a present sequence was asked for.
void run_dumps_report(void);
