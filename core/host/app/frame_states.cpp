// core/host/app/frame_states.cpp: the frame loop's savestate services: one-shot save and load
// on a frame, mod requests, the stress options, rewind keyframes and the rewind step, the
// handoff step, and run-ahead with its prediction check.
#include "core/host/app/frame_states.h"
#include "core/host/app/display.h"
#include "core/host/app/frame_interp.h"
#include "core/host/app/game_host.h"
#include "core/host/app/input.h"
#include "core/host/app/input_phase.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/inputlog.h"
#include "core/host/app/native_display.h"
#include "core/host/app/overlay.h"
#include "core/host/app/session.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/fiber.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/keymap.h"
#include "core/runtime/cd.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/handoff.h"
#include "core/runtime/memcard.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/rewind.h"
#include "core/runtime/savestate.h"
#include "core/runtime/sdk.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum {
    PREDICTIONS = 8,
    STEP_CACHE = 32,             // the states of one keyframe interval, every second frame
    STEP_VBLS_MAX = 30,          // VBLs' worth of frames one rewind step takes back at most
    DIFF_RANGES_SHOWN = 16,
    STRESS_LOG_EVERY = 1024,
    STRESS_REWIND_LOG_EVERY = 256,
};
static const char TAG_RA[] = "runahead";
static const char TAG_REWIND[] = "rewind";

struct Prediction {
    uint32_t frame;
    int valid;
    uint64_t hash;
    uint8_t *image; // RAM then scratchpad, at check level 2; allocated once per slot
};

// Loop thread. Snapshots are owned here; the rewind ring owns its keyframes.
struct FrameStates {
    int ready;                    // the game fiber waits in a yield: states may be taken
    uint32_t slot;                // the slot keys' active slot, 0..9
    int keys_known;               // the indices below were looked up (set-up)
    int key_save, key_load, key_cycle, key_rewind; // key-action indices, -1 when absent
    int rewind_disabled_warned;
    int save_done, load_done;     // the one-shot options ran
    // stress
    StateSnapshot *stress;
    uint32_t stress_vbls, stress_roundtrips, stress_rollbacks;
    int stress_phase;             // --state-stress-rewind: 0 save, 1 wait then roll back, 2 wait
    uint32_t stress_wait;
    // rewind
    int rewind_hold_started;      // the frame counter reached --rewind-hold's first frame
    int rewind_hold_done;         // VBLs of --rewind-hold taken
    int rewind_vbls;              // VBLs' worth of frames this pass's step took back, 0: none
    int rewind_refused_warned;
    int rewind_uncovered_warned;  // "no keyframe covers" told for this hold
    int rewind_picture;           // the last step's replay submitted a frame, not yet shown
    uint32_t rewind_prims;        // the primitives of that frame
    // The states a long replay passed through, each the start of a later step's two-frame
    // replay: valid only below the frame counter, on the history the input log holds.
    StateSnapshot *step_snap[STEP_CACHE];
    uint32_t step_frame[STEP_CACHE], step_entries[STEP_CACHE];
    int step_valid[STEP_CACHE];
    int step_subscribed;
    // run-ahead
    int request;                  // ticks asked for
    int request_changed;
    int lead;                     // armed lead in ticks
    StateSnapshot *ra;
    uint32_t generation;
    int generation_seen;
    int predict_level;            // TINDREL_RA_PREDICT_CHECK, read at set-up
    int predict_subscribed;
    Prediction pred[PREDICTIONS];
    uint32_t checked, mismatches, invalidated;
    int input_seen;
    uint8_t last_pad[6];          // port 0's buttons and sticks at the last run-ahead VBL
    int spu_mute_before;          // the SPU mute setting a speculation found
};
static FrameStates s_fs;

static void step_cache_clear(void);

// ---- Services of the runtime, used here ----

// Speculative frames are not heard: the SPU stays muted, and renders nothing into the
// capture, from their start until the machine is back on the committed timeline (after the
// restore, for run-ahead); then it gets its own mute setting back, which restarts the voices
// the speculation stopped.
static void speculation_mute(int on)
{
    sdk_spu_hold_capture(on);
    if (on) s_fs.spu_mute_before = sdk_spu_set_mute(1);
    else sdk_spu_set_mute(s_fs.spu_mute_before);
}

static void set_speculating(int on)
{
    input_rumble_set_speculating(on);
    memcard_set_speculating(on);
    cd_set_speculative_tick(on);
    pace_set_reads_speculative(on);
    host_set_speculating(on);
}

// ---- The speculation sequence ----

// Run-ahead, rewind and the stress options leave the committed timeline the same way, in this
// order: the restore they start from (rewind's kept state, a stress rollback), the marks of the
// frames before taken, then the fiber switches off the committed timeline, unheard and flagged
// speculative for the services that must not act twice (the frame counter stops a run that
// does not move it), the led frames' marks taken, the led state shown to the caller, the
// restore back to the committed frame (run-ahead), and last the sound back: the SPU stays
// muted until the machine is on the timeline it keeps. What differs is said by the record.
struct SpeculationOps {
    // Before each switch: 0 ends the run (null: only the bound ends it).
    int (*go_on)(void *ctx);
    // Before each switch's game tick, with the frame it runs: its input (null: none).
    void (*stage)(uint32_t frame, void *ctx);
    // After each switch that moved the frame counter: 1 ends the run on the led timeline, with
    // no restore back.
    int (*ran)(CPUState *cpu, void *ctx);
    // The led state, before the restore back (null: nothing).
    void (*led)(void *ctx);
};
struct Speculation {
    StateSnapshot *from; // restored first, or null
    StateSnapshot *back; // restored after the run unless ran ended it, or null
    int switches;        // at most this many switches; -1 none but go_on's; 0 a restore only
    // 1: only the last picture of the run is drawn (run-ahead shows only its last led frame);
    // each switch's picture replaces the one before unseen, its uploads and VRAM copies kept.
    // 0: every picture is drawn (rewind's replay closes each one unseen).
    int last_picture_only;
    const SpeculationOps *ops;
    void *ctx;
};
enum SpeculationResult {
    SPEC_REFUSED = -1, // the restore to start from was refused: nothing ran, nothing changed
    SPEC_DONE = 0,     // ran (and is back, when asked)
    SPEC_KEPT = 1,     // ran ended it on the led timeline
    SPEC_BACK_REFUSED = 2, // the restore back was refused: the led timeline stays
};

// A speculative restore of s: 0 with the frame counter at its frame, or -1 with nothing changed.
static int restore_speculative(StateSnapshot *s, CPUState *cpu)
{
    uint32_t frame = tindrel_frame;
    if (savestate_mem_load(s, cpu, &frame, 1) != 0) return -1;
    tindrel_frame = frame;
    return 0;
}

static SpeculationResult speculate(CPUState *cpu, const Speculation &sp)
{
    if (sp.from && restore_speculative(sp.from, cpu) != 0) return SPEC_REFUSED;
    if (sp.switches == 0) return SPEC_DONE;
    const SpeculationOps &ops = *sp.ops;
    psx_frame_submitted_take();
    psx_prim_count_take();
    speculation_mute(1);
    set_speculating(1);
    if (sp.last_picture_only) sdk_gpu_hold_pictures(1);
    CoFiber game = co_game_fiber();
    int kept = 0;
    for (int i = 0; sp.switches < 0 || i < sp.switches; i++) {
        if (ops.go_on && !ops.go_on(sp.ctx)) break;
        if (sp.last_picture_only) sdk_gpu_replace_held_picture();
        const uint32_t before = tindrel_frame;
        if (ops.stage) ops.stage(before, sp.ctx);
        kelto_game_tick(cpu, before);
        co_switch(game);
        if (tindrel_frame == before) break;
        if (ops.ran && ops.ran(cpu, sp.ctx)) {
            kept = 1;
            break;
        }
    }
    set_speculating(0);
    if (sp.last_picture_only) sdk_gpu_hold_pictures(0);
    psx_frame_submitted_take();
    psx_prim_count_take();
    SpeculationResult result = kept ? SPEC_KEPT : SPEC_DONE;
    if (!kept && ops.led) ops.led(sp.ctx);
    if (!kept && sp.back && restore_speculative(sp.back, cpu) != 0) result = SPEC_BACK_REFUSED;
    speculation_mute(0);
    return result;
}

// After a load the input log ends at the loaded frame: the log holds one entry per frame from
// the run's start, so a load back cuts it there and a load forward leaves it.
static void loaded_at(uint32_t frame)
{
    tindrel_frame = frame;
    inputlog_truncate((int)frame);
}

static int load_file_at(const char *path, CPUState *cpu)
{
    uint32_t frame = tindrel_frame;
    if (savestate_load_file(path, cpu, &frame) != 0) return -1;
    loaded_at(frame);
    return 0;
}

static int load_slot_at(uint32_t slot, CPUState *cpu)
{
    uint32_t frame = tindrel_frame;
    if (savestate_load_slot(slot, cpu, &frame) != 0) return -1;
    loaded_at(frame);
    return 0;
}

// ---- Hash and diff ranges ----

static uint64_t fnv1a(uint64_t h, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

uint64_t host_state_hash(void)
{
    uint64_t h = 0xCBF29CE484222325ull;
    h = fnv1a(h, psx_ram_base(), PSX_RAM_BYTES);
    h = fnv1a(h, psx_scratchpad_base(), PSX_SCRATCHPAD_BYTES);
    const ModStateOps *mods = mods_state();
    const uint32_t used = mods->guest_arena_used();
    const uint8_t *arena = mods->guest_arena_base();
    if (used && arena) h = fnv1a(h, arena, used);
    return h;
}

int ra_diff_ranges(const uint8_t *led, const uint8_t *committed, size_t size, RaDiffRange *out,
                   int max)
{
    int n = 0;
    size_t i = 0;
    while (i < size && n < max) {
        if (led[i] == committed[i]) {
            i++;
            continue;
        }
        const size_t start = i;
        size_t last = i, equal = 0;
        for (i++; i < size && equal < 16 && i - start < 4095; i++) {
            if (led[i] == committed[i]) {
                equal++;
            } else {
                equal = 0;
                last = i;
            }
        }
        out[n].offset = (uint32_t)start;
        out[n].length = (uint32_t)(last - start + 1);
        n++;
        i = last + 1;
    }
    return n;
}

// ---- Run-ahead ----

static void invalidate_predictions(void)
{
    for (Prediction &p : s_fs.pred)
        if (p.valid) {
            p.valid = 0;
            s_fs.invalidated++;
        }
}

static void disarm(void)
{
    if (s_fs.lead) tindrel_logf(TD_LOG_INFO, TAG_RA, "disarmed");
    s_fs.lead = 0;
}

static void arm_check(int generation_changed)
{
    if (s_fs.request <= 0) {
        disarm();
        return;
    }
    if (!generation_changed && !(s_fs.request_changed && !s_fs.ra) && s_fs.lead == s_fs.request)
        return;
    const char *who = nullptr;
    if (!mods_state()->mods_runahead_capable(&who)) {
        tindrel_logf(TD_LOG_ERROR, TAG_RA,
                     "disabled: mod \"%s\" declares no runahead capability (add runahead = "
                     "\"pure\" or \"host-fx\" to its mod.toml)",
                     who ? who : "?");
        s_fs.request = 0;
        disarm();
        return;
    }
    if (!s_fs.ra && !(s_fs.ra = savestate_mem_new())) {
        disarm();
        return;
    }
    if (s_fs.predict_level >= 1 && !s_fs.predict_subscribed &&
        discontinuity_subscribe(invalidate_predictions) == 0) {
        s_fs.predict_subscribed = 1;
        tindrel_logf(TD_LOG_INFO, TAG_RA, "prediction-exactness check armed");
    }
    if (s_fs.lead != s_fs.request) {
        s_fs.lead = s_fs.request;
        tindrel_logf(TD_LOG_INFO, TAG_RA, "armed: leading presentation by %d tick(s)", s_fs.lead);
    }
}

static void mods_step(void)
{
    int request = 0;
    if (host_runahead_request_take(&request)) {
        s_fs.request = request;
        s_fs.request_changed = 1;
    }
    const uint32_t gen = mods_state()->mods_generation();
    const int changed = s_fs.generation_seen && gen != s_fs.generation;
    s_fs.generation = gen;
    s_fs.generation_seen = 1;
    if (changed) {
        step_cache_clear();
        if (rewind_enabled()) {
            rewind_clear();
            tindrel_logf(TD_LOG_INFO, TAG_REWIND, "modset changed — history cleared");
        }
        if (s_fs.ra) {
            savestate_mem_free(s_fs.ra);
            s_fs.ra = nullptr;
            tindrel_logf(TD_LOG_INFO, TAG_RA, "modset changed — re-checking capability gate");
        }
    }
    if (changed || s_fs.request_changed) arm_check(changed);
    s_fs.request_changed = 0;
    host_runahead_armed_set(s_fs.lead);
}

// Port 0's buttons and sticks as the game's pad buffer holds them.
static void read_port0(CPUState *cpu, uint8_t out[6])
{
    const uint32_t pad = sdk_pad_buffer_address();
    for (int i = 0; i < 6; i++) out[i] = pad ? (uint8_t)cpu->read8(cpu, pad + 2 + i) : 0;
}

static void check_predictions(void)
{
    const uint32_t now = tindrel_frame;
    for (Prediction &p : s_fs.pred) {
        if (!p.valid) continue;
        if (p.frame < now) {
            p.valid = 0;
            continue;
        }
        if (p.frame != now) continue;
        p.valid = 0;
        s_fs.checked++;
        if (host_state_hash() == p.hash) continue;
        s_fs.mismatches++;
        fprintf(stderr,
                "[ra-predict] MISMATCH f=%u: led prediction != committed state (a read of host "
                "state outside the rollback boundary — neither guest RAM nor the mod arena — "
                "during speculation?)\n",
                now);
        if (s_fs.predict_level < 2 || !p.image) continue;
        const uint8_t *ram = psx_ram_base();
        RaDiffRange r[DIFF_RANGES_SHOWN];
        const int n = ra_diff_ranges(p.image, ram, PSX_RAM_BYTES, r, DIFF_RANGES_SHOWN);
        for (int i = 0; i < n; i++) {
            const uint8_t *l = p.image + r[i].offset, *c = ram + r[i].offset;
            uint8_t lb[4] = {}, cb[4] = {};
            for (uint32_t k = 0; k < 4 && r[i].offset + k < PSX_RAM_BYTES; k++) {
                lb[k] = l[k];
                cb[k] = c[k];
            }
            fprintf(stderr,
                    "[ra-predict]   diff 0x%08X..0x%08X led=%02X%02X%02X%02X "
                    "comm=%02X%02X%02X%02X\n",
                    0x80000000u + r[i].offset, 0x80000000u + r[i].offset + r[i].length - 1, lb[0],
                    lb[1], lb[2], lb[3], cb[0], cb[1], cb[2], cb[3]);
        }
        if (memcmp(p.image + PSX_RAM_BYTES, psx_scratchpad_base(), PSX_SCRATCHPAD_BYTES) != 0)
            fprintf(stderr, "[ra-predict]   diff in SCRATCHPAD\n");
    }
}

static void store_prediction(void)
{
    for (Prediction &p : s_fs.pred) {
        if (p.valid) continue;
        p.frame = tindrel_frame;
        p.hash = host_state_hash();
        if (s_fs.predict_level >= 2) {
            if (!p.image) p.image = (uint8_t *)malloc(PSX_RAM_BYTES + PSX_SCRATCHPAD_BYTES);
            if (p.image) {
                memcpy(p.image, psx_ram_base(), PSX_RAM_BYTES);
                memcpy(p.image + PSX_RAM_BYTES, psx_scratchpad_base(), PSX_SCRATCHPAD_BYTES);
            }
        }
        p.valid = 1;
        return;
    }
}

static int ra_left_level(CPUState *cpu, void *) { return !kelto_in_level_idle(cpu); }

// The last two switches run the demo frame whose picture the window shows, as the reference
// renderer shows only the last led picture: the render paths take its captures as the
// picture's, apart from the committed frame's. ctx: the frame counter the lead reaches.
static void ra_stage(uint32_t frame, void *ctx)
{
    if (!host_led_picture() && frame + 2 >= *(const uint32_t *)ctx) host_set_led_picture(1);
}

// The led state is the one the tick capture takes.
static void ra_led(void *)
{
    if (s_fs.predict_level >= 1) store_prediction();
    frame_interp_capture(tindrel_frame);
    native_display()->led_picture_end();
}

// 1 when the VBL about to run will most likely be led from: run-ahead is armed and the game is
// in play. Its picture is then held, as the led frames' last picture replaces it.
static int ra_leads_next(CPUState *cpu)
{
    return s_fs.lead && s_fs.ra && s_fs.ready && kelto_in_level_idle(cpu);
}

// Run-ahead and the tick capture: without a lead the committed state is captured; with one,
// a VBL without a submitted frame (or whose state cannot be kept) is neither led nor captured,
// and a lead captures its led state. The native picture is the led frame's, so the capture
// keeps the led camera after the restore (led and previous snapshots one timeline, no rebase
// while the prediction held); TINDREL_RA_CAM_COMMIT takes the committed camera back into it
// instead (the re-commit entry copies only then).
static uint32_t run_ahead(CPUState *cpu, int submitted)
{
    if (!s_fs.lead || !s_fs.ra || !s_fs.ready || !kelto_in_level_idle(cpu)) {
        frame_interp_capture(tindrel_frame);
        return 0;
    }
    if (!submitted || savestate_mem_save(s_fs.ra, cpu, tindrel_frame) != 0) return 0;
    uint8_t pad[6];
    read_port0(cpu, pad);
    const int changed = s_fs.input_seen && memcmp(pad, s_fs.last_pad, sizeof pad) != 0;
    memcpy(s_fs.last_pad, pad, sizeof pad);
    s_fs.input_seen = 1;
    if (s_fs.predict_level >= 1) {
        if (changed) invalidate_predictions();
        check_predictions();
    }

    // Two switches a tick; a transition ends the lead on the led timeline.
    static const SpeculationOps LEAD = {nullptr, ra_stage, ra_left_level, ra_led};
    uint32_t reached = tindrel_frame + 2u * (uint32_t)s_fs.lead;
    const Speculation sp = {nullptr, s_fs.ra, 2 * s_fs.lead, 1, &LEAD, &reached};
    const SpeculationResult r = speculate(cpu, sp);
    host_set_led_picture(0);
    if (r == SPEC_KEPT) {
        invalidate_predictions();
        frame_interp_reset();
        tindrel_logf(TD_LOG_INFO, TAG_RA,
                     "speculation crossed into a transition; adopted the led timeline through "
                     "f=%u (runahead idle until gameplay resumes)",
                     tindrel_frame);
    }
    // The next present follows a re-simulation of the tick it shows when the input changed: the
    // led frames the last lead captured were predicted on the old input.
    if (r == SPEC_DONE) {
        frame_interp_commit();
        if (changed) host_set_ra_rebase_present(1);
    }
    // A refused restore (the game waits elsewhere) keeps the led timeline, as at a transition.
    if (r == SPEC_BACK_REFUSED) invalidate_predictions();
    return PACE_VBL_RUNAHEAD;
}

uint32_t frame_states_after_vbl(CPUState *cpu, int submitted)
{
    const uint32_t flags = run_ahead(cpu, submitted);
    // A lead that did not start leaves the committed picture held: it is the VBL's picture.
    sdk_gpu_hold_pictures(0);
    return flags;
}

// ---- Stress ----

static void stress_step(const HostOptions *o, CPUState *cpu)
{
    if (o->state_stress <= 0 && o->state_stress_rewind <= 0) return;
    if (!s_fs.stress && !(s_fs.stress = savestate_mem_new())) return;
    s_fs.stress_vbls++;
    // A rollback runs nothing: the restore alone.
    const Speculation rollback = {s_fs.stress, nullptr, 0, 0, nullptr, nullptr};
    if (o->state_stress > 0 && s_fs.stress_vbls % (uint32_t)o->state_stress == 0) {
        if (savestate_mem_save(s_fs.stress, cpu, tindrel_frame) == 0 &&
            speculate(cpu, rollback) == SPEC_DONE) {
            if (s_fs.stress_roundtrips++ % STRESS_LOG_EVERY == 0)
                tindrel_logf(TD_LOG_INFO, "savestate", "stress: %u roundtrips (f=%u)",
                             s_fs.stress_roundtrips, tindrel_frame);
        }
    }
    if (o->state_stress_rewind <= 0) return;
    if (!kelto_in_level_idle(cpu)) {
        if (s_fs.stress_phase == 1) s_fs.stress_phase = 0;
        return;
    }
    switch (s_fs.stress_phase) {
    case 0:
        if (savestate_mem_save(s_fs.stress, cpu, tindrel_frame) == 0) {
            s_fs.stress_phase = 1;
            s_fs.stress_wait = 0;
        }
        break;
    case 1:
        if (++s_fs.stress_wait < (uint32_t)o->state_stress_rewind) break;
        if (speculate(cpu, rollback) == SPEC_DONE &&
            s_fs.stress_rollbacks++ % STRESS_REWIND_LOG_EVERY == 0)
            tindrel_logf(TD_LOG_INFO, "savestate", "stress-rewind: %u rollbacks (back to f=%u)",
                         s_fs.stress_rollbacks, tindrel_frame);
        s_fs.stress_phase = 2;
        s_fs.stress_wait = 0;
        break;
    default:
        if (++s_fs.stress_wait >= (uint32_t)o->state_stress_rewind) s_fs.stress_phase = 0;
        break;
    }
}

// ---- Rewind ----

// Forgets the step cache's states (the snapshots stay allocated).
static void step_cache_clear(void)
{
    for (int i = 0; i < STEP_CACHE; i++) s_fs.step_valid[i] = 0;
}

// Forgets the states above frame: a step back leaves them on a timeline the game left.
static void step_cache_drop_after(uint32_t frame)
{
    for (int i = 0; i < STEP_CACHE; i++)
        if (s_fs.step_valid[i] && s_fs.step_frame[i] > frame) s_fs.step_valid[i] = 0;
}

static int step_cache_find(uint32_t frame)
{
    for (int i = 0; i < STEP_CACHE; i++)
        if (s_fs.step_valid[i] && s_fs.step_frame[i] == frame) return i;
    return -1;
}

// Keeps the machine at frame (input log at entries) in a free slot; a full cache keeps the
// states nearest the frame counter, which the next steps need first.
static void step_cache_put(CPUState *cpu, uint32_t frame, uint32_t entries)
{
    int slot = -1;
    for (int i = 0; i < STEP_CACHE && slot < 0; i++)
        if (!s_fs.step_valid[i]) slot = i;
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < STEP_CACHE; i++)
            if (s_fs.step_frame[i] < s_fs.step_frame[slot]) slot = i;
        if (s_fs.step_frame[slot] > frame) return;
    }
    s_fs.step_valid[slot] = 0;
    if (!s_fs.step_snap[slot] && !(s_fs.step_snap[slot] = savestate_mem_new())) return;
    if (savestate_mem_save(s_fs.step_snap[slot], cpu, frame) != 0) return;
    s_fs.step_frame[slot] = frame;
    s_fs.step_entries[slot] = entries;
    s_fs.step_valid[slot] = 1;
}

static void step_cache_free(void)
{
    for (int i = 0; i < STEP_CACHE; i++) {
        savestate_mem_free(s_fs.step_snap[i]);
        s_fs.step_snap[i] = nullptr;
        s_fs.step_valid[i] = 0;
    }
}

// The keyframe a step to target starts from: one at least two frames below it when there is
// one, so the replay runs the VBL that submits the target's picture; else the newest at or
// below it.
static RewindKeyframe *step_keyframe(uint32_t target)
{
    RewindKeyframe *k = rewind_find_keyframe(target);
    if (!k || k->frame + 2 <= target || k->frame == 0) return k;
    RewindKeyframe *earlier = rewind_find_keyframe(k->frame - 1);
    return earlier ? earlier : k;
}

// A rewind step's replay: from the kept state at start_frame (the input log then held
// start_entries entries) up to target.
struct Replay {
    uint32_t target, start_frame;
    int64_t start_entries;
    int from_cache; // started from the step cache: it keeps no new states
    int shown;      // the switches of the target's own demo frame have begun
};

static int replay_go_on(void *ctx) { return tindrel_frame < ((const Replay *)ctx)->target; }

static void replay_stage(uint32_t frame, void *ctx)
{
    Replay &r = *(Replay *)ctx;
    // The last two switches run the demo frame the step shows: the render paths capture it as
    // the committed frame it is again, on a capture that forgets the frames rewound.
    if (!r.shown && frame + 2 >= r.target) {
        r.shown = 1;
        frame_interp_reset();
        host_set_replay_shown(1);
    }
    input_phase_replay(inputlog_entry((int)(r.start_entries + frame - r.start_frame)), frame);
}

static int replay_ran(CPUState *cpu, void *ctx)
{
    const Replay &r = *(const Replay *)ctx;
    // Each replayed picture is closed unseen, so the next one starts on a cleared area; the
    // last of them is the picture the pass shows.
    if (psx_frame_submitted_take()) {
        s_fs.rewind_picture = 1;
        s_fs.rewind_prims = psx_prim_count_take();
        const DisplayFrame f = {tindrel_frame, s_fs.rewind_prims, 1, 1};
        display_ops()->unshown(&f);
    }
    // The starts of the next steps: the frames of the target's parity, four and more below it.
    if (!r.from_cache && tindrel_frame + 4 <= r.target && (r.target - tindrel_frame) % 2 == 0)
        step_cache_put(cpu, tindrel_frame,
                       (uint32_t)(r.start_entries + tindrel_frame - r.start_frame));
    return 0;
}

// The frame a step taking vbls VBLs' worth back reaches: two frames a VBL. A step of more than
// one VBL stops at the oldest keyframe's frame + 2, so that its replay still runs the VBL that
// submits the picture shown; one VBL's step goes two back as always (from frame 2 to frame 0).
static uint32_t step_target(uint32_t frame, int vbls)
{
    const uint32_t one = frame < 3 ? 0 : frame - 2;
    if (vbls <= 1) return one;
    const uint32_t back = 2u * (uint32_t)vbls;
    uint32_t target = frame > back ? frame - back : 0;
    if (const RewindKeyframe *oldest = rewind_oldest_keyframe()) {
        const uint32_t floor = oldest->frame + 2 < one ? oldest->frame + 2 : one;
        if (target < floor) target = floor;
    }
    return target;
}

// The rewind step: vbls VBLs' worth of frames back (two a VBL), the frames from a kept state
// before the target run again on the pad input the log recorded for them. The state two frames
// below the target, kept by an earlier step's replay, makes a short replay; else it starts at a
// keyframe and keeps every second state it passes for the steps after it. 1 when the machine
// moved back.
static int rewind_step(CPUState *cpu, int vbls)
{
    const uint32_t target = step_target(tindrel_frame, vbls);
    StateSnapshot *start = nullptr;
    uint32_t start_frame = 0;
    int64_t start_entries = 0;
    const int cached = target >= 2 ? step_cache_find(target - 2) : -1;
    if (cached >= 0) {
        start = s_fs.step_snap[cached];
        start_frame = s_fs.step_frame[cached];
        start_entries = s_fs.step_entries[cached];
    } else if (RewindKeyframe *k = step_keyframe(target)) {
        start = k->snapshot;
        start_frame = k->frame;
        start_entries = k->input_log_length;
    }
    if (!start) {
        // Once for each hold: the key stays held at the window's end, one line a VBL is noise.
        if (!s_fs.rewind_uncovered_warned)
            tindrel_logf(TD_LOG_WARN, TAG_REWIND,
                         "no keyframe covers f=%u (window exhausted or none captured)", target);
        s_fs.rewind_uncovered_warned = 1;
        return 0;
    }
    s_fs.rewind_picture = 0;
    s_fs.rewind_prims = 0;
    Replay replay = {target, start_frame, start_entries, cached >= 0, 0};
    static const SpeculationOps REPLAY = {replay_go_on, replay_stage, replay_ran, nullptr};
    const Speculation sp = {start, nullptr, -1, 0, &REPLAY, &replay};
    const SpeculationResult result = speculate(cpu, sp);
    host_set_replay_shown(0);
    if (result == SPEC_REFUSED) return 0;
    // The snapshots and objects of the frames rewound are history no longer.
    if (!replay.shown) frame_interp_reset();
    inputlog_truncate((int)(start_entries + target - start_frame));
    rewind_drop_after(tindrel_frame);
    step_cache_drop_after(tindrel_frame);
    input_pad0_latch_invalidate();
    return 1;
}

// vbls_due: the VBLs due in this pass (0: none). A step covers all of them, so the hold takes
// back two frames for every VBL period it was held, however long one step takes to run.
static uint32_t rewind_pass(const HostOptions *o, CPUState *cpu, int vbls_due)
{
    const int vbl_due = vbls_due > 0;
    int vbls = vbls_due < STEP_VBLS_MAX ? vbls_due : STEP_VBLS_MAX;
    s_fs.rewind_vbls = 0;
    const int in_level = kelto_in_level_idle(cpu);
    const int key_held =
        s_fs.keys_known && s_fs.key_rewind >= 0 && keymap_action_held(s_fs.key_rewind);
    if (key_held && !rewind_enabled() && !s_fs.rewind_disabled_warned) {
        s_fs.rewind_disabled_warned = 1;
        tindrel_logf(TD_LOG_WARN, TAG_REWIND,
                     "the rewind key was pressed but rewind is disabled — launch with --rewind 30 "
                     "to enable a 30 s window");
    }
    int requested = key_held;
    // The scripted hold is a key held for N VBLs once the frame counter reached A: the frames
    // it rewinds do not end it. A pass with several VBLs due takes as many of the hold's.
    if (o->rewind_hold_n > 0 && (int64_t)tindrel_frame >= o->rewind_hold_a)
        s_fs.rewind_hold_started = 1;
    if (s_fs.rewind_hold_started && vbl_due && s_fs.rewind_hold_done < o->rewind_hold_n) {
        const int left = o->rewind_hold_n - s_fs.rewind_hold_done;
        if (!key_held && vbls > left) vbls = left;
        s_fs.rewind_hold_done += vbls < left ? vbls : left;
        requested = 1;
        tindrel_logf(TD_LOG_INFO, TAG_REWIND, "hold %d/%d at f=%u (live=%d paused=%d)",
                     s_fs.rewind_hold_done, o->rewind_hold_n, tindrel_frame, in_level,
                     input_phase_paused());
    }
    if (!requested) s_fs.rewind_uncovered_warned = 0;
    if (!rewind_enabled()) return 0;
    // The kept states go with the ring's history: outside a level both are emptied.
    if (!in_level) step_cache_clear();
    rewind_keyframe(cpu, tindrel_frame, in_level, (uint32_t)inputlog_count());
    // One step a pass with a VBL due, each one shown: the steps are paced like the frames they
    // take back, and a step that fell behind takes back the VBLs it fell behind by as well.
    if (!requested || !vbl_due || !in_level || input_phase_paused()) return 0;
    const char *who = nullptr;
    if (!mods_state()->mods_rewind_capable(&who)) {
        if (!s_fs.rewind_refused_warned)
            tindrel_logf(TD_LOG_WARN, TAG_REWIND,
                         "refused: mod \"%s\" declares no state posture (add state = \"none\" or "
                         "\"rebuildable\" to its mod.toml)",
                         who ? who : "?");
        s_fs.rewind_refused_warned = 1;
        return 0;
    }
    if (!rewind_step(cpu, vbls)) return 0;
    // Each step keeps the one line up (a post with its key updates it in place).
    overlay_ops()->toast_post("host", "hotkey.rewind", "REWIND", 0);
    s_fs.rewind_vbls = vbls;
    return PACE_VBL_REWIND;
}

int frame_states_rewind_vbls(void) { return s_fs.rewind_vbls; }

int frame_states_rewind_picture_take(uint32_t *prims)
{
    const int picture = s_fs.rewind_picture;
    if (prims) *prims = picture ? s_fs.rewind_prims : 0;
    s_fs.rewind_picture = 0;
    s_fs.rewind_prims = 0;
    return picture;
}

// ---- Keys ----

static int action_index(const char *name)
{
    const KeymapAction *a = keymap_actions();
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++)
        if (a[i].name && strcmp(a[i].name, name) == 0) return i;
    return -1;
}

static int triggered(int index)
{
    return s_fs.keys_known && index >= 0 && keymap_action_triggered(index);
}

// One line for the slot keys, updated in place: what the key did to which slot.
static void slot_toast(const char *format, uint32_t slot)
{
    char text[64];
    snprintf(text, sizeof text, format, slot);
    overlay_ops()->toast_post("host", "hotkey.state", text, 0);
}

static void slot_keys(CPUState *cpu)
{
    if (triggered(s_fs.key_save))
        slot_toast(savestate_save_slot(s_fs.slot, cpu, tindrel_frame) == 0 ? "SAVED SLOT %u"
                                                                            : "SAVE FAILED: SLOT %u",
                   s_fs.slot);
    if (triggered(s_fs.key_load)) {
        if (load_slot_at(s_fs.slot, cpu) == 0) slot_toast("LOADED SLOT %u", s_fs.slot);
        else if (!savestate_slot_exists(s_fs.slot)) slot_toast("SLOT %u IS EMPTY", s_fs.slot);
        else slot_toast("LOAD FAILED: SLOT %u", s_fs.slot);
    }
    if (triggered(s_fs.key_cycle)) {
        s_fs.slot = (s_fs.slot + 1) % SAVESTATE_SLOTS;
        const bool occupied = savestate_slot_exists(s_fs.slot);
        tindrel_logf(TD_LOG_INFO, "savestate", "active slot -> %u%s", s_fs.slot,
                     occupied ? " (occupied)" : " (empty)");
        slot_toast(occupied ? "SLOT %u: OCCUPIED" : "SLOT %u: EMPTY", s_fs.slot);
    }
}

// ---- The pass ----

void frame_states_setup(const HostOptions *o)
{
    int seconds = o->rewind;
    if (seconds < 0) seconds = 0;
    if (seconds > (int)REWIND_MAX_SECONDS) seconds = (int)REWIND_MAX_SECONDS;
    rewind_configure(seconds);
    s_fs.predict_level = (int)env_switch_int(ENV_RA_PREDICT_CHECK, 0);
    if (s_fs.predict_level < 0) s_fs.predict_level = 0;
    host_set_runahead_ticks(o->runahead);
    s_fs.key_save = action_index("savestate_save");
    s_fs.key_load = action_index("savestate_load");
    s_fs.key_cycle = action_index("savestate_cycle");
    s_fs.key_rewind = action_index("rewind");
    s_fs.keys_known = 1;
    // A replaced machine (a load) leaves every kept state on another history.
    if (!s_fs.step_subscribed && discontinuity_subscribe(step_cache_clear) == 0)
        s_fs.step_subscribed = 1;
}

void frame_states_fiber_ran(int yielded, int game_returned)
{
    if (yielded) s_fs.ready = 1;
    if (game_returned) s_fs.ready = 0;
}

uint32_t frame_states_pass(const HostOptions *o, CPUState *cpu, int vbls_due)
{
    const int vbl_due = vbls_due > 0;
    s_fs.rewind_vbls = 0;
    sdk_gpu_hold_pictures(0); // each pass decides anew, below
    mods_step();
    // Nothing is saved or loaded before the game first waits in a yield: requests wait.
    if (!s_fs.ready) return 0;
    slot_keys(cpu);
    uint32_t slot = 0;
    const int request = mods_state()->mod_savestate_take_request(&slot);
    if (request == 1) savestate_save_slot(slot, cpu, tindrel_frame);
    if (request == 2) load_slot_at(slot, cpu);

    // The keys and requests are read in every pass; the stress counts VBLs.
    if (vbl_due) stress_step(o, cpu);
    const uint32_t flags = rewind_pass(o, cpu, vbls_due);

    if (o->state_save_on_frame >= 0 && !s_fs.save_done &&
        (int64_t)tindrel_frame >= o->state_save_on_frame) {
        s_fs.save_done = 1;
        char path[64];
        const char *out = o->state_save_output;
        if (!out || !*out) {
            snprintf(path, sizeof path, "./frame%d.state", (int)o->state_save_on_frame);
            out = path;
        }
        savestate_save_file(out, cpu, tindrel_frame);
    }
    if (o->state_load_on_frame >= 0 && !s_fs.load_done &&
        (int64_t)tindrel_frame >= o->state_load_on_frame) {
        s_fs.load_done = 1;
        if (!o->state_load_input || !*o->state_load_input)
            tindrel_logf(TD_LOG_ERROR, "savestate",
                         "--state-load-on-frame armed but no --state-load-input");
        else
            load_file_at(o->state_load_input, cpu);
    }
    if (vbl_due) handoff_step(cpu);
    sdk_gpu_hold_pictures(ra_leads_next(cpu));
    return flags;
}

void frame_states_finish(void)
{
    sdk_gpu_hold_pictures(0);
    if (s_fs.predict_level >= 1)
        fprintf(stderr, "[ra-predict] checked=%u mismatch=%u invalidated=%u\n", s_fs.checked,
                s_fs.mismatches, s_fs.invalidated);
    savestate_mem_free(s_fs.ra);
    savestate_mem_free(s_fs.stress);
    s_fs.ra = s_fs.stress = nullptr;
    step_cache_free();
    for (Prediction &p : s_fs.pred) {
        free(p.image);
        p = Prediction{};
    }
}

void frame_states_reset(void)
{
    frame_states_finish();
    s_fs = FrameStates{};
}
