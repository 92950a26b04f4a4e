// core/host/app/run_logs.h: the run's comparison logs: the position log and the gameplay-hash
// log (one line per VBL), the frame-time log (one record per present) and the profiler trace,
// opened before the first pass and closed by the exit report. Simulation thread.
#pragma once
#include <cstdint>

struct HostOptions;

// Set-up in the loop's order: position log, gameplay-hash log, frame-time log (with its target
// period and the schedule's origin on the pacer clock), profiler trace. 0, or 3 after the
// error line when an output cannot be opened (nothing stays open then).
int run_logs_open(const HostOptions *opts, int64_t frame_time_period_ns, int64_t origin_ns);
// The per-VBL lines: "frame,vbl,x,y,z" (nothing while RAM is not mapped) and
// "frame,vbl,fnv1a64" with one hash per region (at most 128).
void run_logs_vbl(uint32_t frame, uint32_t vbl);
// One frame-time record for a present made now (pacer clock).
void run_logs_present(uint32_t vbl, int64_t present_ns);
// Exit report: the two per-VBL logs; the frame-time log; the profiler trace.
void run_logs_close_vbl_logs(void);
void run_logs_close_frame_time(void);
void run_logs_close_profiler(void);

enum { RUN_LOGS_MAX_HASH_COLUMNS = 128 };
