// core/host/base/frametime_log.cpp: see frametime_log.h.
#include "core/host/base/frametime_log.h"
#include "core/host/base/log.h"
#include "core/platform/clock.h"
#include <cerrno>
#include <cstring>

// Writes a binary log that sets each present beside an ideal constant-rate schedule. Opening
// stores the schedule in the caller's FrameTimeLog, and each present then derives its expected
// time from the number of records so far. All state between calls is in that struct, and its null
// file pointer turns writing and closing into no-ops.
static const char TAG[] = "frame-time-log";

// Shifts the bytes out lowest first, so the file layout does not depend on the host's byte order.
static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int frametime_log_open(FrameTimeLog *log, const char *path, int64_t target_period_ns,
                       int64_t origin_ns)
{
    *log = FrameTimeLog{};
    if (!path || !*path) return -1;
    FILE *f = fopen(path, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, TAG, "fopen %s failed: %s", path, strerror(errno));
        return -1;
    }
    // The initializer zeroes the rest of the header, which is why bytes 28 to 31 need no write of
    // their own.
    uint8_t h[FRAMETIME_HEADER_BYTES] = {'T', 'F', 'T', 'L'};
    put32(h + 4, 1);
    put64(h + 8, (uint64_t)target_period_ns);
    put64(h + 16, (uint64_t)plat_wall_ns());
    put32(h + 24, FRAMETIME_RECORD_BYTES);
    if (fwrite(h, 1, sizeof h, f) != sizeof h) {
        tindrel_logf(TD_LOG_ERROR, TAG, "header write to %s failed: %s", path, strerror(errno));
        fclose(f);
        return -1;
    }
    // Set only after the whole header is written, so a failed open leaves the log closed.
    log->file = f;
    log->target_period_ns = target_period_ns;
    log->origin_ns = origin_ns;
    tindrel_logf(TD_LOG_INFO, TAG, "writing 32B records (target=%.3f ms) to %s",
                 (double)target_period_ns / 1e6, path);
    return 0;
}

void frametime_log_write(FrameTimeLog *log, uint32_t vbl, uint32_t zero, int64_t present_ns,
                         int64_t expected_ns, int64_t expected_minus_present_ns)
{
    if (!log->file) return;
    uint8_t r[FRAMETIME_RECORD_BYTES];
    put32(r, vbl);
    put32(r + 4, zero);
    put64(r + 8, (uint64_t)present_ns);
    put64(r + 16, (uint64_t)expected_ns);
    put64(r + 24, (uint64_t)expected_minus_present_ns);
    fwrite(r, 1, sizeof r, log->file);
    log->records++;
}

int64_t frametime_log_expected_ns(const FrameTimeLog *log)
{
    // With origin 1000, period 20 and 3 records written, the next is expected at 1060; the first
    // is expected at the origin itself. A late present does not shift the times after it.
    return log->origin_ns + log->target_period_ns * (int64_t)log->records;
}

void frametime_log_present(FrameTimeLog *log, uint32_t vbl, int64_t present_ns)
{
    // Taken before the write, which raises the record count and so moves the schedule on by one
    // period.
    const int64_t expected = frametime_log_expected_ns(log);
    frametime_log_write(log, vbl, 0, present_ns, expected, expected - present_ns);
}

void frametime_log_close(FrameTimeLog *log)
{
    if (!log->file) return;
    fclose(log->file);
    log->file = nullptr;
    // The added one is the header, which is as long as a record: 63 records give 64 x 32 / 1024 =
    // 2.0 KB.
    tindrel_logf(TD_LOG_INFO, TAG, "closed: %llu records (%.1f KB)",
                 (unsigned long long)log->records, (double)(log->records + 1) * 32.0 / 1024.0);
}
