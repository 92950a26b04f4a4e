// core/host/app/psxtrace_capture.cpp: this run recorded as a reference trace and its sidecars.
#include "core/host/app/psxtrace_capture.h"
#include "core/host/app/psxtrace_reader.h"
#include "core/host/app/ref_schedule.h"
#include "core/host/app/state_registry.h"
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include "core/runtime/vbl.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Records a run as a binary trace plus three text sidecars, all built under temporary names. Begin
// opens the four files and writes the headers, and only then sets the active flag that lets events
// and anchors through. Events become text rows held in memory; an anchor appends one binary record
// and writes out the rows that belong to it or to earlier records. End patches the record count
// into the trace header, closes the files and renames them into place. All of it shares s_cap,
// which has no lock here.
static const char TAG[] = "psxtrace";
static const char BUILD_NAME[] = "tindrel capture";

// These values index SUFFIX, HEADER, the open files and the row counters, so the tables must keep
// this order. The trace has no HEADER line because its header is binary.
enum { CAP_TRACE, CAP_VSYNC, CAP_SRAND, CAP_LOADS, CAP_FILES };
static const char *const SUFFIX[CAP_FILES] = {"", ".vsync", ".srand", ".loads"};
static const char *const HEADER[CAP_FILES] = {nullptr, "psxtrace-vsync", "psxtrace-srand",
                                              "psxtrace-loads"};

struct CapRow {
    uint32_t file, record;
    char text[160]; // the row after its index and record columns
};

struct CaptureState {
    int active;
    char path[512];
    FILE *f[CAP_FILES];
    uint32_t records;
    uint32_t region_count;
    CapRow *rows; // waiting for the hit that writes their record
    uint32_t row_count, row_cap;
    // Next index column for each file, counted from 0 as rows are written rather than as they are
    // made.
    uint32_t index[CAP_FILES];
    uint32_t position_record;
    // Number the next event gets within position_record. The sidecars share it, so the order of
    // events across files can be recovered.
    uint64_t position;
    // Stays set after the first lost row or short write. It silences repeats of those errors and
    // makes end discard the whole capture.
    int failed;
};
static CaptureState s_cap;

static void temp_name(char *out, size_t n, int file)
{
    snprintf(out, n, "%s%s.tmp", s_cap.path, SUFFIX[file]);
}

// Least significant byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
// put64 writes its low word first to match.
static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void put64(uint8_t *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

// Skips files already closed, so end can call it after its own fclose calls just to delete
// temporaries. Rows still waiting are freed unwritten.
static void close_all(int remove_temps)
{
    for (int i = 0; i < CAP_FILES; i++) {
        if (s_cap.f[i]) fclose(s_cap.f[i]);
        s_cap.f[i] = nullptr;
        if (remove_temps) {
            char tmp[600];
            temp_name(tmp, sizeof tmp, i);
            remove(tmp);
        }
    }
    free(s_cap.rows);
    s_cap.rows = nullptr;
    s_cap.row_count = s_cap.row_cap = 0;
}

int psxtrace_capture_active(void) { return s_cap.active; }

int psxtrace_capture_begin(const char *path)
{
    s_cap = CaptureState{};
    snprintf(s_cap.path, sizeof s_cap.path, "%s", path);
    const size_t rows = host_state_registry_count();
    if (!rows || rows > PSXTRACE_MAX_REGIONS) {
        tindrel_logf(TD_LOG_ERROR, TAG, "capture %s: %zu registry rows (wanted 1 to %u)", path, rows,
                     (unsigned)PSXTRACE_MAX_REGIONS);
        return -1;
    }
    s_cap.region_count = (uint32_t)rows;
    for (int i = 0; i < CAP_FILES; i++) {
        char tmp[600];
        temp_name(tmp, sizeof tmp, i);
        s_cap.f[i] = fopen(tmp, "wb");
        if (!s_cap.f[i]) {
            tindrel_logf(TD_LOG_ERROR, TAG, "capture: cannot create %s: %s", tmp, strerror(errno));
            close_all(1);
            return -1;
        }
        if (HEADER[i]) fprintf(s_cap.f[i], "%s\n", HEADER[i]);
    }
    // The header; the record count is written again at the end.
    const StateRegion *reg = host_state_registry_rows();
    uint8_t names[PSXTRACE_MAX_REGIONS * PSXTRACE_NAME_BYTES];
    uint32_t names_size = 0;
    for (uint32_t i = 0; i < s_cap.region_count; i++) {
        const char *n = reg[i].name ? reg[i].name : "";
        size_t len = strlen(n);
        // A length byte and at most PSXTRACE_NAME_BYTES - 1 characters fill one name's share of
        // the buffer, so the limit on regions also bounds names. Longer names are cut.
        if (len > PSXTRACE_NAME_BYTES - 1) len = PSXTRACE_NAME_BYTES - 1;
        names[names_size++] = (uint8_t)len;
        memcpy(names + names_size, n, len);
        names_size += (uint32_t)len;
    }
    uint8_t h[PSXTRACE_HEADER_BYTES] = {'P', 'S', 'X', 'T', 'R', 'A', 'C', 'E'};
    put32(h + 8, PSXTRACE_VERSION);
    // The record count at offset 12 is unknown until end, which seeks back to this offset to fill
    // it in.
    put32(h + 12, 0);
    put32(h + 16, PSXTRACE_RAM_BYTES);
    put32(h + 20, PSXTRACE_FLAG_TABLE_HASH | PSXTRACE_FLAG_BUILD | PSXTRACE_FLAG_VBL);
    put32(h + 24, s_cap.region_count);
    put32(h + 28, names_size);
    FILE *t = s_cap.f[CAP_TRACE];
    uint8_t table[8];
    put64(table, host_state_registry_layout_hash());
    const uint8_t build_len = (uint8_t)strlen(BUILD_NAME);
    if (fwrite(h, 1, sizeof h, t) != sizeof h || fwrite(names, 1, names_size, t) != names_size ||
        fwrite(table, 1, 8, t) != 8 || fputc(build_len, t) == EOF ||
        fwrite(BUILD_NAME, 1, build_len, t) != build_len) {
        tindrel_logf(TD_LOG_ERROR, TAG, "capture %s: cannot write the header", path);
        close_all(1);
        return -1;
    }
    s_cap.active = 1;
    tindrel_logf(TD_LOG_INFO, TAG, "capturing a reference trace to %s (%u regions)", path,
                 s_cap.region_count);
    return 0;
}

static void keep_row(uint32_t file, uint32_t record, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Doubles the array when full: 256 rows, then 512. If realloc fails, the old rows survive but this
// one is lost, which marks the capture failed. Text beyond 159 characters is cut.
static void keep_row(uint32_t file, uint32_t record, const char *fmt, ...)
{
    if (s_cap.row_count == s_cap.row_cap) {
        const uint32_t cap = s_cap.row_cap ? s_cap.row_cap * 2 : 256;
        CapRow *p = (CapRow *)realloc(s_cap.rows, (size_t)cap * sizeof *p);
        if (!p) {
            if (!s_cap.failed)
                tindrel_logf(TD_LOG_ERROR, TAG, "capture: no memory for the sidecar rows");
            s_cap.failed = 1;
            return;
        }
        s_cap.rows = p;
        s_cap.row_cap = cap;
    }
    CapRow &r = s_cap.rows[s_cap.row_count++];
    r.file = file;
    r.record = record;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.text, sizeof r.text, fmt, ap);
    va_end(ap);
}

void psxtrace_capture_event(const PsxtraceEvent *e)
{
    if (!s_cap.active || !e) return;
    const uint32_t rec = psxtrace_current_record();
    // Positions restart with each new record: three events in record 7 get 0, 1 and 2, and the
    // first in record 8 gets 0 again.
    if (rec != s_cap.position_record) {
        s_cap.position_record = rec;
        s_cap.position = 0;
    }
    const unsigned long long pos = s_cap.position++;
    switch (e->kind) {
    case PSXTRACE_EV_VSYNC_WAIT:
        keep_row(CAP_VSYNC, rec, "%d %u %u %llu 0 0 0 %x", e->mode, e->entry_vbl, e->return_vbl,
                 pos, e->caller);
        break;
    case PSXTRACE_EV_VSYNC_QUERY:
        // The first column tells the vsync rows apart: a query writes -1 and a registration -2,
        // where a wait writes its mode.
        keep_row(CAP_VSYNC, rec, "-1 %u %u %llu 0 %u 1 %x", e->entry_vbl, e->return_vbl, pos,
                 (uint32_t)e->value, e->caller);
        break;
    case PSXTRACE_EV_REGISTRATION:
        keep_row(CAP_VSYNC, rec, "-2 %u %u %llu 0 0 0 %x", e->entry_vbl, e->entry_vbl, pos,
                 e->caller);
        break;
    case PSXTRACE_EV_SRAND:
        keep_row(CAP_SRAND, rec, "%llu %x", pos, e->word);
        break;
    case PSXTRACE_EV_CDREAD:
        keep_row(CAP_LOADS, rec, "%u %llu 0 %u %x 0 %u %u -", e->entry_vbl, pos, (uint32_t)e->mode,
                 e->word, rec, e->entry_vbl);
        break;
    }
}

// Rows of records up to k go to their files, in the order they were made.
static void flush_rows(uint32_t k)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s_cap.row_count; i++) {
        const CapRow &r = s_cap.rows[i];
        if (r.record > k) {
            // Closes the gaps in place; kept never passes i, so no unread row is overwritten. With
            // k = 4 and rows of records 4, 5, 4, the first and third are written and the second
            // moves to slot 0.
            s_cap.rows[kept++] = r;
            continue;
        }
        fprintf(s_cap.f[r.file], "%u %u %s\n", s_cap.index[r.file]++, r.record, r.text);
    }
    s_cap.row_count = kept;
}

void psxtrace_capture_anchor(uint32_t anchor_addr)
{
    if (!s_cap.active) return;
    uint64_t per[PSXTRACE_MAX_REGIONS] = {};
    const uint64_t total = host_gameplay_hash(per);
    uint8_t rec[PSXTRACE_RECORD_FIXED + 8 * PSXTRACE_MAX_REGIONS] = {'F', 'R', 'M', 'R'};
    put32(rec + 4, tindrel_frame);
    put32(rec + 8, 0);
    put32(rec + 12, tindrel_vbl.load(std::memory_order_relaxed));
    put32(rec + 16, anchor_addr);
    put64(rec + 20, total);
    // Region hashes follow the total from offset 28, so three regions sit at 28, 36 and 44.
    // PSXTRACE_RECORD_FIXED has to agree with that start for n to cover them exactly.
    for (uint32_t i = 0; i < s_cap.region_count; i++) put64(rec + 28 + 8 * i, per[i]);
    const size_t n = PSXTRACE_RECORD_FIXED + 8 * (size_t)s_cap.region_count;
    if (fwrite(rec, 1, n, s_cap.f[CAP_TRACE]) != n) {
        if (!s_cap.failed) tindrel_logf(TD_LOG_ERROR, TAG, "capture %s: short write", s_cap.path);
        s_cap.failed = 1;
    }
    // Flushes before the increment, so the first anchor releases rows of record 0. Rows tagged
    // with a later record wait for a later anchor, and if none comes they are never written.
    flush_rows(s_cap.records);
    s_cap.records++;
}

int psxtrace_capture_end(void)
{
    if (!s_cap.active) return 0;
    s_cap.active = 0;
    uint8_t count[4];
    put32(count, s_cap.records);
    FILE *t = s_cap.f[CAP_TRACE];
    int bad = s_cap.failed || fseek(t, 12, SEEK_SET) != 0 || fwrite(count, 1, 4, t) != 4;
    for (int i = 0; i < CAP_FILES; i++) {
        // ferror catches failures of the earlier fprintf calls, whose results are not checked.
        // Using |= rather than || keeps the loop closing every file after one has failed.
        bad |= fflush(s_cap.f[i]) != 0 || ferror(s_cap.f[i]);
        bad |= fclose(s_cap.f[i]) != 0;
        s_cap.f[i] = nullptr;
    }
    if (bad) {
        tindrel_logf(TD_LOG_ERROR, TAG, "capture %s: write failed; nothing kept", s_cap.path);
        close_all(1);
        return -1;
    }
    // Renaming starts only once all four files have been flushed and closed without error, so a
    // failed write leaves nothing under the final names.
    for (int i = 0; i < CAP_FILES; i++) {
        char tmp[600], dst[600];
        temp_name(tmp, sizeof tmp, i);
        snprintf(dst, sizeof dst, "%s%s", s_cap.path, SUFFIX[i]);
        if (plat_rename(tmp, dst) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "capture: cannot rename %s to %s", tmp, dst);
            close_all(1);
            return -1;
        }
    }
    tindrel_logf(TD_LOG_INFO, TAG, "captured %u records to %s (+ .vsync, .srand, .loads)",
                 s_cap.records, s_cap.path);
    close_all(0);
    return 0;
}
