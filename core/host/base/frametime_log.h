// core/host/base/frametime_log.h: the frame-time log "TFTL" version 1: one 32-byte record per
// present against an ideal constant-rate schedule. Written by the simulation thread, or by the
// present thread while it owns presentation (never both at once).
//
// File (little-endian): header {"TFTL", u32 1, u64 target period (ns), u64 wall-clock time at
// opening (ns since 1970), u32 32, u32 0}; records {u32 VBL, u32 0, u64 present time (ns,
// pacer clock), u64 expected time, i64 expected - present (positive: early)}.
#pragma once
#include <cstdint>
#include <cstdio>

enum { FRAMETIME_HEADER_BYTES = 32, FRAMETIME_RECORD_BYTES = 32 };

struct FrameTimeLog {
    FILE *file;                 // null while closed
    int64_t target_period_ns;
    int64_t origin_ns;          // the schedule's origin on the pacer clock
    uint64_t records;
};

// Clears the log, opens path and writes the header; origin_ns is the pacer time the schedule
// starts from. 0, or -1 for a null or empty path or with a "fopen %s failed: %s" line (tag
// "frame-time-log").
int frametime_log_open(FrameTimeLog *log, const char *path, int64_t target_period_ns,
                       int64_t origin_ns);
// Appends one record and counts it; nothing without an open file.
void frametime_log_write(FrameTimeLog *log, uint32_t vbl, uint32_t zero, int64_t present_ns,
                         int64_t expected_ns, int64_t expected_minus_present_ns);
// The next record's expected time: origin + target period x records written.
int64_t frametime_log_expected_ns(const FrameTimeLog *log);
// One present now: writes its record against the expected time.
void frametime_log_present(FrameTimeLog *log, uint32_t vbl, int64_t present_ns);
// Flushes and closes, logging "closed: %llu records (%.1f KB)". Harmless when closed.
void frametime_log_close(FrameTimeLog *log);
