// core/runtime/cd_completion.cpp: when a CD read completes: at once, after the load delay, or
// at the reference's record and VBLANK; the staging that holds a read's sectors back until
// then, the two pending status events, and the seams to the schedule and the game's hooks.
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/runtime/cd_internal.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/vbl.h"
#include <cstdlib>
#include <cstring>

static const char TAG[] = "cd";

struct CdEvent {
    uint32_t record, vblank; // vblank 0 = no event
    uint8_t status;
};

// Simulation thread. The thunk words are saved with the SDK replacements' state; the rest
// (staging, events, the anchor-step flag) lives only for the run.
struct CdCompletion {
    CdThunk thunk;
    int last_command;
    void (*last_command_sink)(int);
    uint8_t *stage; // malloc'd, grown, never shrunk
    uint64_t stage_bytes;
    uint32_t staged; // sectors staged
    uint32_t next;   // next sector to reveal
    uint32_t dst;    // guest destination
    uint32_t row_count;
    uint32_t row_record[CD_STAGE_ROWS];
    uint32_t row_vblank[CD_STAGE_ROWS];
    CdEvent event_a, event_b;
    int anchor_step;
    int ticked;          // the first VBL tick has run
    int read_failed;     // the last read failed and no command has followed it
    uint32_t failed_reads;
    int load_delay_vbls; // configured at boot, before other threads read it
};
static CdCompletion s_cc;

CdThunk *cd_thunk(void)
{
    return &s_cc.thunk;
}

// ---- The schedule seam: inactive without a schedule ----

// The reference schedule's own answers where it has the question.
static int sched_active(void)
{
    return psxtrace_schedule()->psxtrace_schedule_active();
}
static uint32_t sched_ref_vblank(void)
{
    return psxtrace_schedule()->psxtrace_ref_vblank();
}
static uint32_t sched_current_record(void)
{
    return psxtrace_schedule()->psxtrace_current_record();
}
static uint64_t sched_position(void)
{
    return psxtrace_schedule()->psxtrace_sched_position();
}
static uint32_t no_u32(void)
{
    return 0;
}
static uint64_t no_u64(void)
{
    return 0;
}
static int no_cdread(int32_t, uint32_t, uint32_t *, uint32_t *, uint32_t *, int *)
{
    return 0;
}
static int no_cdsync(int32_t, uint32_t, int32_t *, uint32_t *)
{
    return 0;
}
static int no_peek(uint32_t *, uint64_t *)
{
    return 0;
}
static int no_window(uint32_t, uint32_t, uint32_t *)
{
    return 0;
}
static int no_stamp(uint32_t, uint32_t *)
{
    return 0;
}
static void no_fail(const char *, ...) {}
static int no_skip(uint32_t)
{
    return 0;
}
static void no_advance(CPUState *, uint32_t, const char *) {}
static const CdScheduleOps NO_SCHEDULE = {
    .active = sched_active,
    .ref_vblank = sched_ref_vblank,
    .current_record = sched_current_record,
    .answer_cdread = no_cdread,
    .cdread_position = no_u64,
    .sched_position = sched_position,
    .answer_cdsync = no_cdsync,
    .peek_cdsync = no_peek,
    .anchor_window = no_window,
    .anchor_stamp = no_stamp,
    .fail = no_fail,
    .trace_record = no_u32,
    .trace_skip_to = no_skip,
    .advance_to_vbl = no_advance,
};

static CdScheduleOps s_sched = NO_SCHEDULE; // the registered table, filled by the set call

void cd_schedule_set_ops(const CdScheduleOps *ops)
{
    s_sched = NO_SCHEDULE;
    if (!ops) return;
    ops_take(&s_sched.active, ops->active);
    ops_take(&s_sched.ref_vblank, ops->ref_vblank);
    ops_take(&s_sched.current_record, ops->current_record);
    ops_take(&s_sched.answer_cdread, ops->answer_cdread);
    ops_take(&s_sched.cdread_position, ops->cdread_position);
    ops_take(&s_sched.sched_position, ops->sched_position);
    ops_take(&s_sched.answer_cdsync, ops->answer_cdsync);
    ops_take(&s_sched.peek_cdsync, ops->peek_cdsync);
    ops_take(&s_sched.anchor_window, ops->anchor_window);
    ops_take(&s_sched.anchor_stamp, ops->anchor_stamp);
    ops_take(&s_sched.fail, ops->fail);
    ops_take(&s_sched.trace_record, ops->trace_record);
    ops_take(&s_sched.trace_skip_to, ops->trace_skip_to);
    ops_take(&s_sched.advance_to_vbl, ops->advance_to_vbl);
}

void cd_schedule_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, active);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, ref_vblank);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, current_record);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, answer_cdread);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, cdread_position);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, sched_position);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, answer_cdsync);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, peek_cdsync);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, anchor_window);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, anchor_stamp);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, fail);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, trace_record);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, trace_skip_to);
    OPS_IDLE_NOTE(out, s_sched, NO_SCHEDULE, advance_to_vbl);
}
const CdScheduleOps *cd_sched(void)
{
    return &s_sched;
}

int cd_due(uint32_t record, uint32_t vblank, uint32_t extra)
{
    const CdScheduleOps *s = cd_sched();
    const uint32_t cur = s->current_record();
    if (record < cur) return 1;
    return record == cur && !s_cc.anchor_step && s->ref_vblank() + extra >= vblank;
}

// ---- The game's hooks: a game with no CD state, overlays, music or loads until one registers ----

static void no_seek(const uint8_t[3]) {}
static void no_read(uint8_t *, uint32_t) {}
static GameMusicAnswer no_music(CPUState *, uint32_t, int)
{
    return GameMusicAnswer{-1, nullptr, 0.0};
}
static void no_after_callback(CPUState *, uint32_t) {}
static int no_loading(void)
{
    return 0;
}
static uint32_t no_threshold(void)
{
    return 0xFFFFFFFFu;
}
static const CdGameHooks NO_GAME = {
    .cd_state_address = 0,
    .overlay_load_address = 0,
    .cd_callback_address = 0,
    .seek = no_seek,
    .read = no_read,
    .music_lookup = no_music,
    .after_callback = no_after_callback,
    .load_in_progress = no_loading,
    .load_cap = no_u32,
    .completion_cdsync_caller = no_u32,
    .load_window_address = no_u32,
    .raw_threshold = no_threshold,
};
static CdGameHooks s_game = NO_GAME; // the registered table, filled by cd_game_hooks_set

void cd_game_hooks_set(const CdGameHooks *hooks)
{
    s_game = NO_GAME;
    if (!hooks) return;
    s_game.cd_state_address = hooks->cd_state_address;
    s_game.overlay_load_address = hooks->overlay_load_address;
    s_game.cd_callback_address = hooks->cd_callback_address;
    ops_take(&s_game.seek, hooks->seek);
    ops_take(&s_game.read, hooks->read);
    ops_take(&s_game.music_lookup, hooks->music_lookup);
    ops_take(&s_game.after_callback, hooks->after_callback);
    ops_take(&s_game.load_in_progress, hooks->load_in_progress);
    ops_take(&s_game.load_cap, hooks->load_cap);
    ops_take(&s_game.completion_cdsync_caller, hooks->completion_cdsync_caller);
    ops_take(&s_game.load_window_address, hooks->load_window_address);
    ops_take(&s_game.raw_threshold, hooks->raw_threshold);
}
const CdGameHooks *cd_game_hooks(void)
{
    return &s_game;
}

// ---- Shared words ----

void cd_block_write(uint32_t offset, uint8_t value)
{
    const uint32_t block = cd_game_hooks()->cd_state_address;
    if (!block) return;
    psx_ram_base()[(block + offset) & (PSX_RAM_BYTES - 1)] = value;
}

void cd_last_command_set(int command)
{
    s_cc.last_command = command & 0xFF;
    s_cc.read_failed = 0;
    cd_block_write(CD_BLOCK_LASTCOM, (uint8_t)command);
    if (s_cc.last_command_sink) s_cc.last_command_sink(s_cc.last_command);
}
int cd_last_command(void)
{
    return s_cc.last_command;
}
void cd_last_command_sink(void (*sink)(int command))
{
    s_cc.last_command_sink = sink;
}

uint8_t *cd_guest_span(uint32_t addr, uint32_t *left)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    if ((p & 0x1FE00000u) == 0) {
        *left = PSX_RAM_BYTES - p;
        return psx_ram_base() + p;
    }
    if (p - PSX_SCRATCHPAD_BASE < PSX_SCRATCHPAD_BYTES) {
        *left = PSX_SCRATCHPAD_BYTES - (p - PSX_SCRATCHPAD_BASE);
        return psx_scratchpad_base() + (p - PSX_SCRATCHPAD_BASE);
    }
    uint8_t *host = nullptr;
    if (guest_window_live_count() > 0 && guest_window_lookup(p, &host, left)) return host;
    *left = 0;
    return nullptr;
}

// ---- Staging ----

void cdsched_stage_rows_clear(void)
{
    s_cc.row_count = 0;
}

void cdsched_stage_row_add(uint32_t record, uint32_t vblank)
{
    if (s_cc.row_count >= CD_STAGE_ROWS) return;
    s_cc.row_record[s_cc.row_count] = record;
    s_cc.row_vblank[s_cc.row_count] = vblank;
    s_cc.row_count++;
}

uint32_t cdsched_stage_row_count(void)
{
    return s_cc.row_count;
}

uint8_t *cdsched_stage_buffer(uint64_t bytes)
{
    if (bytes > s_cc.stage_bytes) {
        uint8_t *grown = (uint8_t *)realloc(s_cc.stage, (size_t)bytes);
        if (!grown) {
            tindrel_logf(TD_LOG_ERROR, TAG, "staging buffer of %llu bytes: out of memory",
                         (unsigned long long)bytes);
            return nullptr;
        }
        s_cc.stage = grown;
        s_cc.stage_bytes = bytes;
    }
    return s_cc.stage;
}

void cdsched_stage_set(uint32_t sectors, uint32_t dst)
{
    s_cc.staged = sectors;
    s_cc.next = 0;
    s_cc.dst = dst;
}

// Copies staged sector i to the destination, skipping one that would end beyond RAM.
static void reveal_sector(uint32_t i)
{
    const uint64_t at = (uint64_t)(s_cc.dst & 0x1FFFFFFFu) + (uint64_t)i * CD_SECTOR_BYTES;
    if (at + CD_SECTOR_BYTES > PSX_RAM_BYTES) return;
    memcpy(psx_ram_base() + at, s_cc.stage + (uint64_t)i * CD_SECTOR_BYTES, CD_SECTOR_BYTES);
}

static void reveal_all(void)
{
    for (uint32_t i = s_cc.next; i < s_cc.staged; i++)
        reveal_sector(i);
    s_cc.staged = 0;
}

static void reveal_due(uint32_t extra)
{
    while (s_cc.next < s_cc.staged && s_cc.next < CD_STAGE_ROWS &&
           cd_due(s_cc.row_record[s_cc.next], s_cc.row_vblank[s_cc.next], extra))
        reveal_sector(s_cc.next++);
}

// ---- Events ----

void cdsched_event_a_set(uint32_t record, uint32_t vblank, uint8_t status)
{
    s_cc.event_a = {record, vblank, status};
}
void cdsched_event_a_clear(void)
{
    s_cc.event_a = {};
}
void cdsched_event_b_set(uint32_t record, uint32_t vblank)
{
    s_cc.event_b = {record, vblank, 0};
}
uint32_t cdsched_event_b_vblank(void)
{
    return s_cc.event_b.vblank;
}
void cdsched_event_b_clear(void)
{
    s_cc.event_b = {};
}

// ---- Completion ----

static void read_completion(CPUState *cpu)
{
    CdThunk &t = s_cc.thunk;
    tindrel_logf(TD_LOG_INFO, TAG, "read complete (hit=%u vbl=%d)", psx_anchor_hit_count(),
                 (int)tindrel_vbl.load(std::memory_order_relaxed));
    const CdGameHooks *h = cd_game_hooks();
    if (t.cd_read_callback) {
        psx_invoke_guest_callback(cpu, t.cd_read_callback, CD_COMPLETE);
    } else if (h->cd_callback_address) {
        const uint32_t handler = cpu->read32(cpu, h->cd_callback_address);
        if (handler) psx_invoke_guest_callback(cpu, handler, CD_COMPLETE);
    }
    h->after_callback(cpu, t.cd_read_callback);
    t.cd_streaming = 0;
    cd_last_command_set(9);
    uint8_t resp[16];
    uint32_t count = 0;
    if (cdrom_drive_query(9, resp, &count) && count > 0) {
        cd_block_write(CD_BLOCK_STATUS, resp[0]);
        uint32_t record, vblank;
        cdrom_last_answer(&record, &vblank);
        cdsched_event_b_set(record, vblank);
    } else {
        cd_block_write(CD_BLOCK_STATUS, CD_STATUS_IDLE);
    }
    // The CD-ROM's DMA channel finished the transfer: its handler hears the channel number.
    psx_invoke_guest_callback(cpu, psx_dma_callbacks()[PSX_DMA_CHANNEL_CDROM], PSX_DMA_CHANNEL_CDROM);
}

// Completes a deferred read: the deferral words cleared, every staged sector revealed.
static void complete_deferred(CPUState *cpu)
{
    CdThunk &t = s_cc.thunk;
    t.deferred_pending = 0;
    t.deferred_owed_vbls = 0;
    t.sched_record = 0;
    t.sched_vbl = 0;
    t.sched_position = 0;
    reveal_all();
    read_completion(cpu);
}

void cdsched_set_load_delay(int vbls)
{
    s_cc.load_delay_vbls = vbls;
}

int cdsched_load_delay(void)
{
    const int vbls = s_cc.load_delay_vbls;
    return vbls > 0 ? vbls : 0;
}

static uint32_t load_delay_budget(CPUState *cpu, int32_t n)
{
    CdThunk &t = s_cc.thunk;
    const CdGameHooks *h = cd_game_hooks();
    if (!h->load_in_progress()) {
        t.load_open = 0;
        t.load_delay_budget = 0;
        return 0;
    }
    if (!t.load_open) {
        t.load_delay_budget = (uint32_t)cdsched_load_delay();
        if (t.load_delay_budget >= 1)
            tindrel_logf(TD_LOG_INFO, TAG,
                         "load delay: load opened at a %d-sector read, %u VBL(s) to spend", (int)n,
                         t.load_delay_budget);
        t.load_open = 1;
    }
    const uint32_t cap = h->load_cap();
    const uint32_t answer = cap && t.load_delay_budget > cap ? cap : t.load_delay_budget;
    t.load_delay_budget -= answer;
    return answer;
}

void cdsched_flush(CPUState *cpu)
{
    if (!s_cc.thunk.deferred_pending) return;
    tindrel_logf(
        TD_LOG_WARN, TAG,
        "load delay: read issued with %u VBL(s) still owed; completing the deferred read first",
        s_cc.thunk.deferred_owed_vbls);
    complete_deferred(cpu);
}

void cdsched_read_issue(CPUState *cpu, int32_t n, uint32_t b)
{
    CdThunk &t = s_cc.thunk;
    const CdScheduleOps *s = cd_sched();
    const int vbl = (int)tindrel_vbl.load(std::memory_order_relaxed);
    uint32_t issue = 0, target = 0, record = 0;
    int sync = 0, defer = 0;
    uint32_t budget = 0;
    const PsxtraceEvent read = {PSXTRACE_EV_CDREAD, n, (uint32_t)vbl, (uint32_t)vbl, 0,
                                cpu->gpr[31], b};
    psxtrace_schedule()->psxtrace_capture(&read);
    if (s->active() && s->answer_cdread(n, b, &issue, &target, &record, &sync)) {
        if (issue != s->ref_vblank())
            tindrel_logf(TD_LOG_INFO, TAG,
                         "schedule: read issued at reference VBLANK %u, tindrel at %u", issue,
                         s->ref_vblank());
        if (sync) {
            s->advance_to_vbl(cpu, target, "CdRead");
            tindrel_logf(TD_LOG_INFO, TAG,
                         "schedule: %d-sector read charged to reference VBLANK %u synchronously",
                         (int)n, target);
            load_delay_budget(cpu, n);
        } else {
            defer = !cd_due(record, target, 0);
            t.sched_record = record;
            t.sched_vbl = target;
            t.sched_position = s->cdread_position();
            load_delay_budget(cpu, n);
        }
    } else {
        budget = load_delay_budget(cpu, n);
        defer = budget > 0;
    }
    if (defer) {
        reveal_due(0);
        t.deferred_pending = 1;
        if (t.sched_vbl) {
            t.deferred_owed_vbls = 0;
            tindrel_logf(TD_LOG_INFO, TAG,
                         "schedule: %d-sector read completes at reference record %u, VBLANK %u "
                         "(hit=%u vbl=%d)",
                         (int)n, t.sched_record, t.sched_vbl, psx_anchor_hit_count(), vbl);
        } else {
            t.deferred_owed_vbls = budget;
            tindrel_logf(TD_LOG_INFO, TAG,
                         "load delay: %d-sector read deferred %u VBL(s) (hit=%u vbl=%d)", (int)n,
                         budget, psx_anchor_hit_count(), vbl);
        }
        return;
    }
    t.sched_record = 0;
    t.sched_vbl = 0;
    t.sched_position = 0;
    tindrel_logf(TD_LOG_INFO, TAG, "read instant: %d sectors (hit=%u vbl=%d)", (int)n,
                 psx_anchor_hit_count(), vbl);
    reveal_all();
    read_completion(cpu);
}

void cdsched_read_fail(CPUState *cpu, int32_t n, uint32_t b)
{
    CdThunk &t = s_cc.thunk;
    // The first, then every 1024th: a game may retry a lost read for as long as it runs.
    const uint32_t failed = ++s_cc.failed_reads;
    if (failed == 1 || failed % 1024 == 0)
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "read failed: %d sectors for 0x%08X: the disc image no longer holds them "
                     "(%u failed read(s), hit=%u vbl=%d)",
                     (int)n, b, failed, psx_anchor_hit_count(),
                     (int)tindrel_vbl.load(std::memory_order_relaxed));
    s_cc.staged = 0;
    s_cc.next = 0;
    s_cc.row_count = 0;
    s_cc.event_a = CdEvent{};
    s_cc.event_b = CdEvent{};
    t.sched_record = 0;
    t.sched_vbl = 0;
    t.sched_position = 0;
    t.cd_streaming = 0;
    s_cc.read_failed = 1;
    // The status shows the error before the callback runs, as the drive reports it.
    cd_block_write(CD_BLOCK_STATUS, CD_STATUS_ERROR);
    const CdGameHooks *h = cd_game_hooks();
    if (t.cd_read_callback) {
        psx_invoke_guest_callback(cpu, t.cd_read_callback, CD_READ_ERROR);
    } else if (h->cd_callback_address) {
        const uint32_t handler = cpu->read32(cpu, h->cd_callback_address);
        if (handler) psx_invoke_guest_callback(cpu, handler, CD_READ_ERROR);
    }
    h->after_callback(cpu, t.cd_read_callback);
}

int cdsched_read_failed(void)
{
    return s_cc.read_failed;
}

void cdsched_vbl_events(CPUState *cpu, uint32_t n)
{
    reveal_due(n);
    if (s_cc.event_a.vblank && cd_due(s_cc.event_a.record, s_cc.event_a.vblank, n)) {
        cd_block_write(CD_BLOCK_STATUS, s_cc.event_a.status);
        s_cc.event_a.vblank = 0;
    }
    if (s_cc.event_b.vblank && cd_due(s_cc.event_b.record, s_cc.event_b.vblank, n)) {
        s_cc.event_b.vblank = 0;
        cd_block_write(CD_BLOCK_STATUS, cdrom_last_status());
    }
}

void cd_vbl_tick(CPUState *cpu, uint32_t n)
{
    if (!s_cc.ticked) {
        s_cc.ticked = 1;
        cdrom_set_raw_threshold(cd_game_hooks()->raw_threshold());
    }
    cdrom_vbl_step(n);
    cdsched_vbl_events(cpu, n);
    if (s_cc.thunk.deferred_pending) cdsched_deferred_step(cpu, n);
}

int cdsched_deferred_pending(void)
{
    return s_cc.thunk.deferred_pending != 0;
}

void cdsched_deferred_step(CPUState *cpu, uint32_t n)
{
    CdThunk &t = s_cc.thunk;
    if (!t.deferred_pending) return;
    if (!t.sched_vbl) {
        if (n < t.deferred_owed_vbls) {
            t.deferred_owed_vbls -= n;
            return;
        }
        complete_deferred(cpu);
        return;
    }
    if (cd_due(t.sched_record, t.sched_vbl, n)) complete_deferred(cpu);
}

void cdsched_vsync_check(CPUState *cpu)
{
    CdThunk &t = s_cc.thunk;
    if (!t.deferred_pending || !t.sched_vbl) return;
    const CdScheduleOps *s = cd_sched();
    const uint32_t cur = s->current_record();
    const uint64_t pos = s->sched_position();
    if (t.sched_record < cur ||
        (t.sched_record == cur && t.sched_position && pos && pos >= t.sched_position))
        complete_deferred(cpu);
}

void cdsched_record_check(CPUState *cpu)
{
    CdThunk &t = s_cc.thunk;
    const CdScheduleOps *s = cd_sched();
    if (!t.deferred_pending || !t.sched_vbl || !t.sched_position ||
        t.sched_record != s->current_record())
        return;
    const uint32_t want = cd_game_hooks()->completion_cdsync_caller();
    if (!want) return;
    uint32_t caller = 0;
    uint64_t pos = 0;
    if (s->peek_cdsync(&caller, &pos) && caller == want && pos >= t.sched_position)
        complete_deferred(cpu);
}

void cdsched_anchor_step(CPUState *cpu, uint32_t hits_over_target)
{
    const CdScheduleOps *s = cd_sched();
    const uint32_t window = cd_game_hooks()->load_window_address();
    if (window && s->active()) {
        uint32_t k = 0;
        if (s->anchor_window(s->trace_record(), cpu->read32(cpu, window), &k)) {
            uint32_t stamp = 0;
            if (s->trace_skip_to(k) && s->anchor_stamp(k, &stamp))
                s->advance_to_vbl(cpu, stamp, "load window end");
            return;
        }
    }
    uint32_t stamp = 0;
    s->anchor_stamp(s->trace_record(), &stamp);
    s_cc.anchor_step = 1;
    cdsched_vbl_events(cpu, 0);
    if (s_cc.thunk.deferred_pending) cdsched_deferred_step(cpu, 0);
    s_cc.anchor_step = 0;
}

void cdsched_spin_step(CPUState *cpu)
{
    const CdScheduleOps *s = cd_sched();
    if (!s->active() || !s_cc.thunk.deferred_pending) return;
    tindrel_logf(TD_LOG_DEBUG, TAG,
                 "schedule: deferred read polled in a spin, 1 VBL passes (%u owed)",
                 s_cc.thunk.deferred_owed_vbls);
    s->advance_to_vbl(cpu, s->ref_vblank() + 1, "spin");
}

void cdsched_drop_reads(void)
{
    s_cc.staged = 0;
    s_cc.next = 0;
    s_cc.dst = 0;
    s_cc.row_count = 0;
    s_cc.event_a = CdEvent{};
    s_cc.event_b = CdEvent{};
    s_cc.read_failed = 0;
}

void cdsched_reset(void)
{
    uint8_t *stage = s_cc.stage;
    const uint64_t bytes = s_cc.stage_bytes;
    void (*sink)(int) = s_cc.last_command_sink;
    const int delay = s_cc.load_delay_vbls;
    s_cc = CdCompletion{};
    s_cc.stage = stage;
    s_cc.stage_bytes = bytes;
    s_cc.last_command_sink = sink;
    s_cc.load_delay_vbls = delay;
}

void cd_game_hooks_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_game, NO_GAME, seek);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, read);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, music_lookup);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, after_callback);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, load_in_progress);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, load_cap);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, completion_cdsync_caller);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, load_window_address);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, raw_threshold);
}
