// core/host/app/psxtrace_run.h: the run's reference-trace state: the trace the boot opens
// (--psxtrace-verify) or the capture it starts (TINDREL_PSXTRACE_CAPTURE), the anchor step
// that steps or records one record per hit, the frame loop's check and exit lines, and the
// schedule tables the program registers. Simulation thread only.
#pragma once
#include <cstdint>

struct HostOptions;

// Registers the reference schedule's tables with the runtime (the boot's first step).
void host_psxtrace_install_tables(void);
// The boot's reference-trace step: opens the trace and arms the anchor, or starts a capture,
// or only counts anchor hits: 0, or 3 (logged).
int host_psxtrace_boot(const HostOptions *o);
// The anchor callback: steps the open trace, or records the capture's record.
void host_psxtrace_anchor_step(uint32_t addr);
// The index of the open trace's next record (0 without a trace), and a skip forward to record
// k: 0, or -1 without a trace or on a read error.
uint32_t host_psxtrace_record(void);
int host_psxtrace_skip_to(uint32_t k);
// 1 while a capture runs (run-ahead, rewind and savestate loads stay off).
int host_psxtrace_capturing(void);
// The frame loop's check each pass: the exit reason the trace's state gives, or null.
const char *host_psxtrace_pass(const HostOptions *o);
// The exit report's trace lines, verdict and close, and the end of a capture: the loop's
// result from them (2 after a hard failure or a step error, 1 when a capture could not be
// finished, else 0).
int host_psxtrace_report(void);
// Back to no trace and no capture (tests, a second run).
void host_psxtrace_reset(void);
