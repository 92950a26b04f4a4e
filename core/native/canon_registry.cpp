// core/native/canon_registry.cpp: the capture rows, the camera slots and the epochs.
#include "core/native/canon_registry.h"
#include "core/host/base/game_addresses.h"
#include "core/native/record_fields.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_profile.h"
#include "core/native/interp_objects.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Copies guest ranges and the camera while a frame is built, stamps the copies with the running
// epoch and gives them back to later presents. canon_tick_end makes that epoch the current one, so
// a copy counts until the next tick end. A present calls canon_install_captures first, then
// canon_install_phase for a phase, and canon_clear_captures last; a slot's camera can be swapped
// in and restored separately. Captures of the led frame go to a second bank, which is preferred
// when both banks are current.
enum : uint32_t {
    SXY_BASE = 0x1F800000u,
    RECS_BASE = kelto_draw_list_address,
    CAPDBG_EVERY = 200,
    POOL_MAX = 4096,
    TELEPORT_SQUARED = 25000000u,
};

// The terms are the row lengths of s_rows in table order, 0x2300 bytes for each half. A row added
// or lengthened there must be added here too, because lay_out_rows does not check the bounds.
static uint8_t s_bytes[2][0x500 + 0xE00 + 0x800 + 0x400 + 0x100 + 0x300];

// The rows' copies live in s_bytes: capture copies in [0], save copies in [1]. The led frame's
// captures (run-ahead's picture) live apart, in the led bank.
static CanonCaptureRow s_rows[CANON_ROW_COUNT] = {
    {"colour", kelto_colour_table_address, 0x500, 0, 0, nullptr, nullptr, 0, 0, nullptr, 0},
    {"recs", RECS_BASE, 0xE00, 0, 0, nullptr, nullptr, 0, 0, nullptr, 0},
    {"shaded", kelto_shaded_list_address, 0x800, 2, 0, nullptr, nullptr, 0, 0, nullptr, 0},
    {"sxy", SXY_BASE, 0x400, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0},
    {"seg", kelto_hero_segments_address, 0x100, 1, 1, nullptr, nullptr, 0, 0, nullptr, 0},
    {"fk", kelto_hero_fk_address, 0x300, 1, 1, nullptr, nullptr, 0, 0, nullptr, 0},
};

struct CameraSlot {
    uint8_t bytes[CANON_CAMERA_BYTES];
    uint32_t stamp;
    // Set at tick end when the saved camera differs from the live one; a slot without it is not
    // swapped in.
    uint8_t changed;
};

// Simulation thread only.
struct Registry {
    // Captures are stamped with running; readers compare with current, the last finished epoch.
    // Starting at 1 and 0 leaves stamp 0 free to mean "never captured".
    uint32_t running, current;
    uint32_t slot_stamp[CANON_SLOT_COUNT];
    bool any_captured;
    CameraSlot cameras[CANON_SLOT_COUNT];
    bool camera_swapped;
    uint8_t camera_saved[CANON_CAMERA_BYTES];
    // Borrowed from the caller. It must stay valid and unchanged from a swap to its restore, which
    // writes the saved bytes back through it.
    uint8_t *present_camera;
    bool binding_found;
    InterpCameraBinding binding;
};
static Registry s_r = {1, 0, {}, false, {}, false, {}, nullptr, false, {-1, -1, 40, 0}};

// The captures of run-ahead's led frame (host_led_picture): the picture's when stamped in the
// current epoch, while the committed frame's stay as they were taken. Simulation thread only.
struct LedBank {
    uint8_t bytes[sizeof s_bytes[0]];
    uint32_t row_stamp[CANON_ROW_COUNT]; // the epoch of each row's led capture, 0 for none
    uint32_t slot_stamp[CANON_SLOT_COUNT];
    CameraSlot cameras[CANON_SLOT_COUNT];
};
static LedBank s_led;

static uint32_t row_index(const CanonCaptureRow *row) { return (uint32_t)(row - s_rows); }

// The led bank has the layout of s_bytes[0], so a row's offset there serves here as well. The rows
// must already be laid out.
static uint8_t *led_copy(const CanonCaptureRow *row)
{
    return s_led.bytes + (row->capture - s_bytes[0]);
}

// The led bank holds the picture's capture of slot: taken in the current epoch.
static bool led_current(uint32_t slot)
{
    return s_led.slot_stamp[slot] != 0 && s_led.slot_stamp[slot] == s_r.current;
}

// Resolves the first and last address and accepts the range only when the host pointers lie length
// - 1 apart, so a copy does not run across a break in the mapping between them. Null when an end
// is unmapped or the range passes 32 bits: 0xFFFFFFFC with length 8 ends at 0x100000003 and is
// refused.
static const uint8_t *guest_range(uint32_t addr, uint32_t length)
{
    const uint8_t *first = (const uint8_t *)psx_guest_ptr(addr);
    if (!first || length <= 1) return first;
    const uint64_t last_addr = (uint64_t)addr + length - 1;
    if (last_addr > 0xFFFFFFFFull) return nullptr;
    const uint8_t *last = (const uint8_t *)psx_guest_ptr((uint32_t)last_addr);
    return last == first + (length - 1) ? first : nullptr;
}

// Runs its loop once. Offsets add up from the lengths: colour at 0, recs at 0x500, shaded at
// 0x1300, sxy at 0x1B00; a row's save copy has the same offset in the other half.
static void lay_out_rows(void)
{
    if (s_rows[0].capture) return;
    uint32_t at = 0;
    for (CanonCaptureRow &row : s_rows) {
        row.capture = s_bytes[0] + at;
        row.save = s_bytes[1] + at;
        at += row.length;
    }
}

static CanonCaptureRow *row_with_base(uint32_t base)
{
    for (CanonCaptureRow &row : s_rows)
        if (row.base == base) return &row;
    return nullptr;
}

CanonCaptureRow *canon_capture_row_named(const char *name)
{
    if (!name) return nullptr;
    for (CanonCaptureRow &row : s_rows)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

void canon_capture_row(CanonCaptureRow *row)
{
    if (!row) return;
    lay_out_rows();
    const uint8_t *p = guest_range(row->base, row->length);
    if (!p) return;
    // A led capture leaves the committed copy, its valid flag and its slot stamp alone, so both
    // pictures of one epoch can exist side by side.
    if (host_led_picture()) {
        memcpy(led_copy(row), p, row->length);
        if (row->slot < CANON_SLOT_COUNT) s_led.slot_stamp[row->slot] = s_r.running;
        s_led.row_stamp[row_index(row)] = s_r.running;
    } else {
        memcpy(row->capture, p, row->length);
        if (row->slot < CANON_SLOT_COUNT) s_r.slot_stamp[row->slot] = s_r.running;
        row->valid = 1;
    }
    s_r.any_captured = true;
    if (env_switch_on(ENV_CANON_CAPDBG) && tindrel_frame % CAPDBG_EVERY == 0) {
        uint32_t word0;
        memcpy(&word0, row->capture, 4);
        fprintf(stderr, "[canon-cap f=%u] row=%s base=0x%08x len=0x%x word0=%08x\n", tindrel_frame,
                row->name, row->base, row->length, word0);
    }
}

void canon_capture_offset(CPUState *cpu, uint32_t offset, uint32_t length)
{
    (void)cpu;
    CanonCaptureRow *row = row_with_base(CANON_MODEL_BASE + offset);
    if (!row) {
        fprintf(stderr, "[canon-cap] UNMAPPED capture offset 0x%04x (add a registry row)\n", offset);
        return;
    }
    // The caller's length is only compared, once per row for the log; the copy uses the row's
    // length.
    if (length != row->length && !row->length_warned) {
        row->length_warned = 1;
        fprintf(stderr, "[canon-cap] row '%s': capture len 0x%x != row len 0x%x (row len used)\n",
                row->name, length, row->length);
    }
    canon_capture_row(row);
}

void canon_capture_sxy(CPUState *cpu)
{
    (void)cpu;
    canon_capture_row(row_with_base(SXY_BASE));
}

void canon_capture_recs(void)
{
    canon_capture_row(row_with_base(RECS_BASE));
}

static const uint8_t *live_camera(void)
{
    return guest_range(game_profile().camera, CANON_CAMERA_BYTES);
}

void canon_save_camera(CPUState *cpu, uint32_t slot)
{
    (void)cpu;
    if (slot >= CANON_SLOT_COUNT) return;
    const uint8_t *cam = live_camera();
    if (!cam) return;
    // The stamp is the running epoch, so this camera cannot be swapped in before canon_tick_end
    // has compared it and made the epoch current.
    CameraSlot &c = host_led_picture() ? s_led.cameras[slot] : s_r.cameras[slot];
    memcpy(c.bytes, cam, CANON_CAMERA_BYTES);
    c.stamp = s_r.running;
}

uint32_t canon_capture_epoch(void)
{
    return s_r.running;
}

bool canon_is_current_epoch(uint32_t epoch)
{
    return epoch == s_r.current;
}

bool canon_slot_current(uint32_t slot)
{
    return slot < CANON_SLOT_COUNT &&
           ((s_r.slot_stamp[slot] != 0 && s_r.slot_stamp[slot] == s_r.current) || led_current(slot));
}

bool canon_slot0_current(void)
{
    return canon_slot_current(0);
}

bool canon_slot2_current(void)
{
    return canon_slot_current(2);
}

void canon_set_present_camera(uint8_t *camera)
{
    s_r.present_camera = camera;
}

int canon_swap_in_camera(uint32_t slot)
{
    // A second swap is refused because it would overwrite camera_saved with the swapped-in camera
    // and lose the original.
    if (slot >= CANON_SLOT_COUNT || !s_r.present_camera || s_r.camera_swapped) return 0;
    // The led frame's camera when it saved one this epoch: the picture's.
    const CameraSlot &led = s_led.cameras[slot];
    // A current led camera decides alone: if it is unchanged, the answer is 0 even when the
    // committed slot's camera did change.
    const CameraSlot &c = led.stamp != 0 && led.stamp == s_r.current ? led : s_r.cameras[slot];
    if (c.stamp != s_r.current || !c.changed) return 0;
    memcpy(s_r.camera_saved, s_r.present_camera, CANON_CAMERA_BYTES);
    memcpy(s_r.present_camera, c.bytes, CANON_CAMERA_BYTES);
    s_r.camera_swapped = true;
    canon_set_camera_swapped(1);
    return 1;
}

void canon_restore_camera(void)
{
    // Does nothing without a swap, so it may be called whatever canon_swap_in_camera returned.
    if (!s_r.camera_swapped) return;
    if (s_r.present_camera) memcpy(s_r.present_camera, s_r.camera_saved, CANON_CAMERA_BYTES);
    s_r.camera_swapped = false;
    canon_set_camera_swapped(0);
}

bool canon_camera_swapped(void)
{
    return s_r.camera_swapped;
}

const InterpCameraBinding *canon_camera_binding(void)
{
    // The flag is set before the lookups, so they run once whatever they find, and the answer
    // stays until the reset.
    if (!s_r.binding_found) {
        s_r.binding_found = true;
        s_r.binding.camera_index = interp_region_find("g_Camera");
        s_r.binding.game_state_index = interp_region_find("g_GameState");
    }
    return &s_r.binding;
}

// The cut census's walk over the level objects: a line per tracked, paired object.
static void locate_objects(void)
{
    const GameProfile &p = game_profile();
    uint32_t first = 0;
    const uint8_t *w = guest_range(p.object_pool, 4);
    if (!w || !p.object_size) return;
    memcpy(&first, w, 4);
    // The list pointer must lie in KSEG0 or KSEG1, the main segments at 0x80000000 and 0xA0000000;
    // a null pointer ends the walk here.
    if ((first & 0xE0000000u) != 0x80000000u && (first & 0xE0000000u) != 0xA0000000u) return;
    for (uint32_t i = 0; i < POOL_MAX; i++) {
        const uint64_t at = (uint64_t)first + (uint64_t)i * p.object_size;
        if (at > 0xFFFFFFFFull) break;
        const uint8_t *rec = guest_range((uint32_t)at, p.object_size);
        if (!rec) break;
        const uint8_t state = rec[p.object_state];
        // 0xFF ends the list and has to be tested before the 0x80 bit, which it also contains and
        // which merely skips an object. POOL_MAX bounds the walk when no end mark turns up.
        if (state == 0xFF) break;
        if (state & 0x80) continue;
        const InterpRecord *r = interp_obj_find((uint32_t)at);
        // Both fields must fit inside the tracked record, or the reads below would run past its
        // snapshots.
        if (!r || !r->pair_valid || (uint32_t)p.object_class + 2 > r->length ||
            (uint32_t)p.object_position + 12 > r->length)
            continue;
        uint16_t pc, cc;
        memcpy(&pc, r->previous + p.object_class, 2);
        memcpy(&cc, r->current + p.object_class, 2);
        double d2 = 0.0;
        for (uint32_t k = 0; k < 3; k++) {
            const double d = (double)s32_at(r->current, p.object_position + 4 * k) -
                             (double)s32_at(r->previous, p.object_position + 4 * k);
            d2 += d * d;
        }
        // A class change outranks distance. The limit is 5000 units and strict: a move of (3000,
        // 4000, 0) gives exactly 25000000 and is not reported, while (3000, 4000, 1) is.
        const char *locate = pc != cc ? "class" : d2 > (double)TELEPORT_SQUARED ? "teleport" : nullptr;
        if (!locate) continue;
        // Age counts periods since the latest snapshot, so 0.50 is half a period; 99 marks a pair
        // without usable times.
        double age = 99.0;
        if (r->previous_time_ns != 0 && r->previous_time_ns < r->current_time_ns)
            age = (double)(interp_now_ns() - r->current_time_ns) /
                  canon_period_ns(r->previous_time_ns, r->current_time_ns);
        fprintf(stderr, "[cut-census vbl=%u] locate=%s obj=%08x cls=%03x->%03x |d|=%.0f age=%.2f\n",
                tindrel_frame, locate, (uint32_t)at, (unsigned)pc, (unsigned)cc, std::sqrt(d2), age);
    }
}

void canon_tick_end(void)
{
    if (cut_census_enabled()) {
        cut_census_locate_camera(canon_camera_binding());
        locate_objects();
    }
    const uint8_t *cam = live_camera();
    // Must run before the epoch advances, since only cameras saved during the running epoch are
    // compared. With no readable live camera, every slot counts as unchanged.
    for (CameraSlot &c : s_r.cameras)
        c.changed = cam && c.stamp == s_r.running && memcmp(c.bytes, cam, CANON_CAMERA_BYTES) != 0;
    for (CameraSlot &c : s_led.cameras)
        c.changed = cam && c.stamp == s_r.running && memcmp(c.bytes, cam, CANON_CAMERA_BYTES) != 0;
    // After the first tick current is 1 and running 2: copies stamped 1 are usable now, and new
    // captures get 2. The debug entry below runs with the new epoch already in force.
    s_r.current = s_r.running;
    s_r.running++;
    if (canon_path_ops().player_recdbg_frame) canon_path_ops().player_recdbg_frame();
}

void canon_install_captures(void)
{
    if (!s_r.any_captured) return;
    for (CanonCaptureRow &row : s_rows) {
        uint8_t *p = (uint8_t *)guest_range(row.base, row.length);
        if (!p) continue;
        // Every readable row is saved before any phase writes, whether or not a capture will be
        // installed in it. A null stage means the phases write guest memory directly.
        memcpy(row.save, p, row.length);
        row.swapped = 1;
        row.staged = (uint8_t *)subtick_view_stage(row.base, row.length);
    }
}

void canon_install_phase(uint32_t phase)
{
    for (CanonCaptureRow &row : s_rows) {
        if (row.phase != phase || !row.swapped || row.slot >= CANON_SLOT_COUNT) continue;
        const uint8_t *from = nullptr;
        const uint32_t led_stamp = s_led.row_stamp[row_index(&row)];
        // The led copy needs a current stamp on the row as well as on its slot, because captures
        // of other rows can refresh a shared slot's stamp. Otherwise the committed copy is used,
        // and with neither current the row keeps its live bytes.
        if (led_stamp != 0 && led_stamp == s_r.current && led_current(row.slot)) from = led_copy(&row);
        else if (row.valid && s_r.slot_stamp[row.slot] == s_r.current) from = row.capture;
        if (!from) continue;
        uint8_t *to = row.staged ? row.staged : (uint8_t *)guest_range(row.base, row.length);
        if (to) memcpy(to, from, row.length);
    }
}

void canon_clear_captures(void)
{
    for (CanonCaptureRow &row : s_rows) {
        if (!row.swapped) continue;
        row.swapped = 0;
        // A staged row only drops its pointer, as the phases wrote to the stage. A direct row gets
        // its saved bytes back, so anything else written to that range since the install is
        // undone.
        if (row.staged) {
            row.staged = nullptr;
            continue;
        }
        if (uint8_t *p = (uint8_t *)guest_range(row.base, row.length)) memcpy(p, row.save, row.length);
    }
}

void canon_registry_reset_for_tests(void)
{
    for (CanonCaptureRow &row : s_rows) {
        row.valid = row.swapped = row.length_warned = 0;
        row.staged = nullptr;
    }
    memset(s_bytes, 0, sizeof s_bytes);
    // The stamps must go together with the counters: epochs restart at 1, and an old stamp could
    // otherwise match again.
    memset(&s_led, 0, sizeof s_led);
    // Repeats the initial values of s_r; keep the two alike.
    s_r = Registry{1, 0, {}, false, {}, false, {}, nullptr, false, {-1, -1, 40, 0}};
}
