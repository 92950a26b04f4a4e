// core/host/base/identaudit.cpp: see identaudit.h.
#include "core/host/base/identaudit.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/ops_idle.h"
#include "core/host/base/screenshot.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Compares two captures of one frame, the second taken after the scene is produced again, and
// keeps a result per audited tick. A run needs the switch on, the first frame reached and
// installed operations that report ready; it then captures, represents, captures again and
// restores before comparing. Results gather in one growing array, which the exit summary sorts for
// percentiles and worst ticks. All state sits in one unlocked static, so calls must stay on one
// thread.
enum { FIRST_CAPACITY = 1024, TEMPLATE_BYTES = 1024, DUMP_PATH_BYTES = 1100, WORST_LINES = 10 };

struct IdentAudit {             // simulation thread
    const IdentAuditOps *ops;
    bool read;                  // switches read
    int64_t first_frame;        // -1: off
    int64_t dump_px;            // -1: never
    IdentResult *results;
    size_t count, capacity;
    unsigned long long exact;
    bool summary_registered;
};
static IdentAudit s_ia;

void identaudit_set_ops(const IdentAuditOps *ops) { s_ia.ops = ops; }

// Unset and empty both give -1, which the callers treat as off or never.
static int64_t env_number(EnvSwitch s)
{
    const char *e = env_switch_text(s);
    if (!e || !*e) return -1;
    return strtoll(e, nullptr, 10);
}

int identaudit_enabled(void)
{
    // The switches are read once and cached, so later changes to them have no effect until
    // identaudit_reset.
    if (!s_ia.read) {
        s_ia.read = true;
        s_ia.first_frame = env_number(ENV_IDENT_AUDIT);
        if (s_ia.first_frame < 0) s_ia.first_frame = -1;
        s_ia.dump_px = env_number(ENV_IDENT_AUDIT_DUMP);
    }
    return s_ia.first_frame >= 0;
}

static void report_at_exit(void) { identaudit_report(); }

static void append(const IdentResult &r)
{
    if (s_ia.count == s_ia.capacity) {
        const size_t cap = s_ia.capacity ? s_ia.capacity * 2 : (size_t)FIRST_CAPACITY;
        // The result goes to a temporary because a failed realloc leaves the old block valid, and
        // the stored results must survive.
        IdentResult *grown = (IdentResult *)realloc(s_ia.results, cap * sizeof *grown);
        if (!grown) return;   // the entry is dropped; the line was printed
        s_ia.results = grown;
        s_ia.capacity = cap;
    }
    s_ia.results[s_ia.count++] = r;
    // Counted only after the entry is stored, so exact never exceeds count and the summary's
    // percentage stays within 100.
    if (r.px == 0) s_ia.exact++;
    if (!s_ia.summary_registered) {
        s_ia.summary_registered = true;
        atexit(report_at_exit);
    }
}

void identaudit_dump_paths(const char *tmpl, uint32_t frame, char *canon, char *ident,
                           size_t size)
{
    char expanded[TEMPLATE_BYTES];
    screenshot_expand_template(tmpl, (int)frame, 0, expanded, sizeof expanded);
    screenshot_path_with_suffix(expanded, "-identaudit-canon", canon, size);
    screenshot_path_with_suffix(expanded, "-identaudit-ident", ident, size);
}

void identaudit_run(void *game_state, uint32_t frame, uint32_t tick, const char *tmpl)
{
    // ready() comes last, so it is not called while the audit is off or before its first frame.
    const IdentAuditOps *ops = s_ia.ops;
    if (!identaudit_enabled() || (int64_t)frame < s_ia.first_frame || !ops || !ops->ready ||
        !ops->ready())
        return;
    IdentImage a = {}, b = {};
    if (ops->capture(0, &a) != 0) return;
    ops->represent(game_state);
    const int got_b = ops->capture(1, &b);
    // Runs even when the second capture failed, because represent has already replaced the scene.
    ops->restore();
    // A failed second capture or differing sizes record nothing, but both buffers are still freed
    // below.
    if (got_b == 0 && a.rgba && b.rgba && a.w == b.w && a.h == b.h) {
        uint32_t px = 0;
        int32_t maxch = 0;
        const size_t n = (size_t)a.w * (size_t)a.h;
        for (size_t i = 0; i < n; i++) {
            bool differs = false;
            // Alpha is skipped. A pixel counts once however many channels differ, while maxch
            // keeps the largest single difference: channel differences of 2, 0 and 7 add 1 to px
            // and can raise maxch to 7.
            for (int c = 0; c < 3; c++) {
                const int d = abs((int)a.rgba[4 * i + c] - (int)b.rgba[4 * i + c]);
                if (d) differs = true;
                if (d > maxch) maxch = d;
            }
            if (differs) px++;
        }
        printf("[ident-audit f=%u tick=%u px=%u maxch=%d]\n", frame, tick, px, maxch);
        fflush(stdout);
        append({frame, tick, px, maxch});
        // The threshold is inclusive, so 0 dumps every compared frame, exact ones too.
        if (s_ia.dump_px >= 0 && tmpl && (int64_t)px >= s_ia.dump_px && ops->write_png) {
            char canon[DUMP_PATH_BYTES], ident[DUMP_PATH_BYTES];
            identaudit_dump_paths(tmpl, frame, canon, ident, sizeof canon);
            ops->write_png(canon, a.rgba, a.w, a.h);
            ops->write_png(ident, b.rgba, b.w, b.h);
        }
    }
    free(a.rgba);
    free(b.rgba);
}

void identaudit_report(void)
{
    const size_t n = s_ia.count;
    if (!n) return;
    IdentResult *r = s_ia.results;
    // Ascending px makes the percentiles plain lookups and puts the maximum last.
    std::sort(r, r + n, [](const IdentResult &x, const IdentResult &y) { return x.px < y.px; });
    // Adding 0.5 rounds to the nearest rank: with n = 10, p50 takes index 5 (4.5 + 0.5) and p90
    // index 8 (8.1 + 0.5, cut).
    const uint32_t p50 = r[(size_t)(0.5 * (double)(n - 1) + 0.5)].px;
    const uint32_t p90 = r[(size_t)(0.9 * (double)(n - 1) + 0.5)].px;
    printf("[ident-audit] ticks=%zu exact=%llu (%.2f%%) p50=%u p90=%u max=%u\n", n, s_ia.exact,
           100.0 * (double)s_ia.exact / (double)n, p50, p90, r[n - 1].px);
    // Worst first, with ties going to the earlier frame. The array keeps this order, so
    // identaudit_results no longer returns run order after a report.
    std::sort(r, r + n, [](const IdentResult &x, const IdentResult &y) {
        return x.px != y.px ? x.px > y.px : x.frame < y.frame;
    });
    for (size_t i = 0; i < n && i < WORST_LINES; i++)
        printf("[ident-audit worst] f=%u tick=%u px=%u maxch=%d\n", r[i].frame, r[i].tick,
               r[i].px, r[i].maxch);
    fflush(stdout);
}

// The pointer is borrowed: a later append may move the array, and a reset frees it.
size_t identaudit_results(const IdentResult **out)
{
    *out = s_ia.results;
    return s_ia.count;
}

void identaudit_reset(void)
{
    free(s_ia.results);
    const IdentAuditOps *ops = s_ia.ops;
    // An atexit registration cannot be undone, so the flag outlives the reset; otherwise the
    // summary would be registered twice.
    const bool registered = s_ia.summary_registered;
    s_ia = IdentAudit{};
    s_ia.ops = ops;
    s_ia.summary_registered = registered;
}

// Until the renderer registers its operations every entry is null.
static const IdentAuditOps NO_AUDIT = {};

void identaudit_idle_entries(OpsIdleList *out)
{
    // With no table installed, the null table is compared with itself, so no null pointer is
    // dereferenced.
    const IdentAuditOps &now = *(s_ia.ops ? s_ia.ops : &NO_AUDIT);
    OPS_IDLE_NOTE(out, now, NO_AUDIT, ready);
    OPS_IDLE_NOTE(out, now, NO_AUDIT, capture);
    OPS_IDLE_NOTE(out, now, NO_AUDIT, represent);
    OPS_IDLE_NOTE(out, now, NO_AUDIT, restore);
    OPS_IDLE_NOTE(out, now, NO_AUDIT, write_png);
}
