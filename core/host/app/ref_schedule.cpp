// core/host/app/ref_schedule.cpp: the reference schedule: sidecar rows, cursors, the answers
// to VSync, VSync(-1), callback registrations, CdRead, CdSync, srand and the controller
// VBLANKs, the anchor and load-window steps, the one failure and the report line.
#include "core/host/app/ref_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include "core/runtime/dispatch.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Replays the timing of a recorded run by answering the runtime's calls from text sidecars.
// Loading turns each sidecar into an array of rows or a VBLANK bitmap in the one static state; the
// answer functions then walk those rows with cursors that move only forward. Rows are chosen
// mostly by the current record, which is counted from anchor hits, or by plain call order for
// reads and seeds. The anchor steps compare the position with the recorded stamps and skip records
// at the end of a load window. The first failure is latched, and from then on the row-based
// answers stop. The load classifier must be set before loading, because the windows are built
// there.
static const char TAG[] = "psxtrace";

// Sidecars are text; a bigger file is not one.
static const long SIDECAR_MAX_BYTES = 256l << 20;

// One row of the .vsync sidecar: a wait, a query or a callback registration, told apart by kind. A
// caller of 0 means the row names no caller, and it then matches whichever caller asks.
struct SchedVsyncRow {
    uint32_t record;
    int32_t kind; // >= 0 waited mode, -1 query, -2 registration, -3 matched registration
    uint32_t entry, ret;
    uint64_t position;
    // Holds the recorded counter value for query rows and stays -1 for the other kinds.
    int32_t counter;
    // How many identical queries in a row this one row stands for; at least 1, since a 0 or absent
    // column is read as 1.
    uint32_t repeat;
    uint32_t caller;
};
// One recorded disc read. The done fields mean something only when has_completion is set, and
// done_position stays 0 when the row gives none.
struct SchedLoadRow {
    uint32_t record, issue;
    uint32_t sectors, dst;
    int has_completion;
    uint32_t done_record, done_vbl;
    uint64_t done_position;
};
// A run of equal CdSync polls within one record. Unlike the VSync rows, the caller must match
// exactly, so a 0 here is no wildcard.
struct SchedCdSyncRow {
    uint32_t record, vblank;
    int32_t mode, result;
    uint32_t repeat, caller;
    uint64_t position;
};
// One load window in reference records, where end is the record of the last watch row that still
// counted as loading.
struct SchedWindow {
    uint32_t start, end;
};
// A bitmap with one bit per VBLANK. Within [lo, hi) a clear bit is a known "no"; outside that
// range nothing is known.
struct SchedVblankSet {
    uint8_t *bits;
    uint32_t nbits;
    uint32_t lo, hi; // known range [lo, hi)
    int loaded;
};
struct SchedWatchRow {
    uint32_t record, word;
};

// A growable array of plain rows (capacity doubling from its first size).
struct SchedArray {
    void *data;
    uint32_t count, capacity;
};

// Appends a copy of one row. The doubled capacity is compared with the old one to catch 32-bit
// wraparound, and a failed realloc leaves the existing rows and count as they were.
static int array_push(SchedArray *a, const void *row, size_t size, uint32_t first)
{
    if (a->count == a->capacity) {
        const uint32_t cap = a->capacity ? a->capacity * 2 : first;
        if (cap <= a->capacity) return -1;
        void *p = realloc(a->data, (size_t)cap * size);
        if (!p) return -1;
        a->data = p;
        a->capacity = cap;
    }
    memcpy((char *)a->data + (size_t)a->count * size, row, size);
    a->count++;
    return 0;
}

// Tallies for the log lines and the exit report; no answer depends on them.
struct SchedStats {
    uint32_t vsync_consumed, reads_sync, reads_async, seeds_used;
    uint64_t queries_rows, queries, queries_past, queries_unmade;
    uint32_t query_charged, rows_behind, reg_matched, reg_charged;
    uint32_t long_frames, boot_waits, windows_seen, records_skipped;
    int64_t boot_delta;
    uint32_t sio_served, sio_skipped, pad_cmds, pad_none;
    uint32_t cdsync_answered, cdsync_unmade, cdsync_charged;
};

// All the state of the schedule. The counter is the run's present position in reference VBLANKs:
// it starts from the first rows, is set to the stamp at anchor 0, and otherwise moves through
// psxtrace_ref_vblank_advance. The answers hand out targets and leave reaching them to the caller.
struct SchedState {
    int active, failed;
    char message[256];
    uint32_t counter;
    int counter_known;
    uint32_t *stamps;
    uint32_t stamp_count;
    uint32_t record_offset;
    SchedArray vs, loads, seeds, watch, windows, cdsync;
    uint32_t waited_rows, query_rows, registration_rows;
    int has_query_base;
    int64_t base;
    // A repeat_left of 0 means the row at the cursor is untouched and its full repeat applies. A
    // row that runs out must therefore move the cursor on in the same step, or it would start
    // over. The CdSync cursor works the same way.
    uint32_t vs_cursor, vs_repeat_left;
    uint32_t load_cursor, seed_cursor, window_cursor, cds_cursor, cds_repeat_left;
    uint64_t position, cdread_position;
    int in_window;
    uint32_t windows_entered;
    SchedVblankSet padcmd, sio0;
    int have_vsync, have_loads, have_srand, have_watch;
    SchedStats st;
    FILE *log;
    int log_rec_set;
    long log_rec_lo, log_rec_hi;
    uint32_t query_log_count, boot_log_count;
    int (*is_loading)(uint32_t word);
};
static SchedState s_s;

// Views an array as its row type. The data pointer is null while the array is empty, so check the
// count before indexing.
#define ROWS(arr, T) ((T *)s_s.arr.data)

static void slog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Adds the newline itself, so formats carry none, and does nothing unless the schedule log is
// open.
static void slog(const char *fmt, ...)
{
    if (!s_s.log) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(s_s.log, fmt, ap);
    va_end(ap);
    fputc('\n', s_s.log);
}

// Only the first failure is kept and logged, since later mismatches usually follow from it. The
// latch holds until psxtrace_schedule_reset.
void psxtrace_schedule_fail(const char *fmt, ...)
{
    if (s_s.failed) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_s.message, sizeof s_s.message, fmt, ap);
    va_end(ap);
    s_s.failed = 1;
    tindrel_logf(TD_LOG_ERROR, TAG, "schedule: %s", s_s.message);
}

// The message points into the static state: it is an empty string before a failure, and a reset
// clears it.
int psxtrace_schedule_failure(const char **message)
{
    if (message) *message = s_s.message;
    return s_s.failed;
}

int psxtrace_schedule_active(void) { return s_s.active; }
uint32_t psxtrace_ref_vblank(void) { return s_s.counter; }
// Moves the position forward as the run passes VBLANKs; every later target, charge and stamp check
// is measured from it.
void psxtrace_ref_vblank_advance(uint32_t n) { s_s.counter += n; }
uint64_t psxtrace_sched_position(void) { return s_s.position; }
uint64_t psxtrace_cdread_position(void) { return s_s.cdread_position; }
int psxtrace_in_load_window(void) { return s_s.in_window; }

// Maps anchor hits to reference records. With a hit target of 5, hits 0 to 4 give record 0, hit 5
// gives 1 and hit 7 gives 3. The offset adds the records skipped at load window ends, so the
// result follows the reference's numbering and not the run's own hit count.
uint32_t psxtrace_current_record(void)
{
    const uint32_t h = psx_anchor_hit_count(), t = psx_anchor_hit_target();
    const int64_t base = h >= t ? (int64_t)h - t + 1 : 0;
    const int64_t r = base + s_s.record_offset;
    return r < 0 ? 0 : (uint32_t)r;
}

// Must be set before the schedule is loaded: without a classifier no windows are built, and the
// anchor step never enters one. The pointer survives a reset.
void psxtrace_set_load_classifier(int (*is_loading)(uint32_t word)) { s_s.is_loading = is_loading; }

// Copies the stamps, so the caller keeps its own array. Any earlier set is dropped first, and null
// or a count of 0 just clears it.
void psxtrace_set_anchor_stamps(const uint32_t *stamps, uint32_t count)
{
    free(s_s.stamps);
    s_s.stamps = nullptr;
    s_s.stamp_count = 0;
    if (!stamps || !count) return;
    s_s.stamps = (uint32_t *)malloc((size_t)count * sizeof *stamps);
    if (!s_s.stamps) {
        tindrel_logf(TD_LOG_ERROR, TAG, "schedule: no memory for %u anchor stamps", count);
        return;
    }
    memcpy(s_s.stamps, stamps, (size_t)count * sizeof *stamps);
    s_s.stamp_count = count;
}

// Leaves the output untouched when the record lies past the last stamp, so callers can also use it
// as a plain range test.
static int stamp_of(uint32_t record, uint32_t *stamp)
{
    if (record >= s_s.stamp_count) return 0;
    *stamp = s_s.stamps[record];
    return 1;
}

// The gate for answers taken from rows. The VSync counter and query functions test only the active
// flag, so they still return a count after a failure.
static bool answering(void) { return s_s.active && !s_s.failed; }

// ---- Loading ----

struct SidecarDef {
    const char *suffix, *header;
};
// The index in this table is also the case number in parse_row and the index in note_loaded, so an
// entry can't be moved without changing both.
static const SidecarDef SIDECARS[SCHED_SIDECAR_COUNT] = {
    {".vsync", "psxtrace-vsync"},   {".loads", "psxtrace-loads"}, {".srand", "psxtrace-srand"},
    {".watch", "psxtrace-watch"},   {".padcmd", "psxtrace-padcmd"}, {".sio0", "psxtrace-sio0"},
    {".cdsync", "psxtrace-cdsync"},
};

// No real trace reaches this VBLANK (about 13 days at 60 Hz); a row past it would make the
// bitmap up to 512 MiB, so it is skipped as malformed.
static const uint32_t SCHED_VBLANK_LIMIT = 1u << 26;

// Marks the VBLANKs [first, first + count) in one pass over the bitmap's bytes.
static void vset_mark(SchedVblankSet *v, uint32_t first, uint32_t count)
{
    // The order of these tests matters: first must be known to be below the limit before the
    // subtraction, or it would wrap and let an oversized count through.
    if (count == 0 || first >= SCHED_VBLANK_LIMIT || count > SCHED_VBLANK_LIMIT - first) return;
    const uint32_t end = first + count;
    if (end > v->nbits) {
        // Sizes go from 4096 bits by doubling, so they are whole bytes and reach the limit of 2^26
        // exactly, without overflow.
        uint32_t n = v->nbits ? v->nbits : 4096;
        while (n < end) n *= 2;
        uint8_t *p = (uint8_t *)realloc(v->bits, n / 8);
        if (!p) return;
        // realloc leaves the added bytes undefined; without clearing them, unmarked VBLANKs would
        // read as marked.
        memset(p + v->nbits / 8, 0, n / 8 - v->nbits / 8);
        v->bits = p;
        v->nbits = n;
    }
    // Sets single bits up to a byte boundary, then whole bytes, then the rest. For first 5 and
    // count 20 the end is 25: bits 5 to 7 are set singly, two bytes cover 8 to 23, and bit 24 is
    // set last.
    uint32_t b = first;
    for (; b < end && b % 8; b++) v->bits[b / 8] |= (uint8_t)(1u << (b % 8));
    if (end - b >= 8) {
        memset(v->bits + b / 8, 0xFF, (end - b) / 8);
        b += (end - b) / 8 * 8;
    }
    for (; b < end; b++) v->bits[b / 8] |= (uint8_t)(1u << (b % 8));
    // Widens the known range to span every marked run, so gaps between the runs count as known and
    // clear.
    if (!v->loaded || first < v->lo) v->lo = first;
    if (!v->loaded || end > v->hi) v->hi = end;
    v->loaded = 1;
}

// A lone "-" means the read has no recorded completion. Text that doesn't start with a number
// gives 0 as well.
static int parse_completion(const char *text, uint32_t *v)
{
    if (!strcmp(text, "-")) return 0;
    char *end = nullptr;
    *v = (uint32_t)strtoul(text, &end, 10);
    return end != text;
}

// One row of sidecar i; malformed rows are skipped.
static void parse_row(int i, const char *line)
{
    switch (i) {
    case 0: {
        unsigned c1, rec, entry, ret, repeat = 0, caller = 0, counter = 0;
        int kind;
        unsigned long long pos, c7;
        const int n = sscanf(line, "%u %u %d %u %u %llu %llu %u %u %x", &c1, &rec, &kind, &entry,
                             &ret, &pos, &c7, &counter, &repeat, &caller);
        // The first eight columns are required. The repeat and caller columns may be absent and
        // then read as 0, which later means one query and a caller that isn't named.
        if (n < 8) return;
        if (n < 10) caller = 0;
        if (n < 9) repeat = 0;
        SchedVsyncRow r = {rec, kind, entry, ret, pos, -1, 1, caller};
        if (kind == -1) {
            r.counter = (int32_t)counter;
            r.repeat = repeat ? repeat : 1;
            // The first query row fixes the distance between reference VBLANKs and the counter the
            // game sees. A return at VBLANK 1000 with counter 40 gives a base of 960, so position
            // 1005 later reads as 45.
            if (!s_s.has_query_base) {
                s_s.base = (int64_t)ret - (int64_t)r.counter;
                s_s.has_query_base = 1;
            }
            s_s.query_rows++;
        } else if (kind == -2) {
            s_s.registration_rows++;
        } else if (kind >= 0) {
            s_s.waited_rows++;
        } else {
            // Other negative kinds are dropped. This includes -3, which is set only at run time on
            // a registration row that has been matched.
            return;
        }
        array_push(&s_s.vs, &r, sizeof r, 4096);
        return;
    }
    case 1: {
        unsigned idx, rec, issue, c5, sectors, dst, c8;
        unsigned long long c4;
        char done_rec[32], done_vbl[32], done_pos[32] = "-";
        const int n = sscanf(line, "%u %u %u %llu %u %u %x %x %31s %31s %31s", &idx, &rec, &issue,
                             &c4, &c5, &sectors, &dst, &c8, done_rec, done_vbl, done_pos);
        // The completion position in the eleventh column is optional; its buffer starts as "-", so
        // a ten-column row parses as having no position.
        if (n < 10) return;
        SchedLoadRow r = {rec, issue, sectors, dst, 0, 0, 0, 0};
        uint32_t v = 0;
        if (parse_completion(done_rec, &v)) {
            r.has_completion = 1;
            r.done_record = v;
            r.done_vbl = (uint32_t)strtoul(done_vbl, nullptr, 10);
            if (strcmp(done_pos, "-")) r.done_position = strtoull(done_pos, nullptr, 10);
        }
        array_push(&s_s.loads, &r, sizeof r, 256);
        return;
    }
    case 2: {
        unsigned a, b, c, seed;
        char extra;
        // The trailing character catches surplus columns: a row with anything after its last field
        // converts one item too many and is skipped. The cases below use the same check.
        if (sscanf(line, "%u %u %u %x %c", &a, &b, &c, &seed, &extra) != 4) return;
        array_push(&s_s.seeds, &seed, sizeof seed, 16);
        return;
    }
    case 3: {
        unsigned a, rec, c, word, e, f;
        char extra;
        if (sscanf(line, "%u %u %u %x %x %x %c", &a, &rec, &c, &e, &word, &f, &extra) != 6) return;
        SchedWatchRow r = {rec, word};
        array_push(&s_s.watch, &r, sizeof r, 64);
        return;
    }
    case 4: {
        unsigned a, b, vbl, d, e;
        char extra;
        if (sscanf(line, "%u %u %u %u %x %c", &a, &b, &vbl, &d, &e, &extra) != 5) return;
        vset_mark(&s_s.padcmd, vbl, 1);
        return;
    }
    case 5: {
        unsigned a, b, first, count;
        char extra;
        if (sscanf(line, "%u %u %u %u %c", &a, &b, &first, &count, &extra) != 4) return;
        vset_mark(&s_s.sio0, first, count);
        return;
    }
    case 6: {
        unsigned a, rec, vbl, repeat, caller;
        int mode, result;
        unsigned long long pos;
        char extra;
        if (sscanf(line, "%u %u %u %d %d %u %x %llu %c", &a, &rec, &vbl, &mode, &result, &repeat,
                   &caller, &pos, &extra) != 8)
            return;
        // A stored repeat of 0 would make the countdown of remaining polls wrap, so it becomes 1.
        SchedCdSyncRow r = {rec, vbl, mode, result, repeat ? repeat : 1, caller, pos};
        array_push(&s_s.cdsync, &r, sizeof r, 1024);
        return;
    }
    }
}

// 1 when the text was sidecar i (header word first), 0 when it is not (logged).
static int parse_sidecar(int i, const char *path, const char *text, size_t len)
{
    const size_t hl = strlen(SIDECARS[i].header);
    if (len < hl || memcmp(text, SIDECARS[i].header, hl)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "schedule: %s is not a %s file", path, SIDECARS[i].header);
        return 0;
    }
    char line[512];
    size_t at = 0;
    while (at < len) {
        const char *nl = (const char *)memchr(text + at, '\n', len - at);
        const size_t end = nl ? (size_t)(nl - text) : len;
        const size_t n = end - at;
        // Longer lines hold no row of these formats.
        if (n > 0 && n < sizeof line && text[at] != '#' && text[at] != 'p') {
            memcpy(line, text + at, n);
            line[n] = 0;
            parse_row(i, line);
        }
        at = end + 1;
    }
    return 1;
}

// The load windows of the watched word, by the game's classifier.
static void build_windows(void)
{
    const SchedWatchRow *w = ROWS(watch, SchedWatchRow);
    if (!s_s.is_loading || s_s.watch.count < 2) return;
    int loading = s_s.is_loading(w[0].word) != 0;
    SchedWindow open = {0, 0};
    for (uint32_t i = 1; i < s_s.watch.count; i++) {
        const int now = s_s.is_loading(w[i].word) != 0;
        if (now && !loading) open.start = w[i - 1].record;
        if (!now && loading) {
            open.end = w[i - 1].record;
            array_push(&s_s.windows, &open, sizeof open, 64);
        }
        loading = now;
    }
}

// Turns the parsed rows into an active schedule. Only the .vsync, .loads or .srand sidecars can
// activate it; the others merely add to it.
static void finish_load(const char *label)
{
    const int loaded = s_s.have_vsync || s_s.have_loads || s_s.have_srand;
    if (!loaded) return;
    s_s.active = 1;
    build_windows();
    if (s_s.have_watch)
        tindrel_logf(TD_LOG_INFO, TAG, "schedule: %u load windows from the watched word",
                     s_s.windows.count);
    if (s_s.padcmd.loaded)
        tindrel_logf(TD_LOG_INFO, TAG, "schedule: controller commands known from vblank %u to %u",
                     s_s.padcmd.lo, s_s.padcmd.hi - 1);
    if (s_s.sio0.loaded)
        tindrel_logf(TD_LOG_INFO, TAG, "schedule: controller handler vblanks known from %u to %u",
                     s_s.sio0.lo, s_s.sio0.hi - 1);
    if (s_s.cdsync.count)
        tindrel_logf(TD_LOG_INFO, TAG, "schedule: %u CdSync poll rows", s_s.cdsync.count);
    const char *log_path = env_switch_text(ENV_SCHED_LOG);
    if (log_path && *log_path) {
        s_s.log = fopen(log_path, "w");
        // Line buffering writes out each log line as it ends, so the log stays useful if the run
        // stops abruptly.
        if (s_s.log)
            setvbuf(s_s.log, nullptr, _IOLBF, 0);
        else
            tindrel_logf(TD_LOG_WARN, TAG, "schedule: cannot open the schedule log %s", log_path);
    }
    const char *rec = env_switch_text(ENV_SCHED_LOG_REC);
    // The range is half open and counts anchor hits: "100:110" covers hits 100 to 109.
    if (rec && sscanf(rec, "%ld:%ld", &s_s.log_rec_lo, &s_s.log_rec_hi) == 2) s_s.log_rec_set = 1;
    const SchedVsyncRow *v = ROWS(vs, SchedVsyncRow);
    const SchedLoadRow *l = ROWS(loads, SchedLoadRow);
    if (s_s.vs.count || s_s.loads.count) {
        // The position starts at the earlier of the first VSync row's entry and the first read's
        // issue. With entry 310 and issue 295 it starts at 295, so neither event lies in the past.
        uint32_t start = 0xFFFFFFFFu;
        if (s_s.vs.count) start = v[0].entry;
        if (s_s.loads.count && l[0].issue < start) start = l[0].issue;
        s_s.counter = start;
        s_s.counter_known = 1;
    }
    (void)label;
    tindrel_logf(TD_LOG_INFO, TAG,
                 "schedule: %s%u waited VSync rows and %llu queries, %s%u reads, %s%u seeds",
                 s_s.have_vsync ? "" : "no .vsync: ", s_s.waited_rows,
                 (unsigned long long)s_s.query_rows, s_s.have_loads ? "" : "no .loads: ",
                 s_s.loads.count, s_s.have_srand ? "" : "no .srand: ", s_s.seeds.count);
}

// Records that a sidecar was present, even one with a header and no rows. A .loads file without
// rows therefore makes the very first CdRead a failure, while an absent file leaves reads
// unanswered. The bitmaps and the CdSync rows are judged by their own content instead.
static void note_loaded(int i)
{
    if (i == 0) s_s.have_vsync = 1;
    if (i == 1) s_s.have_loads = 1;
    if (i == 2) s_s.have_srand = 1;
    if (i == 3) s_s.have_watch = 1;
}

// A null text stands for an absent sidecar. The label serves only to build the names used in
// messages.
int psxtrace_load_schedule_texts(const char *label, const char *const texts[SCHED_SIDECAR_COUNT],
                                 const size_t lens[SCHED_SIDECAR_COUNT])
{
    for (int i = 0; i < SCHED_SIDECAR_COUNT; i++) {
        if (!texts[i]) continue;
        char path[600];
        snprintf(path, sizeof path, "%s%s", label, SIDECARS[i].suffix);
        if (parse_sidecar(i, path, texts[i], lens[i])) note_loaded(i);
    }
    finish_load(label);
    return s_s.active;
}

// The whole file, or null when absent or unreadable (a file that cannot be opened is no
// message).
static char *read_whole(const char *path, size_t *len)
{
    PlatReadFail fail;
    char *buf = (char *)plat_read_whole_file(path, (size_t)SIDECAR_MAX_BYTES, len, &fail);
    if ((fail == PLAT_READ_OPEN && errno == EINVAL) || fail == PLAT_READ_SEEK || fail == PLAT_READ_TOO_LARGE)
        tindrel_logf(TD_LOG_ERROR, TAG, "schedule: %s cannot be read whole", path);
    else if (fail == PLAT_READ_SHORT)
        tindrel_logf(TD_LOG_ERROR, TAG, "schedule: short read of %s", path);
    return buf;
}

// The parser copies the values it needs into the arrays, so the file buffers can be freed as soon
// as parsing returns.
int psxtrace_load_schedule(const char *trace_path)
{
    const char *texts[SCHED_SIDECAR_COUNT] = {};
    size_t lens[SCHED_SIDECAR_COUNT] = {};
    char *bufs[SCHED_SIDECAR_COUNT] = {};
    for (int i = 0; i < SCHED_SIDECAR_COUNT; i++) {
        char path[600];
        snprintf(path, sizeof path, "%s%s", trace_path, SIDECARS[i].suffix);
        bufs[i] = read_whole(path, &lens[i]);
        texts[i] = bufs[i];
    }
    const int rc = psxtrace_load_schedule_texts(trace_path, texts, lens);
    for (int i = 0; i < SCHED_SIDECAR_COUNT; i++) free(bufs[i]);
    return rc;
}

// ---- Answers ----

static uint32_t wait_len(int32_t mode) { return mode > 1 ? (uint32_t)mode : 1u; }

// Returns 1 with the VBLANK the wait must end at, or 0 when the schedule has no answer. The cases
// are tried in order: inside a load window, boot under the run's own count, the next waited row,
// the record's stamp, and last the end of the rows.
int psxtrace_answer_vsync(int32_t mode, uint32_t *target)
{
    // Cleared before any early return, so a position left by an earlier answer is never taken for
    // this call's.
    s_s.position = 0;
    if (!answering() || !s_s.waited_rows) return 0;
    const uint32_t r = psxtrace_current_record();
    // Past the last stamp the recording no longer covers the run, so the call goes unanswered
    // without being a failure.
    if (s_s.stamp_count && r >= s_s.stamp_count) return 0;
    // The number of waits in a load may differ from the reference, so the wait is timed from the
    // run's own position and consumes no row. Leaving the window drops the rows it covered.
    if (s_s.in_window) {
        if (!s_s.counter_known) return 0;
        *target = s_s.counter + wait_len(mode);
        slog("load-wait td_hit=%u mode=%d pos=%u", psx_anchor_hit_count(), mode, s_s.counter);
        return 1;
    }
    SchedVsyncRow *v = ROWS(vs, SchedVsyncRow);
    // With this switch on, boot waits run on the run's own count. The rows of record 0 are dropped
    // here so that record 1 starts on its own rows.
    if (r == 0 && env_switch_on(ENV_SCHED_BOOT_OWN)) {
        while (s_s.vs_cursor < s_s.vs.count && v[s_s.vs_cursor].record == 0) s_s.vs_cursor++;
        s_s.vs_repeat_left = 0;
        if (!s_s.counter_known) return 0;
        *target = s_s.counter + wait_len(mode);
        s_s.st.boot_waits++;
        if (s_s.boot_log_count++ < 2000)
            slog("boot-wait %u mode=%d pos=%u", s_s.st.boot_waits, mode, s_s.counter);
        return 1;
    }
    uint32_t i = s_s.vs_cursor;
    uint64_t unmade = 0;
    // Takes the next waited row up to the current record, including one left over from an earlier
    // record. Query rows on the way count as unmade; a row of repeat 5 with 2 already answered
    // adds the remaining 3.
    for (; i < s_s.vs.count && v[i].record <= r; i++) {
        if (v[i].kind < 0) {
            if (v[i].kind == -1)
                unmade += i == s_s.vs_cursor && s_s.vs_repeat_left ? s_s.vs_repeat_left
                                                                   : v[i].repeat;
            continue;
        }
        // Tallies and cursor change only once a waited row is found. If none is, the query rows
        // stay available.
        s_s.st.queries_unmade += unmade;
        s_s.vs_cursor = i + 1;
        s_s.vs_repeat_left = 0;
        s_s.st.vsync_consumed++;
        slog("vsync %u ref_rec=%u td_hit=%u entry=%u ret=%u pos=%u", i, v[i].record,
             psx_anchor_hit_count(), v[i].entry, v[i].ret, s_s.counter);
        // A wrong mode latches the failure, but this call still gets the row's return VBLANK; the
        // calls after it go unanswered.
        if (v[i].kind != mode)
            psxtrace_schedule_fail("VSync row %u: mode %d, tindrel called VSync(%d) (record %u)", i,
                                   v[i].kind, mode, r);
        if (!s_s.counter_known) {
            s_s.counter = v[i].entry;
            s_s.counter_known = 1;
        }
        s_s.position = v[i].position;
        *target = v[i].ret;
        return 1;
    }
    uint32_t stamp = 0;
    // The reference made no further wait up to this record, so its frame ran long, and the wait
    // ends at the record's stamp. With position 500 and stamp 503 the target is 503. At 503 or
    // later there is nothing left to wait for, and the schedules have diverged.
    if (s_s.stamp_count && stamp_of(r, &stamp)) {
        if (s_s.counter_known) {
            slog("vsync-long rec=%u target=%u pos=%u", r, stamp, s_s.counter);
            if (stamp > s_s.counter) {
                *target = stamp;
                s_s.st.long_frames++;
                return 1;
            }
        }
        psxtrace_schedule_fail(
            "VSync(%d) at record %u: the reference made no wait here (position %u at its stamp)",
            mode, r, s_s.counter);
        return 0;
    }
    // Without a stamp to go by, waited rows for later records mean only that the run is early
    // here, which is no failure. Having none left is one.
    for (uint32_t j = i; j < s_s.vs.count; j++)
        if (v[j].kind >= 0) return 0;
    psxtrace_schedule_fail("VSync(%d) call beyond the sidecar's %u waited rows", mode,
                           s_s.waited_rows);
    return 0;
}

// Gives the counter as the game would read it, without consuming a row; -1 means there is no basis
// for a value.
int32_t psxtrace_vsync_counter(void)
{
    if (!s_s.active || !s_s.counter_known || !s_s.has_query_base) return -1;
    return (int32_t)((int64_t)s_s.counter - s_s.base);
}

// The first 400 queries are logged regardless of the range, later ones only within it, which keeps
// a polling loop from flooding the log.
static bool query_logged(void)
{
    if (!s_s.log) return false;
    if (s_s.query_log_count++ < 400) return true;
    const long h = (long)psx_anchor_hit_count();
    return s_s.log_rec_set && h >= s_s.log_rec_lo && h < s_s.log_rec_hi;
}

// Returns the counter value and the VBLANK at which it holds. The default is the run's own count
// at the present position; a matching row may replace it with a later one.
int32_t psxtrace_answer_vsync_query(uint32_t caller, uint32_t *target)
{
    s_s.position = 0;
    if (!s_s.active || !s_s.counter_known || !s_s.has_query_base) return -1;
    s_s.st.queries++;
    const uint32_t r = psxtrace_current_record();
    int32_t value = (int32_t)((int64_t)s_s.counter - s_s.base);
    *target = s_s.counter;
    uint32_t stamp = 0;
    // Rows are left alone in a load window, after a failure, past the last stamp, and during a
    // boot that runs on its own count. The stamp value itself isn't used.
    const bool rows_answer = !s_s.in_window && !s_s.failed &&
                             (!s_s.stamp_count || stamp_of(r, &stamp)) &&
                             !(r == 0 && env_switch_on(ENV_SCHED_BOOT_OWN));
    const char *kind = "extra";
    if (rows_answer) {
        SchedVsyncRow *v = ROWS(vs, SchedVsyncRow);
        uint64_t unmade = 0;
        uint32_t behind = 0;
        bool answered = false;
        for (uint32_t i = s_s.vs_cursor; i < s_s.vs.count && v[i].record <= r; i++) {
            // Queries behind the next waited row belong after that wait, so the search must not
            // cross it.
            if (v[i].kind >= 0) break;
            if (v[i].kind != -1) continue;
            const uint32_t left = i == s_s.vs_cursor && s_s.vs_repeat_left ? s_s.vs_repeat_left
                                                                           : v[i].repeat;
            const int64_t ref = (int64_t)v[i].counter + s_s.base;
            // The row must belong to this record and not lie behind the position, because time
            // can't go back. With base 960 and position 1003, a counter of 42 is VBLANK 1002 and
            // is passed over, while 45 is VBLANK 1005: the query returns 45, its target is 1005
            // and 2 VBLANKs are charged.
            if (v[i].record == r && ref >= (int64_t)s_s.counter &&
                (v[i].caller == caller || v[i].caller == 0)) {
                // Rows passed over are dropped: the reference made queries this run did not.
                s_s.st.queries_unmade += unmade;
                s_s.st.rows_behind += behind;
                s_s.vs_cursor = i;
                // One repeat is used up. A row of repeat 3 leaves 2 and keeps the cursor on it; at
                // 0 the cursor moves past the row.
                s_s.vs_repeat_left = left - 1;
                if (!s_s.vs_repeat_left) s_s.vs_cursor = i + 1;
                value = v[i].counter;
                if (ref > (int64_t)s_s.counter) {
                    *target = (uint32_t)ref;
                    s_s.st.query_charged += (uint32_t)(ref - s_s.counter);
                }
                s_s.position = v[i].position;
                s_s.st.queries_rows++;
                kind = "row";
                answered = true;
                break;
            }
            unmade += left;
            if (v[i].record == r) behind++;
        }
        // No row fitted, so the cursor and the passed-over rows stay as they were, and the run's
        // own count is the answer.
        if (!answered) {
            s_s.st.queries_past++;
            kind = "pos";
        }
    }
    if (query_logged())
        slog("query %s hit=%u pos=%u counter=%d target=%u ra=0x%08X", kind, psx_anchor_hit_count(),
             s_s.counter, value, *target, caller);
    return value;
}

// Returns 1 only when the matched registration lies ahead of the position and the run has to catch
// up. A 0 may therefore also mean a match that costs no time.
int psxtrace_answer_registration(uint32_t caller, uint32_t *target)
{
    if (!answering() || !s_s.counter_known || s_s.in_window) return 0;
    const uint32_t r = psxtrace_current_record();
    uint32_t stamp = 0;
    if (!stamp_of(r, &stamp)) return 0;
    SchedVsyncRow *v = ROWS(vs, SchedVsyncRow);
    for (uint32_t i = s_s.vs_cursor; i < s_s.vs.count && v[i].record <= r; i++) {
        if (v[i].kind != -2) continue;
        // Only the next unmatched registration is considered. One from another caller stays in
        // place and is logged, without failing the schedule.
        if (v[i].caller != caller && v[i].caller != 0) {
            slog("registration ra=0x%08X: the reference's next is from 0x%08X (record %u)", caller,
                 v[i].caller, v[i].record);
            return 0;
        }
        // The row is marked instead of moving the cursor, because query rows before it may still
        // be needed. The new kind keeps it from being matched twice.
        v[i].kind = -3;
        s_s.st.reg_matched++;
        slog("registration ra=0x%08X rec=%u vbl=%u pos=%u", caller, v[i].record, v[i].entry,
             s_s.counter);
        // With position 500 and a recorded entry of 503, the target is 503 and 3 VBLANKs are
        // charged.
        if (v[i].entry > s_s.counter) {
            s_s.st.reg_charged += v[i].entry - s_s.counter;
            *target = v[i].entry;
            return 1;
        }
        return 0;
    }
    return 0;
}

// Returns 1 with the stamp even after a failure, but then compares nothing.
int psxtrace_anchor_stamp(uint32_t k, uint32_t *stamp_vbl)
{
    uint32_t stamp = 0;
    if (!stamp_of(k, &stamp)) return 0;
    if (!s_s.active) return 0;
    *stamp_vbl = stamp;
    if (!s_s.counter_known || s_s.failed) return 1;
    // The first anchor ends the boot, whose length may differ from the reference. The position is
    // set to the stamp in either direction, and the signed difference is kept for the report:
    // position 600 and stamp 620 give 20.
    if (k == 0) {
        slog("anchor 0: boot ended at pos %u, stamp %u (%u boot waits)", s_s.counter, stamp,
             s_s.st.boot_waits);
        s_s.st.boot_delta = (int64_t)stamp - s_s.counter;
        s_s.counter = stamp;
        return 1;
    }
    // Being behind the stamp is allowed and the position is left as it is. Being ahead can't be
    // made up, so it fails, except in a load window, where the record numbers don't line up until
    // it ends.
    if (stamp < s_s.counter && !s_s.in_window)
        psxtrace_schedule_fail(
            "anchor record %u: tindrel at reference VBLANK %u, the reference at %u (ahead by %u)",
            k, s_s.counter, stamp, s_s.counter - stamp);
    return 1;
}

// Tracks load windows from the watched word at each anchor. Returns 1 only when records must be
// skipped, with the reference record to continue from.
int psxtrace_anchor_window(uint32_t k, uint32_t word, uint32_t *out_record)
{
    if (!answering()) return 0;
    if (s_s.log_rec_set) slog("anchor record=%u word=0x%X pos=%u", k, word, s_s.counter);
    const int loading = s_s.is_loading && s_s.is_loading(word);
    if (loading) {
        if (!s_s.in_window) s_s.windows_entered++;
        s_s.in_window = 1;
        return 0;
    }
    if (!s_s.in_window) return 0;
    s_s.in_window = 0;
    // Windows pair up by order: the nth one the run leaves is compared with the nth one of the
    // reference.
    const uint32_t n = s_s.window_cursor;
    if (n >= s_s.windows.count) {
        psxtrace_schedule_fail(
            "load window %u ended at record %u; the reference's watched word saw %u windows", n, k,
            s_s.windows.count);
        return 0;
    }
    const uint32_t end = ROWS(windows, SchedWindow)[n].end;
    s_s.window_cursor++;
    s_s.st.windows_seen++;
    // A load shorter than the reference's can be lined up by skipping records, but a longer one
    // can't, since records don't go back.
    if (end < k) {
        psxtrace_schedule_fail(
            "load window %u: tindrel left it at record %u, the reference at %u (tindrel's loader "
            "took longer)",
            n, k, end);
        return 0;
    }
    if (end == k) return 0;
    // Leaving at record 120 when the reference left at 150 adds 30 to the offset, so
    // psxtrace_current_record follows the reference from here on. Wait and query rows up to record
    // 150 are dropped with the skipped records, or the next waits would be answered from inside
    // the load.
    s_s.record_offset += end - k;
    s_s.st.records_skipped += end - k;
    const SchedVsyncRow *v = ROWS(vs, SchedVsyncRow);
    while (s_s.vs_cursor < s_s.vs.count && v[s_s.vs_cursor].record <= end) s_s.vs_cursor++;
    s_s.vs_repeat_left = 0;
    slog("window %u: tindrel record %u -> reference record %u (%u skipped)", n, k, end, end - k);
    *out_record = end;
    return 1;
}

// Answers reads strictly by call order, whatever the record, and gives the issue VBLANK, the
// completion and whether the read blocks. Size and destination must equal the row's, or the
// schedule fails.
int psxtrace_answer_cdread(int32_t n, uint32_t d, uint32_t *issue_vbl, uint32_t *target_vbl,
                           uint32_t *record, int *synchronous)
{
    if (!answering() || !s_s.have_loads) return 0;
    const SchedLoadRow *l = ROWS(loads, SchedLoadRow);
    const uint32_t i = s_s.load_cursor;
    if (i >= s_s.loads.count) {
        psxtrace_schedule_fail("CdRead %u beyond the sidecar's %u reads (%d sectors to 0x%08X)", i,
                               s_s.loads.count, (int)n, d);
        return 0;
    }
    s_s.load_cursor++;
    const SchedLoadRow &row = l[i];
    slog("read %u ref_rec=%u td_hit=%u issue=%u pos=%u sectors=%u", i, row.record,
         psx_anchor_hit_count(), row.issue, s_s.counter, row.sectors);
    s_s.cdread_position = row.has_completion ? row.done_position : 0;
    if ((int32_t)row.sectors != n || row.dst != d) {
        psxtrace_schedule_fail("read %u: sidecar %u sectors to 0x%08X, tindrel %d sectors to 0x%08X",
                               i, row.sectors, row.dst, (int)n, d);
        return 0;
    }
    if (!s_s.counter_known) {
        s_s.counter = row.issue;
        s_s.counter_known = 1;
    }
    *issue_vbl = row.issue;
    const SchedVsyncRow *v = ROWS(vs, SchedVsyncRow);
    // Finds the next event after the issue: the next read, the first wait entered at or after the
    // issue, or the current record's stamp, whichever is earliest. All ones means no such event.
    uint32_t e = 0xFFFFFFFFu;
    if (i + 1 < s_s.loads.count) e = l[i + 1].issue;
    uint32_t first_wait = 0xFFFFFFFFu;
    // Searches from the first row and not from the cursor, because the wait is found by its VBLANK
    // and not by what has been consumed.
    for (uint32_t j = 0; j < s_s.vs.count; j++)
        if (v[j].kind >= 0 && v[j].entry >= row.issue) {
            first_wait = v[j].entry;
            break;
        }
    if (first_wait < e) e = first_wait;
    uint32_t stamp = 0;
    if (stamp_of(psxtrace_current_record(), &stamp) && stamp < e) e = stamp;
    if (row.has_completion) {
        // A wait entered between issue and completion shows that the game ran on during the read.
        // With issue 100 and completion 140, a wait at 120 makes it asynchronous with target 140.
        // If the first event after the issue is a wait at 150, the read is synchronous and its
        // target is 150, the later of event and completion.
        int async = 0;
        for (uint32_t j = 0; j < s_s.vs.count && !async; j++)
            async = v[j].kind >= 0 && v[j].entry >= row.issue && v[j].entry < row.done_vbl;
        *record = row.done_record;
        if (async) {
            *target_vbl = row.done_vbl;
            *synchronous = 0;
            s_s.st.reads_async++;
        } else {
            *target_vbl = e != 0xFFFFFFFFu && e > row.done_vbl ? e : row.done_vbl;
            *synchronous = 1;
            s_s.st.reads_sync++;
        }
        return 1;
    }
    *target_vbl = e != 0xFFFFFFFFu ? e : row.issue;
    *record = row.record;
    *synchronous = 1;
    s_s.st.reads_sync++;
    return 1;
}

// Answers a poll from the rows of the current record with the same mode and caller. The target may
// lie at or behind the position, and only the part ahead of it is tallied as charged.
int psxtrace_answer_cdsync(int32_t mode, uint32_t caller, int32_t *result, uint32_t *target_vbl)
{
    s_s.position = 0;
    if (!answering() || !s_s.cdsync.count) return 0;
    const uint32_t r = psxtrace_current_record();
    SchedCdSyncRow *c = ROWS(cdsync, SchedCdSyncRow);
    // Rows of earlier records can't match any more. They are dropped with their unused repeats
    // counted as unmade, which also clears the rows of records skipped at a window's end.
    while (s_s.cds_cursor < s_s.cdsync.count && c[s_s.cds_cursor].record < r) {
        s_s.st.cdsync_unmade +=
            s_s.cds_repeat_left ? s_s.cds_repeat_left : c[s_s.cds_cursor].repeat;
        s_s.cds_repeat_left = 0;
        s_s.cds_cursor++;
    }
    for (uint32_t i = s_s.cds_cursor; i < s_s.cdsync.count && c[i].record == r; i++) {
        if (c[i].mode != mode || c[i].caller != caller) continue;
        const uint32_t left = i == s_s.cds_cursor && s_s.cds_repeat_left ? s_s.cds_repeat_left
                                                                         : c[i].repeat;
        // Moving the cursor to the match gives up the rows passed over on the way, so polls are
        // answered in recorded order.
        s_s.cds_cursor = i;
        s_s.cds_repeat_left = left - 1;
        if (!s_s.cds_repeat_left) s_s.cds_cursor = i + 1;
        *result = c[i].result;
        *target_vbl = c[i].vblank;
        if (c[i].vblank > s_s.counter) s_s.st.cdsync_charged += c[i].vblank - s_s.counter;
        s_s.position = c[i].position;
        s_s.st.cdsync_answered++;
        return 1;
    }
    return 0;
}

// Shows the current record's next row without using it up; neither the cursor nor the tallies
// change, and the mode isn't compared.
int psxtrace_peek_cdsync(uint32_t *caller, uint64_t *position)
{
    if (!answering()) return 0;
    const uint32_t r = psxtrace_current_record();
    const SchedCdSyncRow *c = ROWS(cdsync, SchedCdSyncRow);
    for (uint32_t i = s_s.cds_cursor; i < s_s.cdsync.count && c[i].record <= r; i++)
        if (c[i].record == r) {
            *caller = c[i].caller;
            *position = c[i].position;
            return 1;
        }
    return 0;
}

// Hands out the seeds in call order. One call more than the reference made is a failure, not a
// fallback.
int psxtrace_answer_srand(uint32_t *seed)
{
    if (!answering() || !s_s.have_srand) return 0;
    if (s_s.seed_cursor >= s_s.seeds.count) {
        psxtrace_schedule_fail("srand call %u beyond the sidecar's %u seeds", s_s.seed_cursor,
                               s_s.seeds.count);
        return 0;
    }
    *seed = ROWS(seeds, uint32_t)[s_s.seed_cursor++];
    s_s.st.seeds_used++;
    return 1;
}

// Outside the known range the answer is 1 with known set to 0, so a caller that ignores the flag
// treats the VBLANK as marked.
static int vset_answer(const SchedVblankSet *v, uint32_t vbl, int *known)
{
    *known = 0;
    if (!answering() || !v->loaded || vbl < v->lo || vbl >= v->hi) return 1;
    *known = 1;
    return (v->bits[vbl / 8] >> (vbl % 8)) & 1;
}

int psxtrace_padcmd_vblank(uint32_t vbl, int *known)
{
    const int a = vset_answer(&s_s.padcmd, vbl, known);
    // Only answers backed by the sidecar are tallied, so the report leaves out VBLANKs outside the
    // known range.
    if (*known) (a ? s_s.st.pad_cmds : s_s.st.pad_none)++;
    return a;
}

int psxtrace_sio0_vblank(uint32_t vbl, int *known)
{
    const int a = vset_answer(&s_s.sio0, vbl, known);
    if (*known) (a ? s_s.st.sio_served : s_s.st.sio_skipped)++;
    return a;
}

// The arguments follow the order of the placeholders in the long format; a new tally must be added
// at the same place in both.
void psxtrace_schedule_report(void)
{
    const SchedStats &t = s_s.st;
    tindrel_logf(
        TD_LOG_INFO, TAG,
        "schedule: consumed %u/%u waited VSync rows, %u/%u reads (%u sync, %u async), %u/%u "
        "seeds, queries: %llu/%llu answered from the reference's rows, %llu past the record's "
        "rows, %llu of the reference's unmade, %u VBL(s) charged at a query, %u rows behind the "
        "position dropped; registrations: %u/%u matched, %u VBL(s) charged; %u records reached "
        "behind the reference's stamp (long frames, charged at the anchor), boot: %u waits under "
        "tindrel's count, %lld VBL(s) from the first stamp, %u load windows (%u/%u on the "
        "reference), %u reference records skipped at their ends; controller handler: %u vblanks "
        "served, %u skipped, commands on %u, none on %u; CdSync polls: %u answered from the "
        "reference's rows, %u of the reference's unmade, %u VBL(s) charged%s%s",
        t.vsync_consumed, s_s.waited_rows, s_s.load_cursor, s_s.loads.count, t.reads_sync,
        t.reads_async, t.seeds_used, s_s.seeds.count, (unsigned long long)t.queries_rows,
        (unsigned long long)t.queries, (unsigned long long)t.queries_past,
        (unsigned long long)t.queries_unmade, t.query_charged, t.rows_behind, t.reg_matched,
        s_s.registration_rows, t.reg_charged, t.long_frames, t.boot_waits,
        (long long)t.boot_delta, s_s.windows_entered, t.windows_seen, s_s.windows.count,
        t.records_skipped, t.sio_served, t.sio_skipped, t.pad_cmds, t.pad_none,
        t.cdsync_answered, t.cdsync_unmade, t.cdsync_charged, s_s.failed ? "; FAILED: " : "",
        s_s.failed ? s_s.message : "");
}

// Frees everything and closes the log, then clears the whole state, so no freed pointer or latched
// failure remains. Stamps and sidecars must be supplied again before another run.
void psxtrace_schedule_reset(void)
{
    free(s_s.stamps);
    free(s_s.vs.data);
    free(s_s.loads.data);
    free(s_s.seeds.data);
    free(s_s.watch.data);
    free(s_s.windows.data);
    free(s_s.cdsync.data);
    free(s_s.padcmd.bits);
    free(s_s.sio0.bits);
    if (s_s.log) fclose(s_s.log);
    int (*classifier)(uint32_t) = s_s.is_loading;
    s_s = SchedState{};
    s_s.is_loading = classifier;
}

// ---- The tables ----

static uint32_t ops_current_record(void) { return psxtrace_current_record(); }
// The runtime's table takes a 32-bit position, so only the low half is passed on; the disc table
// below hands out all 64 bits.
static uint32_t ops_sched_position(void) { return (uint32_t)psxtrace_sched_position(); }

// Sets no capture entry, as nothing here records a capture.
static const PsxtraceScheduleOps OPS = {
    .psxtrace_schedule_active = psxtrace_schedule_active,
    .psxtrace_ref_vblank = psxtrace_ref_vblank,
    .psxtrace_current_record = ops_current_record,
    .psxtrace_sched_position = ops_sched_position,
    .psxtrace_answer_srand = psxtrace_answer_srand,
    .psxtrace_padcmd_vblank = psxtrace_padcmd_vblank,
    .psxtrace_sio0_vblank = psxtrace_sio0_vblank,
    .psxtrace_ref_vblank_advance = psxtrace_ref_vblank_advance,
    .psxtrace_answer_vsync = psxtrace_answer_vsync,
    .psxtrace_vsync_counter = psxtrace_vsync_counter,
    .psxtrace_answer_vsync_query = psxtrace_answer_vsync_query,
    .psxtrace_answer_registration = psxtrace_answer_registration,
    .psxtrace_schedule_failed = [] { return psxtrace_schedule_failure(nullptr); },
    .psxtrace_schedule_fail = psxtrace_schedule_fail,
    .psxtrace_capture = nullptr,
};

// The last three entries stay null in this const table, because this code neither reads the trace
// nor advances the run to a VBLANK.
static const CdScheduleOps CD_OPS = {
    .active = psxtrace_schedule_active,
    .ref_vblank = psxtrace_ref_vblank,
    .current_record = psxtrace_current_record,
    .answer_cdread = psxtrace_answer_cdread,
    .cdread_position = psxtrace_cdread_position,
    .sched_position = psxtrace_sched_position,
    .answer_cdsync = psxtrace_answer_cdsync,
    .peek_cdsync = psxtrace_peek_cdsync,
    .anchor_window = psxtrace_anchor_window,
    .anchor_stamp = psxtrace_anchor_stamp,
    .fail = psxtrace_schedule_fail,
    .trace_record = nullptr,
    .trace_skip_to = nullptr,
    .advance_to_vbl = nullptr,
};

const PsxtraceScheduleOps *psxtrace_schedule_ops(void) { return &OPS; }
const CdScheduleOps *psxtrace_cd_schedule_ops(void) { return &CD_OPS; }
