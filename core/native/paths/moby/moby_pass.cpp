// core/native/paths/moby/moby_pass.cpp: the REG, specular and shaded moby hooks and the pass they run.
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/native_census.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/profiler.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/dispatch.h"
#include "recomp/src/psx_cpu.h"
#include <cstring>

// Lets the game's own moby draw run, brackets the primitives it wrote by reading the allocation
// pointer before and after, then rebuilds the objects natively. The REG and specular hooks meet in
// moby_native_pass, which sets the pass name, list base and cameras ahead of the dispatch and
// hands over to native_leg when the native side owns the display. The shaded hook goes through
// path_srend_run instead and keeps its own camera. Captures exist twice, for the committed and the
// led frame: host_led_picture picks the set to write, the epoch picks the set to read.
enum : uint32_t {
    COLOUR_ROW_OFFSET = 0x1100,
    COLOUR_ROW_LENGTH = 0x500,
    SHADED_ROW_OFFSET = 0x2400,
    SHADED_ROW_LENGTH = 0x800,
};

// A profiler span, its name interned on first use.
struct Span {
    const char *name;
    // The profiler id plus one, so that zero-initialised storage means not interned yet and id 0
    // stays usable.
    int id_p1;
};
static Span s_span_srend = {"moby.srend", 0}, s_span_capture = {"moby.capture", 0},
            s_span_project = {"moby.project", 0}, s_span_build = {"moby.build", 0},
            s_span_feed = {"moby.feed", 0};

// One flag per hook: a nested call of the same hook is refused, while a specular pass inside a REG
// pass is not blocked by the REG flag.
static int s_busy_reg, s_busy_spec;
static uint32_t s_last_list;
static uint8_t s_spec_bytes[MOBY_SPEC_CAPTURE_MAX];
static MobySpecCapture s_spec = {s_spec_bytes, 0, 0, 0, 0};
static MobyRegCalls s_reg_calls;
// Run-ahead's led frame captures apart (host_led_picture): its copies are the picture's in the
// epoch they were taken, and the committed frame's stay as they were.
static uint8_t s_led_spec_bytes[MOBY_SPEC_CAPTURE_MAX];
static MobySpecCapture s_led_spec = {s_led_spec_bytes, 0, 0, 0, 0};
static MobyRegCalls s_led_reg_calls;
// Static because moby_native_set_camera is given their addresses, which have to outlive the
// function that filled them.
static NativeCamera s_world, s_shaded;

// Returns 0 while profiling is off, which span_end takes as no measurement.
static uint64_t span_start(void)
{
    return td_prof_enabled() ? td_prof_now_us() : 0;
}

static void span_end(Span &s, uint64_t t0)
{
    // Asked again here, since profiling can be switched off between the two calls; the sample is
    // then dropped.
    if (!t0 || !td_prof_enabled()) return;
    if (s.id_p1 == 0) s.id_p1 = td_prof_name_id(s.name) + 1;
    td_prof_accum(s.id_p1 - 1, td_prof_now_us() - t0);
}


static bool spec_name(const char *name)
{
    // "SPEC" passes; "REG" fails on the first letter and "SHD" on the second.
    return name[0] == 'S' && name[1] == 'P';
}

static bool wanted(void)
{
    // One of the three reasons is enough. With none of them the REG and specular hooks return 0
    // before touching any state.
    return moby_native_verify_enabled() || native_owns_display() || render_path_isolating();
}

uint32_t moby_native_pass_list_address(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    if (gp.draw_list) return gp.draw_list;
    return cpu->read32(cpu, gp.level_data_end) - gp.moby_list_base_offset;
}

uint32_t moby_native_last_list(void)
{
    return s_last_list;
}

// The led frame's own passes when it ran any this epoch, else the committed frame's.
static bool led_passes_current(void)
{
    // Epoch 0 and count 0 mean nothing was captured, so they are tested before the epoch is
    // compared. Either capture being current switches both getters to the led set, so a reader
    // never mixes the two sets.
    return (s_led_spec.epoch != 0 && canon_is_current_epoch(s_led_spec.epoch)) ||
           (s_led_reg_calls.count > 0 && canon_is_current_epoch(s_led_reg_calls.epoch));
}

MobySpecCapture moby_native_spec_capture(void)
{
    // Returned by value, but its bytes pointer still refers to the static buffer, which the next
    // specular capture into that set overwrites.
    return led_passes_current() ? s_led_spec : s_spec;
}

void moby_native_pass_cameras(CPUState *cpu)
{
    path_camera_snapshot(cpu, &s_world);
    moby_native_set_camera(&s_world);
}

// The moby addresses of the first 1024 pass records.
static void replace_list(MobyObjectList &list)
{
    const MobyBuildRecord *r = moby_native_records();
    const int32_t n = moby_native_record_count();
    // The list is rebuilt from empty, so it describes the latest pass of its kind and not a sum of
    // passes.
    list.count = 0;
    for (int32_t i = 0; i < n && list.count < MOBY_OBJECT_LIST; i++)
        list.object[list.count++] = r[i].object;
}

static void capture_spec(void)
{
    const MobyGameOps &o = moby_native_ops();
    const uint32_t addr = o.model_base + o.colour_table_offset, length = o.colour_end_offset;
    // A length of zero or one larger than the static buffer is refused before the copy. As with a
    // null view pointer below, the earlier capture and its epoch then stay untouched.
    if (length < 1 || length > MOBY_SPEC_CAPTURE_MAX) return;
    const void *src = subtick_view_ptr(addr);
    if (!src) return;
    const bool led = host_led_picture() != 0;
    MobySpecCapture &spec = led ? s_led_spec : s_spec;
    memcpy(led ? s_led_spec_bytes : s_spec_bytes, src, length);
    spec.addr = addr;
    spec.length = length;
    spec.valid = 1;
    spec.epoch = canon_capture_epoch();
}

const MobyRegCalls &moby_native_reg_calls(void)
{
    return led_passes_current() ? s_led_reg_calls : s_reg_calls;
}

// The list's records up to the one the reader rejects, that one's first word included.
static void capture_reg_list(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_native_ops();
    const uint32_t epoch = canon_capture_epoch();
    MobyRegCalls &calls = host_led_picture() ? s_led_reg_calls : s_reg_calls;
    // The first call of a new epoch drops the stored lists; later calls in the same epoch append,
    // which keeps them in call order.
    if (calls.epoch != epoch) {
        calls.epoch = epoch;
        calls.count = 0;
    }
    // The stride test also guards the loop below: with a stride of 0 the length would never grow
    // and the loop could run forever.
    if (!s_last_list || !o.record_read || !gp.draw_stride || calls.count >= (int32_t)MOBY_REG_CALLS_MAX)
        return;
    uint32_t length = 0;
    // Counts whole records until the reader refuses one or the next would not fit in
    // MOBY_REG_LIST_BYTES.
    while (length + gp.draw_stride <= MOBY_REG_LIST_BYTES) {
        MobyDrawInfo info = {};
        if (!o.record_read(cpu, s_last_list + length, &info)) break;
        length += gp.draw_stride;
    }
    // Adds the first word of the refused record if there is room, so that a copy laid over guest
    // memory also ends there. With a stride of 56, for example, 64 records fill all 3584 bytes and
    // no word is added.
    length = length + 4 <= MOBY_REG_LIST_BYTES ? length + 4 : length;
    const int32_t n = calls.count++;
    calls.addr[n] = s_last_list;
    calls.length[n] = length;
    subtick_view_read(s_last_list, calls.bytes[n], length);
}

static void native_leg(CPUState *cpu, uint32_t begin, uint32_t end, bool special);

void moby_native_pass(CPUState *cpu, uint32_t guest_addr, const char *name)
{
    const GameProfile &gp = game_profile();
    const bool native = native_owns_display() != 0;
    const bool special = spec_name(name);
    moby_native_set_pass_name(name);

    const uint32_t list = moby_native_pass_list_address(cpu);
    moby_native_set_list_base(list);
    s_last_list = list;

    // Taken before the dispatch, so the native rebuild uses the camera state the game's function
    // started from.
    moby_native_pass_cameras(cpu);

    // Read again after the dispatch: the two values enclose what the game's function allocated,
    // and equal values mean it wrote nothing.
    const uint32_t begin = cpu->read32(cpu, gp.prim_alloc);
    uint64_t t0 = span_start();
    psx_recomp_module()->dispatch_fn(cpu, guest_addr);
    span_end(s_span_srend, t0);
    const uint32_t end = cpu->read32(cpu, gp.prim_alloc);
    render_path_add_interval(RP_MOBY, begin, end);
    if (moby_native_verify_frame()) moby_checks().moby_native_diag_window(name, begin, end);

    t0 = span_start();
    moby_native_prim_decode(cpu, begin, end);
    span_end(s_span_capture, t0);

    t0 = span_start();
    // Stays 0 when tier debugging is off, which also keeps proj_us at 0 without reading the clock.
    const int64_t proj0 = moby_native_tier_dbg() ? native_now_us() : 0;
    moby_native_animsw_census(cpu);
    const int64_t proj_us = proj0 ? native_now_us() - proj0 : 0;
    span_end(s_span_project, t0);
    moby_checks().moby_native_diag_tier(name, proj_us);

    moby_native_drawn_collect();
    if (!special) moby_checks().moby_native_diag_build_check(cpu);
    // The pass kind selects which list is replaced; the other keeps the objects of its own last
    // pass.
    replace_list(special ? moby_native_special() : moby_native_registered());

    if (native) native_leg(cpu, begin, end, special);
    if (moby_native_verify_enabled() && moby_native_prim_capture().count > 0)
        moby_checks().moby_native_diag_verify(cpu, name, begin, end);
}

// Builds and feeds the native triangles, then takes the captures. Admission and the reveal
// diagnostics belong to the REG pass; the walk serves both kinds.
static void native_leg(CPUState *cpu, uint32_t begin, uint32_t end, bool special)
{
    uint64_t t0;
    if (!special) {
        if (moby_native_admit_timed(cpu) > 0) render_path_mark_drawn(RP_MOBY);
        moby_checks().moby_native_diag_tier_reveal();
    }
    t0 = span_start();
    moby_native_walk_timed(cpu);
    span_end(s_span_build, t0);
    // Covers a pass where the game wrote no primitives but the native walk produced some: the path
    // still counts as drawn.
    if (moby_native_main_sink()->count > 0 && begin >= end) render_path_mark_drawn(RP_MOBY);
    // The walk above runs even with the path disabled, so its results exist for the checks; just
    // the feeding is skipped.
    if (render_path_enabled(RP_MOBY)) {
        t0 = span_start();
        moby_native_feed();
        span_end(s_span_feed, t0);
    }
    if (!host_frame_captured()) return;
    if (special) {
        capture_spec();
        return;
    }
    // A REG pass saves its rows, records, lists and camera slot 0, and finally marks the specular
    // copy of its set invalid. That copy therefore becomes valid again only through a specular
    // pass that follows.
    canon_capture_offset(cpu, COLOUR_ROW_OFFSET, COLOUR_ROW_LENGTH);
    canon_capture_recs();
    capture_reg_list(cpu);
    canon_save_camera(cpu, 0);
    (host_led_picture() ? s_led_spec : s_spec).valid = 0;
}

int moby_native_reveal_hook(CPUState *cpu, uint32_t guest_addr)
{
    if (!wanted() || s_busy_reg) return 0;
    s_busy_reg = 1;
    moby_native_lod_reset();
    const MobyGameOps &o = moby_native_ops();
    // The prepare step needs the cameras, so they are set here already; moby_native_pass snapshots
    // them again afterwards.
    if (o.reveal_prepare) {
        moby_native_pass_cameras(cpu);
        o.reveal_prepare(cpu);
    }
    moby_native_pass(cpu, guest_addr, "REG");
    moby_checks().moby_native_diag_reveal_census(cpu);
    s_busy_reg = 0;
    return 1;
}

int moby_native_spec_hook(CPUState *cpu, uint32_t guest_addr)
{
    if (!wanted() || s_busy_spec) return 0;
    s_busy_spec = 1;
    moby_native_pass(cpu, guest_addr, "SPEC");
    s_busy_spec = 0;
    return 1;
}

int moby_native_shaded_hook(CPUState *cpu, uint32_t guest_addr)
{
    const SrendDesc *desc = moby_native_shaded_desc();
    uint32_t begin = 0, end = 0, native_on = 0, verify_on = 0;
    // Once this succeeds, control must reach path_srend_done with the same descriptor; an early
    // return added in between would skip it.
    if (!path_srend_run(cpu, guest_addr, desc, &begin, &end, &native_on, &verify_on)) return 0;
    path_camera_snapshot(cpu, &s_shaded);
    moby_native_set_camera(&s_shaded);
    if (native_on) {
        moby_native_set_pass_name("SHD");
        moby_native_route(cpu);
        int32_t routed = 0;
        moby_native_shaded_records(&routed);
        // Marked drawn on routed records, whether or not the game's interval is empty.
        if (routed > 0) render_path_mark_drawn(RP_MOBY);
        if (render_path_enabled(RP_MOBY)) moby_native_feed();
        if (host_frame_captured()) {
            canon_capture_offset(cpu, SHADED_ROW_OFFSET, SHADED_ROW_LENGTH);
            // Slot 2 keeps the shaded camera apart from the one the REG pass saves in slot 0.
            canon_save_camera(cpu, 2);
        }
        const MobyGameOps &o = moby_native_ops();
        // A profile without the hud_inline operation counts as 0, so the value of an earlier frame
        // is not left standing.
        native_scene_set_hud_inline(o.hud_inline ? o.hud_inline(cpu) != 0 : 0);
        moby_native_actor_front(cpu);
    }
    if (verify_on && moby_native_verify_frame() && end > begin) moby_checks().moby_native_diag_shaded(cpu, begin, end);
    return path_srend_done(desc);
}

void moby_native_pass_reset_for_test(void)
{
    // Resets descriptors and counters. The byte buffers keep their old contents, which zero
    // epochs, counts and valid flags mark as unused.
    s_busy_reg = s_busy_spec = 0;
    s_last_list = 0;
    s_spec = {s_spec_bytes, 0, 0, 0, 0};
    s_reg_calls.epoch = 0;
    s_reg_calls.count = 0;
    s_led_spec = {s_led_spec_bytes, 0, 0, 0, 0};
    s_led_reg_calls.epoch = 0;
    s_led_reg_calls.count = 0;
    s_world = s_shaded = NativeCamera{};
}
