// core/host/app/run_logs.cpp: see run_logs.h.
#include "core/host/app/run_logs.h"
#include "core/host/app/game_host.h"
#include "core/host/app/state_registry.h"
#include "core/host/base/frametime_log.h"
#include "core/host/base/log.h"
#include "core/host/base/profiler.h"
#include "core/host/settings/cli.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Writes the run's CSV logs from one static record, `s_logs`, where a null file pointer means that
// log is off. `run_logs_open` opens the outputs in a fixed order and undoes the earlier ones when
// a later one fails. `run_logs_vbl` then appends a line to each open CSV, and the close functions
// release the outputs in separate steps. The hash log also owns a heap buffer that lives exactly
// as long as its file.
struct RunLogs {                // simulation thread
    FILE *position;
    FILE *hash;
    uint64_t *row_hashes;       // one per registered row while the hash log is open
    size_t rows;
    FrameTimeLog frame_time;
};
static RunLogs s_logs;

// Mode "w" empties an existing file, so a rerun with the same path replaces the earlier log. A
// null result has already been logged; callers only have to unwind.
static FILE *open_log(const char *path, const char *tag)
{
    FILE *f = fopen(path, "w");
    if (!f) tindrel_logf(TD_LOG_ERROR, tag, "fopen %s failed: %s", path, strerror(errno));
    return f;
}

// A region's name as a CSV column: line feed, carriage return and comma become "_".
static void put_column_name(FILE *f, const char *name)
{
    // The comma comes before the name is looked at, so a null name still yields an empty column
    // and the header stays aligned with the values below it.
    fputc(',', f);
    for (const char *p = name ? name : ""; *p; p++)
        fputc(*p == '\n' || *p == '\r' || *p == ',' ? '_' : *p, f);
}

// Returns 0 or -1. `s_logs` is filled in only after the last step that can fail, so a failed open
// leaves nothing there to release.
static int open_hash_log(const char *path)
{
    static const char T[] = "gameplay-hash-log";
    const size_t rows = host_state_registry_count();
    if (!rows) {
        tindrel_logf(TD_LOG_ERROR, T,
                     "this game registers no gameplay-state regions (no "
                     "games/<game>/manifest/gameplay_state_regions.toml); a hash over zero "
                     "regions is vacuous");
        return -1;
    }
    uint64_t *hashes = (uint64_t *)calloc(rows, sizeof *hashes);
    if (!hashes) {
        tindrel_logf(TD_LOG_ERROR, T, "out of memory for %zu region hashes", rows);
        return -1;
    }
    FILE *f = open_log(path, T);
    if (!f) {
        free(hashes);
        return -1;
    }
    // Only the columns are cut: with 130 regions the header names 128, while the buffer and `rows`
    // keep all 130. The line loop in `run_logs_vbl` uses the same limit and has to change together
    // with this one.
    if (rows > RUN_LOGS_MAX_HASH_COLUMNS)
        tindrel_logf(TD_LOG_ERROR, "hash-log", "too many regions (%zu > %d); per-region columns truncated",
                     rows, (int)RUN_LOGS_MAX_HASH_COLUMNS);
    fputs("frame,vbl,fnv1a64", f);
    const StateRegion *r = host_state_registry_rows();
    for (size_t i = 0; i < rows && i < RUN_LOGS_MAX_HASH_COLUMNS; i++) put_column_name(f, r[i].name);
    fputc('\n', f);
    s_logs.hash = f;
    s_logs.row_hashes = hashes;
    s_logs.rows = rows;
    tindrel_logf(TD_LOG_INFO, T, "FNV1a-64 over %zu state regions to %s", rows, path);
    return 0;
}

static void close_all(void)
{
    run_logs_close_vbl_logs();
    run_logs_close_frame_time();
    run_logs_close_profiler();
}

int run_logs_open(const HostOptions *o, int64_t frame_time_period_ns, int64_t origin_ns)
{
    if (o->position_log && *o->position_log) {
        // A plain return is enough here because this is the first output; the later steps have to
        // go through `close_all`.
        if (!(s_logs.position = open_log(o->position_log, "position-log"))) return 3;
        fputs("frame,vbl,x,y,z\n", s_logs.position);
        tindrel_logf(TD_LOG_INFO, "position-log", "writing g_Kelto.m_Position each yield to %s",
                     o->position_log);
    }
    if (o->gameplay_hash_log && *o->gameplay_hash_log && open_hash_log(o->gameplay_hash_log)) {
        close_all();
        return 3;
    }
    if (o->frame_time_log &&
        frametime_log_open(&s_logs.frame_time, o->frame_time_log, frame_time_period_ns,
                           origin_ns) != 0) {
        close_all();
        return 3;
    }
    if (td_prof_open(o->profile_out) != 0) {
        close_all();
        return 3;
    }
    return 0;
}

void run_logs_vbl(uint32_t frame, uint32_t vbl)
{
    if (s_logs.position) {
        int32_t x, y, z;
        // A nonzero result drops the line, so frame numbers in this log can have gaps.
        if (kelto_hero_position(&x, &y, &z) == 0)
            fprintf(s_logs.position, "%u,%d,%d,%d,%d\n", frame, (int)vbl, x, y, z);
    }
    if (s_logs.hash) {
        // Runs only while the hash log is open, and ahead of the hash, so the hash sees the state
        // the hook leaves.
        kelto_hash_frame_hook(frame);
        const uint64_t total = host_gameplay_hash(s_logs.row_hashes);
        // Hashes are zero-padded to 16 hex digits: frame 12, vbl 15 and total 0xab give
        // "12,15,00000000000000ab".
        fprintf(s_logs.hash, "%u,%d,%016llx", frame, (int)vbl, (unsigned long long)total);
        for (size_t i = 0; i < s_logs.rows && i < RUN_LOGS_MAX_HASH_COLUMNS; i++)
            fprintf(s_logs.hash, ",%016llx", (unsigned long long)s_logs.row_hashes[i]);
        fputc('\n', s_logs.hash);
    }
}

void run_logs_present(uint32_t vbl, int64_t present_ns)
{
    frametime_log_present(&s_logs.frame_time, vbl, present_ns);
}

// Clearing the pointers makes a repeated call harmless and turns `run_logs_vbl` into a no-op
// afterwards.
void run_logs_close_vbl_logs(void)
{
    if (s_logs.position) fclose(s_logs.position);
    if (s_logs.hash) fclose(s_logs.hash);
    free(s_logs.row_hashes);
    s_logs.position = s_logs.hash = nullptr;
    s_logs.row_hashes = nullptr;
    s_logs.rows = 0;
}

void run_logs_close_frame_time(void) { frametime_log_close(&s_logs.frame_time); }
void run_logs_close_profiler(void) { td_prof_close(); }
