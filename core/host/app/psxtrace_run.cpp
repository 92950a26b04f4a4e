// core/host/app/psxtrace_run.cpp: the reference trace or capture of this run, from the boot's
// step to the exit report.
#include "core/host/app/psxtrace_run.h"
#include "core/host/app/psxtrace_capture.h"
#include "core/host/app/psxtrace_reader.h"
#include "core/host/app/ref_schedule.h"
#include "core/host/app/session.h"
#include "core/host/app/state_registry.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/runtime/cd.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/psxtrace_schedule.h"
#include <cstring>

// Connects the reference trace and the capture to a running session. host_psxtrace_boot picks one
// mode, in the order capture, verification, plain anchor counting, and arms the anchor; for the
// first two, its hits call host_psxtrace_anchor_step, which handles one record. host_psxtrace_pass
// turns the resulting state into a reason to stop, and host_psxtrace_report finishes the files and
// gives the exit result. The state is in the single s_run, whose reader is used only while open is
// set.
static const char TAG[] = "psxtrace";

// EXHAUSTED and ERROR are final: later anchor hits are ignored. DIVERGED is not, so records are
// still read after it and it can turn into either of the others.
enum { TRACE_RUNNING = 0, TRACE_EXHAUSTED = 1, TRACE_DIVERGED = 2, TRACE_ERROR = 3 };

struct PsxtraceRun {
    int open;
    int state;
    PsxTraceReader reader;
};
static PsxtraceRun s_run;

// The CD schedule's skip: 1 only if the position really moved. host_psxtrace_skip_to also returns
// 0 for a target that is not ahead, so at record 50 a skip to 50 gives 0 here and a skip to 60
// gives 1.
static int cd_skip_to(uint32_t k)
{
    const uint32_t before = host_psxtrace_record();
    return host_psxtrace_skip_to(k) == 0 && host_psxtrace_record() != before;
}

// Starts from copies of the schedule's own tables and replaces just the entries that lead into the
// capture, the trace position and the VBL advance; the other entries keep their values.
void host_psxtrace_install_tables(void)
{
    PsxtraceScheduleOps ops = *psxtrace_schedule_ops();
    ops.psxtrace_capture = psxtrace_capture_event;
    ops.psxtrace_capturing = psxtrace_capture_active;
    psxtrace_schedule_set_ops(&ops);
    CdScheduleOps cd = *psxtrace_cd_schedule_ops();
    cd.trace_record = host_psxtrace_record;
    cd.trace_skip_to = cd_skip_to;
    cd.advance_to_vbl = psx_advance_to_vbl;
    cd_schedule_set_ops(&cd);
}

// 0 means either no trace or a trace still at its first record.
uint32_t host_psxtrace_record(void) { return s_run.open ? s_run.reader.index : 0; }

int host_psxtrace_skip_to(uint32_t k)
{
    if (!s_run.open) return -1;
    return psxtrace_skip_to(&s_run.reader, k);
}

int host_psxtrace_capturing(void) { return psxtrace_capture_active(); }

// Called on anchor hits once boot has armed it.
void host_psxtrace_anchor_step(uint32_t addr)
{
    if (psxtrace_capture_active()) psxtrace_capture_anchor(addr);
    if (!s_run.open || s_run.state == TRACE_EXHAUSTED || s_run.state == TRACE_ERROR) return;
    const int rc = psxtrace_step(&s_run.reader);
    if (rc < 0)
        s_run.state = TRACE_ERROR;
    else if (rc == 0)
        s_run.state = TRACE_EXHAUSTED;
    else if (s_run.reader.hard_failed && s_run.state == TRACE_RUNNING)
        s_run.state = TRACE_DIVERGED;
}

// Capture holds one timeline: a run that could move it back or ahead cannot capture.
static const char *capture_conflict(const HostOptions *o)
{
    // Gives the first conflicting option for the error message, or null when a capture may start.
    if (o->psxtrace_verify) return "--psxtrace-verify";
    if (o->runahead > 0) return "--runahead";
    if (o->rewind > 0) return "--rewind";
    if (o->state_stress > 0) return "--state-stress";
    if (o->state_stress_rewind > 0) return "--state-stress-rewind";
    if (o->resume_handoff) return "--resume-handoff";
    return nullptr;
}

// All checks come before psxtrace_capture_begin, so a refused run creates no files. Returns 3 on
// refusal and 0 once the anchor is armed.
static int boot_capture(const HostOptions *o, const char *path)
{
    if (const char *opt = capture_conflict(o)) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "TINDREL_PSXTRACE_CAPTURE cannot run with %s: a capture holds one timeline",
                     opt);
        return 3;
    }
    // Verification can take the address from the trace's first record; a capture has no such
    // source.
    if (!o->psxtrace_anchor_pc) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "TINDREL_PSXTRACE_CAPTURE needs --psxtrace-anchor-pc HEX (the records are "
                     "taken at its hits)");
        return 3;
    }
    if (!host_state_registry_count()) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "TINDREL_PSXTRACE_CAPTURE: this game registers no gameplay-state regions; a "
                     "trace over none verifies nothing");
        return 3;
    }
    if (psxtrace_capture_begin(path) != 0) return 3;
    // An unset hit of 0 means the first hit.
    const uint32_t hit = o->psxtrace_anchor_hit ? o->psxtrace_anchor_hit : 1;
    psx_anchor_set(o->psxtrace_anchor_pc, hit, host_psxtrace_anchor_step);
    tindrel_logf(TD_LOG_INFO, TAG, "anchor armed: PC=0x%08X hit=%u", o->psxtrace_anchor_pc, hit);
    return 0;
}

int host_psxtrace_boot(const HostOptions *o)
{
    const char *capture = env_switch_text(ENV_PSXTRACE_CAPTURE);
    // A capture wins over verification; if both are asked for, boot_capture refuses the run.
    if (capture && *capture) return boot_capture(o, capture);
    if (o->psxtrace_verify) {
        if (psxtrace_open(&s_run.reader, o->psxtrace_verify) != 0) return 3;
        // Set only after a successful open, because a failed psxtrace_open has already released
        // what it held.
        s_run.open = 1;
        s_run.state = TRACE_RUNNING;
        // The option overrides the address stored in the trace.
        const uint32_t pc = o->psxtrace_anchor_pc ? o->psxtrace_anchor_pc : s_run.reader.anchor_pc;
        if (!pc) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "no anchor PC: trace had no first record pc, pass --psxtrace-anchor-pc HEX");
            return 3;
        }
        const uint32_t hit = o->psxtrace_anchor_hit ? o->psxtrace_anchor_hit : 1;
        psx_anchor_set(pc, hit, host_psxtrace_anchor_step);
        tindrel_logf(TD_LOG_INFO, TAG, "anchor armed: PC=0x%08X hit=%u", pc, hit);
        return 0;
    }
    if (o->psxtrace_anchor_pc) {
        // Without a callback the anchor is only counted, and no trace state changes.
        psx_anchor_set(o->psxtrace_anchor_pc, o->psxtrace_anchor_hit, nullptr);
        tindrel_logf(TD_LOG_INFO, TAG, "anchor counting: PC=0x%08X (no trace)",
                     o->psxtrace_anchor_pc);
    }
    return 0;
}

// Null means keep running. With psxtrace_keep_going a divergence gives no reason, so the run goes
// on until the trace ends or fails to read.
const char *host_psxtrace_pass(const HostOptions *o)
{
    if (!s_run.open) return nullptr;
    const PsxTraceReader &r = s_run.reader;
    const char *reason = nullptr;
    if (s_run.state == TRACE_EXHAUSTED) {
        tindrel_logf(TD_LOG_INFO, TAG,
                     "trace exhausted (consumed %u records, %llu compared, %llu hash mismatches)",
                     r.index, (unsigned long long)r.stepped, (unsigned long long)r.mismatches);
        reason = "psxtrace-eof";
    } else if (s_run.state == TRACE_DIVERGED && !o->psxtrace_keep_going) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "DIVERGED (%s) at frame=%u region=%d (%s) td=0x%016llx oracle=0x%016llx "
                     "(record %u)",
                     r.hard_reason, r.hard_frame, r.hard_region,
                     psxtrace_region_name(&r, r.hard_region), (unsigned long long)r.hard_td,
                     (unsigned long long)r.hard_oracle, r.index);
        reason = "psxtrace-divergence";
    } else if (s_run.state == TRACE_ERROR) {
        reason = "psxtrace-error";
    }
    // A quit request only renames a reason that already exists; by itself it gives none here.
    if (reason && host_quit_requested()) reason = "user-quit";
    return reason;
}

// Writes the nonempty slots as " 2:118 3:4 >=16:1". snprintf returns the length it wanted, so
// after a cut at passes n and the loop ends with the text still terminated.
static void histogram(char *out, size_t n, const uint64_t *h)
{
    size_t at = 0;
    out[0] = 0;
    for (int i = 0; i < PSXTRACE_VBL_BUCKETS && at < n; i++) {
        if (!h[i]) continue;
        const int w = snprintf(out + at, n - at, " %s%d:%llu", i == 16 ? ">=" : "", i,
                               (unsigned long long)h[i]);
        if (w < 0) break;
        at += (size_t)w;
    }
}

static void summary(const PsxTraceReader &r)
{
    char nn[32];
    if (r.has_non_neutral)
        snprintf(nn, sizeof nn, "region=%d", r.non_neutral_region);
    else
        snprintf(nn, sizeof nn, "none");
    // records is the file position and equals stepped plus skipped. The count of compared frames
    // includes records passed over inside load windows. A first_div_frame of 0 is also printed
    // when nothing diverged.
    tindrel_logf(TD_LOG_INFO, TAG,
                 "summary: records=%u frames_compared=%llu hash_mismatches=%llu "
                 "first_div_frame=%u first_non_neutral_div=%s frame=%u",
                 r.index, (unsigned long long)r.stepped, (unsigned long long)r.mismatches,
                 r.div_frame, nn, r.non_neutral_frame);
    for (uint32_t i = 0; i < r.region_count; i++)
        if (r.diverged[i])
            tindrel_logf(TD_LOG_INFO, TAG, "  region[%u] %s: %llu/%llu frames diverged", i,
                         r.names[i], (unsigned long long)r.diverged[i],
                         (unsigned long long)r.stepped);
    // Needs two records to see a change. A region whose reference hash stayed the same proves
    // little by matching, so it is listed, split by whether the registry marks it constant_ok.
    if (r.stepped > 1) {
        char ok[2048] = "", bad[2048] = "";
        const StateRegion *reg = host_state_registry_rows();
        const size_t rows = host_state_registry_count();
        for (uint32_t i = 0; i < r.region_count; i++) {
            if (r.changes[i]) continue;
            char *dst = i < rows && reg[i].constant_ok ? ok : bad;
            const size_t len = strlen(dst);
            // ok and bad have the same size, so sizeof ok is the right limit for both.
            snprintf(dst + len, sizeof ok - len, " %s", r.names[i]);
        }
        tindrel_logf(TD_LOG_INFO, TAG, "zero-change regions justified (constant_ok):%s",
                     ok[0] ? ok : " none");
        tindrel_logf(TD_LOG_INFO, TAG, "zero-change regions unjustified:%s", bad[0] ? bad : " none");
    }
    if (r.has_vbl) {
        char ref[256], td[256];
        histogram(ref, sizeof ref, r.hist_ref);
        histogram(td, sizeof td, r.hist_td);
        tindrel_logf(TD_LOG_INFO, TAG, "vbl deltas: policy=%s mismatches=%llu; reference%s; tindrel%s",
                     r.policy == PSXTRACE_VBL_EXACT ? "exact" : "log",
                     (unsigned long long)r.vbl_mismatches, ref, td);
        if (r.has_vbl_mismatch)
            tindrel_logf(TD_LOG_INFO, TAG, "  first vbl-delta mismatch: record %u reference %d tindrel %d",
                         r.vbl_mismatch_record, (int)r.vbl_mismatch_ref, (int)r.vbl_mismatch_td);
        if (psxtrace_schedule_active())
            tindrel_logf(TD_LOG_INFO, TAG,
                         "  schedule: %u long frames charged at the next wait, final deficit "
                         "%lld; %u records inside load windows not compared, %u reference "
                         "records skipped at window ends",
                         r.fell_behind, (long long)r.drift, (unsigned)r.window_passed,
                         (unsigned)r.skipped);
    }
}

// Returns 0 when all went well, 1 when the capture could not be finished, and 2 when verification
// failed, which takes precedence over 1.
int host_psxtrace_report(void)
{
    int result = 0;
    if (psxtrace_capture_active() && psxtrace_capture_end() != 0) result = 1;
    if (!s_run.open) return result;
    summary(s_run.reader);
    // Must come before hard_failed is read, as it can add failures, and before the reader is
    // closed.
    psxtrace_verdict(&s_run.reader);
    if (s_run.reader.hard_failed || s_run.state == TRACE_ERROR) result = 2;
    psxtrace_close(&s_run.reader);
    s_run.open = 0;
    return result;
}

void host_psxtrace_reset(void)
{
    // Close first: clearing s_run would lose the file handle and the buffers.
    if (s_run.open) psxtrace_close(&s_run.reader);
    s_run = PsxtraceRun{};
    psxtrace_schedule_reset();
}
