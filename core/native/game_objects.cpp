// core/native/game_objects.cpp: object keys, the slot generations, the tick capture of this
// game's object families and the lead objects.
#include "core/native/game_objects.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/native/canon_path_ops.h"
#include "core/native/interp_objects.h"
#include "core/runtime/memory.h"
#include <cstring>

enum : uint32_t {
    LEVEL_DATA_END = kelto_level_data_end_address, // level objects lie below it
    GAME_STATE = kelto_game_state_address,
    SLOT_GATE = kelto_slot_gate_address,
    SLOT_TABLE = kelto_slot_table_address,
    SLOT_COUNT_WORD = kelto_slot_count_address,
    SLOT_ENTRY_BYTES = 28,
    SLOT_STATE = 15,
    SLOT_SPAN = KELTO_SLOT_COUNT * KELTO_OBJECT_BYTES, // 11,264
    // Class-rank keys reach twice as far below the end of the level data as slot keys do.
    RANK_SPAN = 2 * SLOT_SPAN,                         // 22,528
    OBJECT_CLASS = 54,
    OBJECT_STATE = 72,
    FLYOUT_BASE = kelto_flyout_base_address,
    FLYOUT_TABLE = kelto_flyout_table_address,
    FLYOUT_NAMES = kelto_flyout_names_address,
    FLYOUT_ENTRIES = 32,
    SPECIALS = kelto_hud_lo_address,
    SPECIAL_COUNT = 12,
    PARTICLE_LIST = kelto_particle_list_address,
    PARTICLE_BYTES = 32,
    PARTICLE_CAPTURE_MAX = 320,
    SPARKLES = kelto_sparkle_slots_address,
    SPARKLE_COUNT = 8,
    SPARKLE_BYTES = 24,
    GLOWS = kelto_glow_slots_address,
    GLOW_COUNT = 16,
    GLOW_BYTES = 36,
    SHADED_LIST = kelto_shaded_list_address,
    SHADED_COUNT = 256,
    EFFECT = kelto_star_effect_address,
    EFFECT_BYTES = 44,
    LEAD_TABLE = kelto_lead_table_address,
    OBJECT_POOL = kelto_object_pool_address,
};

// Counts how often each slot became occupied. It wraps at 256, and the object key carries only its
// low six bits.
static uint8_t s_generation[KELTO_SLOT_COUNT];
// The occupancy byte seen at the last tick, kept to detect the change to 1.
static uint8_t s_occupancy[KELTO_SLOT_COUNT];

// Host bytes of [addr, addr + length) when the whole range maps contiguously.
static const uint8_t *span(uint32_t addr, uint32_t length)
{
    // Compares the two ends: the last byte's host address must be exactly length - 1 past the
    // first. The end is computed in 64 bits, so a range running past 0xFFFFFFFF is refused instead
    // of wrapping.
    const uint8_t *first = (const uint8_t *)psx_guest_ptr(addr);
    if (!first || length <= 1) return first;
    const uint64_t last = (uint64_t)addr + length - 1;
    if (last > 0xFFFFFFFFull) return nullptr;
    return (const uint8_t *)psx_guest_ptr((uint32_t)last) == first + (length - 1) ? first : nullptr;
}

// Leaves *out alone on failure, so callers preset it. The memcpy makes unaligned guest addresses
// harmless on the host.
static bool word_at(uint32_t addr, uint32_t *out)
{
    const uint8_t *p = span(addr, 4);
    if (p) memcpy(out, p, 4);
    return p != nullptr;
}

static uint32_t word_or_0(uint32_t addr)
{
    uint32_t w = 0;
    word_at(addr, &w);
    return w;
}

static uint16_t class_of(uint32_t object)
{
    const uint8_t *p = span(object + OBJECT_CLASS, 2);
    uint16_t c = 0;
    if (p) memcpy(&c, p, 2);
    return c;
}

// The 2 MiB of PlayStation main RAM through its cached segment.
static bool is_ram(uint32_t addr)
{
    return addr >= 0x80000000u && addr <= 0x801FFFFFu;
}

// An unmapped gate word does not block the state. The comparison is unsigned, so a negative guest
// value is above 98 and does.
static bool slot_state(void)
{
    uint32_t gate = 0;
    return word_or_0(GAME_STATE) == SLOT_STATE && (!word_at(SLOT_GATE, &gate) || gate <= 98);
}

// Finds the table entry that belongs to an object of class 83 to 87, and uses the entry's index as
// key, so the key does not depend on the object's address.
static bool flyout_key(uint32_t a, uint32_t *key)
{
    const uint16_t cls = class_of(a);
    if (cls < 83 || cls > 87) return false;
    uint32_t table = 0, f = 0;
    if (word_or_0(FLYOUT_BASE) == 0 || !word_at(FLYOUT_TABLE, &table) || !(table & 0x80000000u)) return false;
    const uint8_t *b = span(a + 68, 3);
    if (!word_at(a + 16, &f) || !b) return false;
    const uint8_t *names = span(FLYOUT_NAMES, FLYOUT_ENTRIES);
    for (uint32_t i = 0; i < FLYOUT_ENTRIES; i++) {
        const uint8_t *e = span(table + 16 * i, 16);
        if (!e) break;
        int16_t w2;
        memcpy(&w2, e + 2, 2);
        // Byte 8 must be nonzero, and bytes 10 to 12 must equal the object's three bytes at offset
        // 68.
        if (e[8] == 0 || e[10] != b[0] || e[11] != b[1] || e[12] != b[2]) continue;
        // The object's word at 16 must be 198 minus the entry's halfword: a halfword of 150 needs
        // 48.
        if ((uint32_t)(198 - (int32_t)w2) != f) continue;
        // The class check applies only when the names table is readable.
        if (names && names[i] != (cls & 0xFF)) continue;
        *key = KELTO_KEY_FLYOUT | i;
        return true;
    }
    return false;
}

// Tries the kinds of key in a fixed order: slot, text, flyout, class rank, then the bare address.
// Captures are filed under the result, so changing the order changes which records pair up between
// ticks.
uint32_t kelto_object_key(uint32_t a)
{
    uint32_t top = 0;
    const bool have_top = word_at(LEVEL_DATA_END, &top) && (top & 0x80000000u) && a < top;
    const uint32_t d = have_top ? top - a : 0;
    if (have_top && d >= 1 && d <= SLOT_SPAN && d % KELTO_OBJECT_BYTES == 0 && slot_state()) {
        // Slots count downwards from the end of the level data: an object three object sizes below
        // it is slot 2.
        const uint32_t slot = d / KELTO_OBJECT_BYTES - 1;
        // Class in ten bits from bit 16, generation in six from bit 10, slot in the rest. Class
        // 83, generation 65, slot 2 adds 0x530402 to the tag. The generation separates successive
        // occupants of a slot, repeating after 64.
        return KELTO_KEY_SLOT | (uint32_t)(class_of(a) & 0x3FF) << 16 | (uint32_t)(s_generation[slot] & 0x3F) << 10 |
               slot;
    }
    uint32_t key = 0;
    const CanonPathOps &ops = canon_path_ops();
    if (ops.text_moby_key && ops.text_moby_key(a, &key)) return key;
    if (env_switch_on(ENV_GEM_FLYOUT_KEY) && flyout_key(a, &key)) return key;
    if (have_top && d >= 1 && d <= RANK_SPAN && d % KELTO_OBJECT_BYTES == 0) {
        const uint16_t cls = class_of(a);
        const uint32_t k = d / KELTO_OBJECT_BYTES - 1;
        uint32_t rank = 0;
        // The rank is the number of objects of the same class between this one and the end. With
        // classes 5, 9, 5 there, an object of class 5 gets rank 2. An unreadable object ends the
        // count early.
        for (uint32_t j = 1; j <= k; j++) {
            const uint8_t *p = span(top - KELTO_OBJECT_BYTES * j + OBJECT_CLASS, 2);
            if (!p) break;
            uint16_t c;
            memcpy(&c, p, 2);
            if (c == cls) rank++;
        }
        return KELTO_KEY_CLASS_RANK | (uint32_t)(cls & 0x3FF) << 16 | (rank & 0xFFFF);
    }
    return a;
}

static void slot_bookkeeping(void)
{
    if (!slot_state()) {
        // Forgetting the occupancy while keeping the generations makes each slot found occupied on
        // return count as a new occupant.
        memset(s_occupancy, 0, sizeof s_occupancy);
        return;
    }
    uint32_t t = 0;
    const uint32_t n = word_or_0(SLOT_COUNT_WORD);
    // An implausible table leaves both arrays as they were.
    if (!word_at(SLOT_TABLE, &t) || !(t & 0x80000000u) || n > KELTO_SLOT_COUNT) return;
    for (uint32_t i = 0; i < KELTO_SLOT_COUNT; i++) {
        // Entries past the game's count read as empty, so a slot that drops out and comes back
        // gets a new generation.
        const uint8_t *e = i < n ? span(t + SLOT_ENTRY_BYTES * i + 4, 1) : nullptr;
        const uint8_t now = e ? *e : 0;
        if (now == 1 && s_occupancy[i] != 1) s_generation[i]++;
        s_occupancy[i] = now;
    }
}

static void capture_own(uint32_t addr, uint32_t length)
{
    const uint8_t *p = span(addr, length);
    if (p) interp_obj_capture(addr, p, length);
}

// Hands this tick's records to the interpolation store. Fixed tables and particles go in under
// their guest address, shaded and drawn objects under kelto_object_key.
void kelto_capture_tick_objects(void)
{
    const uint32_t size = interp_obj_record_size();
    // Must come before the captures below, because the object keys contain the generations it
    // updates.
    slot_bookkeeping();
    for (uint32_t k = 0; k < SPECIAL_COUNT; k++) capture_own(SPECIALS + KELTO_OBJECT_BYTES * k, size);

    uint32_t p = 0;
    if (word_at(PARTICLE_LIST, &p) && (p & 0x80000000u))
        for (uint32_t i = 0; i < PARTICLE_CAPTURE_MAX; i++) {
            const uint32_t at = p + PARTICLE_BYTES * i;
            const uint8_t *r = span(at, PARTICLE_BYTES);
            // 0xFF ends the list, while other values from 0x80 up only skip their particle.
            if (!r || r[1] == 0xFF) break;
            if (r[1] < 0x80) interp_obj_capture(at, r, PARTICLE_BYTES);
        }

    for (uint32_t k = 0; k < SPARKLE_COUNT; k++) {
        const uint8_t *r = span(SPARKLES + SPARKLE_BYTES * k, SPARKLE_BYTES);
        if (r && r[12] != 0) interp_obj_capture(SPARKLES + SPARKLE_BYTES * k, r, SPARKLE_BYTES);
    }
    for (uint32_t k = 0; k < GLOW_COUNT; k++) {
        const uint8_t *r = span(GLOWS + GLOW_BYTES * k, GLOW_BYTES);
        int32_t w = 0;
        if (r) memcpy(&w, r, 4);
        if (w > 0) interp_obj_capture(GLOWS + GLOW_BYTES * k, r, GLOW_BYTES);
    }

    for (uint32_t i = 0; i < SHADED_COUNT; i++) {
        uint32_t m = 0;
        // The first word without the top bit ends the list.
        if (!word_at(SHADED_LIST + 4 * i, &m) || !(m & 0x80000000u)) break;
        const uint8_t *r = span(m, size);
        if (r) interp_obj_capture(kelto_object_key(m), r, size);
    }

    const uint32_t *drawn = nullptr;
    const int32_t n = canon_drawn_list(&drawn);
    for (int32_t i = 0; i < n; i++) {
        const uint8_t *r = span(drawn[i], size);
        // The size test keeps the state byte inside the span just checked; a negative state skips
        // the object.
        if (r && size > OBJECT_STATE && (int8_t)r[OBJECT_STATE] >= 0)
            interp_obj_capture(kelto_object_key(drawn[i]), r, size);
    }

    const uint8_t *e = span(EFFECT, EFFECT_BYTES);
    uint32_t w0 = 0;
    if (e) memcpy(&w0, e, 4);
    // An unreadable effect leaves w0 at 0, so e is not null here.
    if (w0 != 0) interp_obj_capture(EFFECT, e, EFFECT_BYTES);
}

// An object is a lead when its index in the object pool is below the count at offset 12 of the
// lead table. With a count of 3, indices 0 to 2 qualify; a count outside 1 to 8 makes none a lead.
bool canon_object_is_lead(uint32_t a)
{
    uint32_t g = 0, p = 0, n = 0;
    if (!word_at(LEAD_TABLE, &g) || !word_at(OBJECT_POOL, &p) || !is_ram(g) || !is_ram(p)) return false;
    // Testing a < p first keeps the unsigned subtraction from wrapping.
    if (a < p || (a - p) % KELTO_OBJECT_BYTES != 0 || !is_ram(g + 12) || !word_at(g + 12, &n)) return false;
    return n >= 1 && n <= 8 && (a - p) / KELTO_OBJECT_BYTES < n;
}

int kelto_is_lead_object(uint32_t object)
{
    return canon_object_is_lead(object) ? 1 : 0;
}

// Gives all eight bits, so it can differ from the six in the object key.
uint8_t kelto_slot_generation(uint32_t slot)
{
    return slot < KELTO_SLOT_COUNT ? s_generation[slot] : 0;
}

uint8_t kelto_slot_occupancy(uint32_t slot)
{
    return slot < KELTO_SLOT_COUNT ? s_occupancy[slot] : 0;
}

void game_objects_reset_for_tests(void)
{
    memset(s_generation, 0, sizeof s_generation);
    memset(s_occupancy, 0, sizeof s_occupancy);
}
