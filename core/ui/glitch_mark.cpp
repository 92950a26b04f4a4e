// core/ui/glitch_mark.cpp: the glitch marks' rings, triggers and mark file.
//
// Each slot is a sequence word and the record's words, all atomics: the producer raises the
// sequence to odd, stores the words (relaxed) and raises it to even (release); a reader accepts
// a copy only when the sequence was even and unchanged across it.
#include "core/ui/glitch_mark.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/pacer.h"
#include "core/platform/safe_write.h"
#include "core/ui/toast.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Keeps the most recent presents and terrain walks in two fixed-size rings and, on demand, dumps
// both to a text file beside the log. Producers copy a record into the slot chosen by their
// running total and then publish the new total; the writer reads the totals first and copies the
// slots from oldest to newest, so a record overwritten meanwhile shows up as lost. Init must run
// before recording, since a ring depth of zero turns recording, requests and polling into no-ops.
// A request just sets a flag, which the host loop's poll takes and turns into a file.
enum {
    PRESENT_WORDS = sizeof(GlitchPresentRecord) / 4, // 31
    WALK_WORDS = sizeof(GlitchWalkRecord) / 4,       // 8
    PRESENT_SLOT = PRESENT_WORDS + 1,                // 128 bytes
    WALK_SLOT = WALK_WORDS + 1,                      // 36 bytes
    WRITER_TRIES = 8,
    LATEST_TRIES = 4,
    REASON_BYTES = 24,
};
// Records are copied as raw 32-bit words, so a field added to either record stops the build here
// until the slot sizes are reconsidered.
static_assert(PRESENT_SLOT * 4 == 128 && WALK_SLOT * 4 == 36, "slot sizes");

enum { TRIGGER_NONE = 0, TRIGGER_PRESENTS = 1, TRIGGER_WALKS = 2, TRIGGER_MS = 3 };

typedef std::atomic<uint32_t> Word;

// Each total counts records since init, not records held: the newest record has a number equal to
// the total and sits at (total - 1) % n.
struct GlitchRings {
    Word *presents; // N slots of PRESENT_SLOT words, published by n's release store
    Word *walks;
    std::atomic<uint32_t> n; // 0: off
    Word presents_total, walks_total, marks;
    Word latest[WALK_SLOT]; // the published latest walk under its own sequence word
    std::atomic<int> pending;
    std::mutex reason_lock; // the reason's text (a request may come from any thread)
    char reason[REASON_BYTES];
    int trigger;            // host loop only, as are value and start
    long long trigger_value;
    int64_t start_ns;
    void (*notify)(const char *source, const char *key, int ms, const char *text);
};
static GlitchRings s_rings;

// Expects one producer at a time per slot, as two overlapping calls could leave the sequence even
// while words are still changing. The local buffer has the larger record's size, so it serves
// walks too.
static void store_slot(Word *slot, const void *record, int words)
{
    uint32_t w[PRESENT_WORDS];
    memcpy(w, record, (size_t)words * 4);
    slot[0].fetch_add(1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the word stores; without it a reader could see new words
    // under the old even sequence and accept a torn copy.
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < words; i++) slot[1 + i].store(w[i], std::memory_order_relaxed);
    slot[0].fetch_add(1, std::memory_order_release);
}

// 1 with a consistent copy in out.
static int load_slot(const Word *slot, void *out, int words, int tries)
{
    uint32_t w[PRESENT_WORDS];
    for (int t = 0; t < tries; t++) {
        const uint32_t before = slot[0].load(std::memory_order_acquire);
        // A write is in progress; this uses up one try without waiting, so a slot held odd fails
        // after the given tries.
        if (before & 1) continue;
        for (int i = 0; i < words; i++) w[i] = slot[1 + i].load(std::memory_order_relaxed);
        // Orders the word loads before the second sequence load, so an unchanged sequence proves
        // that the copy is whole. The caller's record is filled after that check and stays
        // untouched on failure.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot[0].load(std::memory_order_relaxed) != before) continue;
        memcpy(out, w, (size_t)words * 4);
        return 1;
    }
    return 0;
}

// The depth drops to zero before the arrays go, so later calls see the rings as off. A call that
// has already read a nonzero depth still uses the arrays, so producers and the poll must be idle
// here.
static void release_rings(void)
{
    s_rings.n.store(0, std::memory_order_release);
    delete[] s_rings.presents;
    delete[] s_rings.walks;
    s_rings.presents = s_rings.walks = nullptr;
}

void glitch_mark_shutdown(void) { release_rings(); }

// Parses an optional P or W, a positive decimal count and an optional m suffix. "120" and "P120"
// fire at 120 presents, "W30" at 30 walks and "5000ms" at 5000 milliseconds after init. Zero,
// negative or missing numbers are logged and leave no trigger.
static void read_trigger(void)
{
    s_rings.trigger = TRIGGER_NONE;
    const char *text = env_switch_text(ENV_GLITCH_MARK_AT);
    if (!text || !*text) return;
    const char *p = text;
    int kind = TRIGGER_PRESENTS;
    if (*p == 'P' || *p == 'p') p++;
    else if (*p == 'W' || *p == 'w') kind = TRIGGER_WALKS, p++;
    char *end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p || v <= 0) {
        tindrel_logf(TD_LOG_WARN, "glitch", "TINDREL_GLITCH_MARK_AT=\"%s\" is not a trigger", text);
        return;
    }
    // The suffix is tested last and overrides a prefix, so "W500ms" counts milliseconds; other
    // trailing text is ignored.
    if (*end == 'M' || *end == 'm') kind = TRIGGER_MS;
    s_rings.trigger = kind;
    s_rings.trigger_value = v;
}

void glitch_mark_init(void)
{
    release_rings();
    s_rings.presents_total.store(0);
    s_rings.walks_total.store(0);
    s_rings.marks.store(0);
    for (Word &w : s_rings.latest) w.store(0);
    s_rings.pending.store(0);
    {
        std::lock_guard<std::mutex> hold(s_rings.reason_lock);
        snprintf(s_rings.reason, sizeof s_rings.reason, "key");
    }
    s_rings.start_ns = pacer_now_ns();
    long long n = env_switch_int(ENV_GLITCH_MARK_N, GLITCH_MARK_DEFAULT_N);
    read_trigger();
    if (n <= 0) return;
    if (n < GLITCH_MARK_MIN_N) n = GLITCH_MARK_MIN_N;
    if (n > GLITCH_MARK_MAX_N) n = GLITCH_MARK_MAX_N;
    // The trailing parentheses zero the words, so each slot starts with an even sequence and
    // record number 0, which matches no real record as numbering starts at 1.
    s_rings.presents = new (std::nothrow) Word[(size_t)n * PRESENT_SLOT]();
    s_rings.walks = new (std::nothrow) Word[(size_t)n * WALK_SLOT]();
    if (!s_rings.presents || !s_rings.walks) {
        release_rings();
        return;
    }
    // Published last, so a thread that reads a nonzero depth also sees the array pointers and the
    // cleared totals.
    s_rings.n.store((uint32_t)n, std::memory_order_release);
}

int glitch_mark_capacity(void) { return (int)s_rings.n.load(std::memory_order_acquire); }
uint32_t glitch_mark_count(void) { return s_rings.marks.load(); }

// The record's serial must be the current total plus one, because the writer looks it up by that
// number. With n = 100 and a total of 250, serial 251 goes to slot 50, and (251 - 1) % 100 finds
// it again.
void glitch_mark_record_present(const GlitchPresentRecord *record)
{
    const uint32_t n = s_rings.n.load(std::memory_order_acquire);
    if (!n || !record) return;
    const uint32_t total = s_rings.presents_total.load(std::memory_order_relaxed);
    store_slot(&s_rings.presents[(size_t)(total % n) * PRESENT_SLOT], record, PRESENT_WORDS);
    s_rings.presents_total.store(total + 1, std::memory_order_release);
}

void glitch_mark_record_walk(const NativeWalkCensus *census)
{
    const uint32_t n = s_rings.n.load(std::memory_order_acquire);
    if (!n || !census) return;
    const uint32_t total = s_rings.walks_total.load(std::memory_order_relaxed);
    // Filled by position, so the order here must follow the field order of GlitchWalkRecord.
    const GlitchWalkRecord r = {total + 1,          census->frame,      census->sectors,
                                census->tris,       census->near_faces, census->near_tris,
                                census->occluded,   census->inter};
    store_slot(&s_rings.walks[(size_t)(total % n) * WALK_SLOT], &r, WALK_WORDS);
    store_slot(s_rings.latest, &r, WALK_WORDS);
    s_rings.walks_total.store(total + 1, std::memory_order_release);
}

// Gives an all-zero record, ordinal 0, before the first walk or when four tries all meet a write
// in progress.
void glitch_mark_latest_walk(GlitchWalkRecord *out)
{
    if (!out) return;
    if (!load_slot(s_rings.latest, out, WALK_WORDS, LATEST_TRIES)) memset(out, 0, sizeof *out);
}

// Requests made before the next poll merge into one mark carrying the last reason given. A null or
// empty reason keeps the stored text, and a longer one is cut to 23 characters.
void glitch_mark_request(const char *reason)
{
    if (!s_rings.n.load(std::memory_order_acquire)) return;
    if (reason && *reason) {
        std::lock_guard<std::mutex> hold(s_rings.reason_lock);
        snprintf(s_rings.reason, sizeof s_rings.reason, "%s", reason);
    }
    // Set after the reason is stored, so the poll that takes the flag finds the text in place.
    s_rings.pending.store(1, std::memory_order_release);
}

void glitch_mark_set_notify(void (*post)(const char *, const char *, int, const char *))
{
    s_rings.notify = post;
}

void glitch_mark_hold_present_slot_for_test(uint32_t serial, int held)
{
    const uint32_t n = s_rings.n.load(std::memory_order_acquire);
    if (!n || serial == 0) return;
    Word &seq = s_rings.presents[(size_t)((serial - 1) % n) * PRESENT_SLOT];
    const uint32_t v = seq.load();
    // Adding one flips the parity: odd makes the slot look mid-write so that readers give up, and
    // even makes it readable again.
    if (((v & 1) != 0) != (held != 0)) seq.store(v + 1);
}

static const char *kind_name(int32_t k)
{
    static const char *const NAMES[] = {"canonical", "intermediate", "inline"};
    return k >= 0 && k < 3 ? NAMES[k] : "?";
}
static const char *shows_name(int32_t s)
{
    static const char *const NAMES[] = {"scene", "vram-fb", "refcore-ref", "clear"};
    return s >= 0 && s < 4 ? NAMES[s] : "?";
}

// Angles in units of 4096 per turn from the camera's forward direction.
static void yaw_pitch(const float *forward, double *yaw, double *pitch)
{
    const double turn = 4096.0 / (2.0 * M_PI);
    double y = atan2(-(double)forward[0], (double)forward[2]) * turn;
    if (y < 0) y += 4096.0;
    // A tiny negative yaw plus 4096 can round to exactly 4096, which belongs at 0.
    if (y >= 4096.0) y -= 4096.0;
    double fy = forward[1];
    // Rounding can push a unit vector's component slightly past 1, where asin would return NaN.
    fy = fy < -1.0 ? -1.0 : fy > 1.0 ? 1.0 : fy;
    *yaw = y;
    *pitch = asin(fy) * turn;
}

static void write_present(FILE *f, uint32_t serial, const GlitchPresentRecord *r)
{
    // A null record means the slot copy failed; a different serial means the ring has wrapped over
    // this one. Either way the line keeps its place in the sequence.
    if (!r || r->serial != serial) {
        fprintf(f, "P lost serial=%u\n", serial);
        return;
    }
    fprintf(f,
            "P serial=%u tick=%u kind=%s shows=%s alpha=%.4f paired=%d stamp=%08x tris=%d "
            "tercache=%d gridage=%d ",
            r->serial, r->tick, kind_name(r->type), shows_name(r->shows), (double)r->alpha,
            r->paired, r->stamp, r->tris, r->sectors, r->grid_age);
    if (r->camera_valid) {
        double yaw = 0, pitch = 0;
        // The camera array holds the position in elements 0 to 2 and the forward direction from
        // element 9.
        yaw_pitch(&r->camera[9], &yaw, &pitch);
        fprintf(f, "cam=(%.0f, %.0f, %.0f) yaw=%.0f pitch=%.0f ", (double)r->camera[0],
                (double)r->camera[1], (double)r->camera[2], yaw, pitch);
    } else {
        fputs("cam=none ", f);
    }
    const GlitchWalkRecord &w = r->walk;
    fprintf(f,
            "| wOrd=%u wTick=%u wSub=%d wSectors=%d wTris=%d wNearFaces=%d wNearTris=%d "
            "wOccl=%d\n",
            w.ordinal, w.tick, w.subtick, w.sectors, w.tris, w.near_faces, w.near_tris, w.occluded);
}

static void write_walk(FILE *f, uint32_t ordinal, const GlitchWalkRecord *w)
{
    if (!w || w->ordinal != ordinal) {
        fprintf(f, "W lost ord=%u\n", ordinal);
        return;
    }
    fprintf(f, "%s ord=%u tick=%u sub=%d sectors=%d tris=%d nearFaces=%d nearTris=%d occl=%d\n",
            "W", w->ordinal, w->tick, w->subtick, w->sectors, w->tris, w->near_faces, w->near_tris,
            w->occluded);
}

static void post_notification(const char *source, const char *key, int ms, const char *text)
{
    // The text goes through "%s" so that a percent sign in a file name is not read as a format.
    toast_post(source, key, ms, "%s", text);
}

// Returns 1 once the file is committed, and 0 when the rings are off, memory runs out or the file
// cannot be written. Path is filled on success alone.
int glitch_mark_write(char *path, size_t size)
{
    const uint32_t n = s_rings.n.load(std::memory_order_acquire);
    if (!n) return 0;
    const uint32_t presents = s_rings.presents_total.load(std::memory_order_acquire);
    const uint32_t walks = s_rings.walks_total.load(std::memory_order_acquire);
    // With n = 100 and 250 presents, np is 100 and the serials run from 151 to 250; before the
    // ring fills, they start at 1.
    const uint32_t np = presents < n ? presents : n, nw = walks < n ? walks : n;
    GlitchPresentRecord *ps = new (std::nothrow) GlitchPresentRecord[np ? np : 1];
    GlitchWalkRecord *ws = new (std::nothrow) GlitchWalkRecord[nw ? nw : 1];
    unsigned char *ok = new (std::nothrow) unsigned char[np + nw + 1];
    if (!ps || !ws || !ok) {
        delete[] ps;
        delete[] ws;
        delete[] ok;
        tindrel_logf(TD_LOG_WARN, "glitch", "out of memory for the mark snapshot");
        return 0;
    }
    uint32_t lost_p = 0, lost_w = 0;
    // Both rings are copied to memory before any file output, which keeps the time short in which
    // producers can overwrite the oldest slots.
    for (uint32_t i = 0; i < np; i++) {
        const uint32_t serial = presents - np + 1 + i;
        const Word *slot = &s_rings.presents[(size_t)((serial - 1) % n) * PRESENT_SLOT];
        ok[i] = (unsigned char)load_slot(slot, &ps[i], PRESENT_WORDS, WRITER_TRIES);
        if (!ok[i] || ps[i].serial != serial) lost_p++;
    }
    for (uint32_t i = 0; i < nw; i++) {
        const uint32_t ord = walks - nw + 1 + i;
        const Word *slot = &s_rings.walks[(size_t)((ord - 1) % n) * WALK_SLOT];
        ok[np + i] = (unsigned char)load_slot(slot, &ws[i], WALK_WORDS, WRITER_TRIES);
        if (!ok[np + i] || ws[i].ordinal != ord) lost_w++;
    }
    char reason[REASON_BYTES];
    {
        std::lock_guard<std::mutex> hold(s_rings.reason_lock);
        memcpy(reason, s_rings.reason, sizeof reason);
    }
    char dir[1024] = ".";
    const char *log = tindrel_log_path();
    // "logs/run.log" gives "logs", "/run.log" gives the root, and a bare name or no log path
    // leaves the current directory.
    const char *slash = log ? strrchr(log, '/') : nullptr;
    if (slash && slash > log) snprintf(dir, sizeof dir, "%.*s", (int)(slash - log), log);
    else if (slash) snprintf(dir, sizeof dir, "/");
    char file[1200];
    // Named after the present total, or the walk total when nothing was presented; two marks at
    // the same total share a name.
    snprintf(file, sizeof file, "%s/glitch-mark-%u.txt", dir, presents ? presents : walks);
    PlatSafeFile sf = {};
    int written = 0;
    if (plat_safe_open(&sf, file) == 0) {
        FILE *f = sf.f;
        fputs("# tindrel glitch mark\n", f);
        fprintf(f, "mark reason=%s at_ms=%.1f depth=%d presents_total=%u walks_total=%u\n", reason,
                (double)(pacer_now_ns() - s_rings.start_ns) / 1e6, (int)n, presents, walks);
        fprintf(f, "presents n=%u\n", np);
        fputs("# P serial tick kind shows alpha paired stamp tris tercache gridage cam yaw pitch | "
              "walk census of the scene composed\n",
              f);
        for (uint32_t i = 0; i < np; i++)
            write_present(f, presents - np + 1 + i, ok[i] ? &ps[i] : nullptr);
        fprintf(f, "walks n=%u\n", nw);
        fputs("# W ord tick sub sectors tris nearFaces nearTris occl\n", f);
        for (uint32_t i = 0; i < nw; i++)
            write_walk(f, walks - nw + 1 + i, ok[np + i] ? &ws[i] : nullptr);
        fprintf(f, "lost presents=%u walks=%u\n", lost_p, lost_w);
        written = plat_safe_commit(&sf) == 0;
    }
    delete[] ps;
    delete[] ws;
    delete[] ok;
    if (!written) {
        tindrel_logf(TD_LOG_WARN, "glitch", "cannot write %s", file);
        return 0;
    }
    s_rings.marks.fetch_add(1);
    if (path && size) snprintf(path, size, "%s", file);
    tindrel_logf(TD_LOG_INFO, "glitch", "glitch mark (%s): %u present(s), %u walk(s) -> %s", reason,
                 np, nw, file);
    const char *base = strrchr(file, '/');
    char text[sizeof file + 16];
    snprintf(text, sizeof text, "GLITCH MARK: %s", base ? base + 1 : file);
    (s_rings.notify ? s_rings.notify : post_notification)("host", "glitch.mark", 4000, text);
    return 1;
}

// Belongs to the host loop, since the trigger fields are plain variables. Returns 1 when a mark
// was written by this call.
int glitch_mark_poll(char *path, size_t size)
{
    if (!s_rings.n.load(std::memory_order_acquire)) return 0;
    if (s_rings.trigger != TRIGGER_NONE) {
        long long reached = 0;
        if (s_rings.trigger == TRIGGER_PRESENTS) reached = s_rings.presents_total.load();
        else if (s_rings.trigger == TRIGGER_WALKS) reached = s_rings.walks_total.load();
        else reached = (pacer_now_ns() - s_rings.start_ns) / 1000000;
        // Tested with >= because several records can arrive between polls and step over the exact
        // value.
        if (reached >= s_rings.trigger_value) {
            // Cleared first, so the trigger fires once per init.
            s_rings.trigger = TRIGGER_NONE;
            glitch_mark_request("env");
        }
    }
    // Taking and clearing the flag in one step keeps a request that arrives during the write for
    // the next poll. A failed write is not retried.
    if (!s_rings.pending.exchange(0, std::memory_order_acq_rel)) return 0;
    return glitch_mark_write(path, size);
}
