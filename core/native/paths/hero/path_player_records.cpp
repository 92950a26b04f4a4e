// core/native/paths/hero/path_player_records.cpp: the hero call records.
#include "core/native/paths/hero/path_player_records.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/paths/game_models.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps a short history of the game's hero, shadow and flame draw calls so the in-between redraw
// can blend matching records. During a tick each call copies guest memory into the live set, or
// into the ahead set while the host runs speculatively. At tick end the live set is latched,
// reconciled with the latest snapshot and, if anything changed, rotated into present, pair and
// pair2, after which models are matched by position. Drawing code brackets its reads with begin
// and end; begin picks the blend factor and opens the model records. All of it lives in one static
// state without locking, and returned pointers aim into that state, so they hold until the next
// tick end.
struct RecordSet {
    int32_t model_count;
    int32_t epoch;
    uint32_t frame;
    PlayerModelRecord models[PLAYER_RECORDS];
    int32_t shadow_count;
    PlayerPartRecord shadows[PLAYER_RECORDS];
    int32_t flame_count;
    PlayerPartRecord flames[PLAYER_RECORDS];
};
// A past set with the time it stands for. When valid is 0 the set still holds old bytes, so
// readers test valid before using it.
struct HistorySlot {
    RecordSet set;
    int64_t time;
    int32_t valid;
};

// The order indexes KIND_REGION, KIND_NAME and every per-kind array in the debug state, so a new
// kind needs a row in each.
enum Kind { KIND_MODEL, KIND_SHADOW, KIND_FLAME, KIND_COUNT };
static const char *const KIND_REGION[KIND_COUNT] = {"g_Kelto", "g_KeltoShadow", "g_KeltoFlame"};
static const char *const KIND_NAME[KIND_COUNT] = {"m", "s", "f"};

// One call as the debug log saw it: the hero's position and the byte at hero offset 0x2b, read at
// the moment of the call.
struct Note {
    int32_t pos[3];
    uint8_t byte;
};
// Counters and copies for the log. The totals are kept even with the switch off; the notes, call
// counts and guest copies are filled in when it is on.
struct RecDbg {
    int summary_registered;
    int have_sep;
    Note notes[KIND_COUNT][PLAYER_RECORDS];
    int32_t note_count[KIND_COUNT], calls[KIND_COUNT];
    uint8_t copy[KIND_COUNT][PLAYER_PART_STATE * 4]; // the guest bytes at the last call of each kind
    uint32_t copy_len[KIND_COUNT];
    Note prev_notes[PLAYER_RECORDS];
    int32_t prev_note_count;
    // Totals.
    uint32_t epochs, no_ring, roll_ring, roll_records, roll_both, dedupe, resets, pairing_only, unpaired,
        pass2, led_fires, led_match, led_miss, cap_refused, mismatch[KIND_COUNT];
    int32_t max_calls[KIND_COUNT], max_epochs_per_vbl;
    double max_model_delta, max_b1, max_b2, min_sep;
};

// The working state: three sets for the tick in progress, three history slots from newest to
// oldest, and the values that records_begin sets for one redraw. All-zero bytes are its valid
// starting state, which the test reset relies on.
struct Records {
    RecordSet live, ahead, latch; // ahead: the calls of run-ahead ticks
    HistorySlot present, pair, pair2;
    int32_t active;
    int lerp;
    double lag_alpha;
    uint32_t last_reset_count;
    int64_t last_time;
    uint32_t last_frame;
    int32_t epochs_in_frame;
    uint32_t ahead_calls, cap_refusals; // this tick
};
static Records s_r;
static RecDbg s_d;

static int recdbg_on(void)
{
    return env_switch_on(ENV_PLAYER_RECDBG);
}

// Each byte's address is translated on its own, so a range that is partly unmapped reads as zeros
// there instead of running on through one host pointer.
static void guest_copy(uint8_t *dst, uint32_t addr, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *p = (const uint8_t *)psx_guest_ptr(addr + i);
        dst[i] = p ? *p : 0;
    }
}

// The position is three 32-bit integers. The copy avoids an unaligned read, and the profile's
// offset must leave 12 bytes inside the buffer passed in.
static void hero_position(const uint8_t *hero, int32_t out[3])
{
    memcpy(out, hero + game_profile().hero_position, 12);
}

// Compares the raw bytes with no tolerance: a part belongs to a model when both were recorded at
// exactly the same hero position.
static bool same_position(const uint8_t *a, const uint8_t *b)
{
    const uint32_t o = game_profile().hero_position;
    return memcmp(a + o, b + o, 12) == 0;
}

static double distance(const uint8_t *a, const uint8_t *b)
{
    int32_t p[3], q[3];
    hero_position(a, p);
    hero_position(b, q);
    // Widened to double before subtracting, so far-apart coordinates can't overflow 32 bits.
    // Offsets of 3, 4 and 0 give a distance of 5.
    const double dx = (double)p[0] - q[0], dy = (double)p[1] - q[1], dz = (double)p[2] - q[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Zeroing the counts is enough to empty a set. The old records stay in memory, so a slot must be
// fully initialised before its count is raised.
static void set_clear(RecordSet &s)
{
    s.model_count = s.shadow_count = s.flame_count = 0;
}

// The set a call of this moment goes to, emptied and stamped as the rules say.
static RecordSet &current_set(void)
{
    // Calls made in speculative ticks go to their own set, so they can't mix with the live
    // records. That set restarts when the frame number changes.
    if (host_picture_speculative()) {
        if (s_r.ahead.frame != tindrel_frame) {
            set_clear(s_r.ahead);
            s_r.ahead.frame = tindrel_frame;
        }
        s_r.ahead_calls++;
        return s_r.ahead;
    }
    RecordSet &l = s_r.live;
    const int32_t epoch = (int32_t)canon_capture_epoch();
    // Leftovers from another epoch or frame are dropped before the first new record is added. An
    // empty set needs no clearing and is just stamped.
    if ((l.model_count || l.shadow_count || l.flame_count) && (l.epoch != epoch || l.frame != tindrel_frame))
        set_clear(l);
    l.epoch = epoch;
    l.frame = tindrel_frame;
    return l;
}

static uint32_t kind_addr(int kind)
{
    const GameProfile &gp = game_profile();
    return kind == KIND_MODEL ? gp.hero : kind == KIND_SHADOW ? gp.hero_shadow : gp.hero_flame;
}

// The profile's size is capped at the record's buffer size, so a larger guest structure is cut
// short rather than written past the array.
static uint32_t kind_size(int kind)
{
    const GameProfile &gp = game_profile();
    const uint32_t n = kind == KIND_MODEL ? gp.hero_size : kind == KIND_SHADOW ? gp.hero_shadow_size : gp.hero_flame_size;
    return std::min<uint32_t>(n, kind == KIND_MODEL ? PLAYER_HERO_COPY : PLAYER_PART_STATE);
}

// Takes the log's own view of a call. It runs before the set is chosen, so speculative calls and
// calls refused for lack of room are counted too.
static void note_call(int kind)
{
    if (!recdbg_on()) return;
    s_d.calls[kind]++;
    const GameProfile &gp = game_profile();
    s_d.copy_len[kind] = kind_size(kind);
    guest_copy(s_d.copy[kind], kind_addr(kind), s_d.copy_len[kind]);
    // The call count and the guest copy above are already updated, so calls beyond the note limit
    // still show up in the totals.
    if (s_d.note_count[kind] >= PLAYER_RECORDS) return;
    Note &n = s_d.notes[kind][s_d.note_count[kind]++];
    uint8_t pos[12];
    guest_copy(pos, gp.hero + gp.hero_position, 12);
    memcpy(n.pos, pos, 12);
    guest_copy(&n.byte, gp.hero + 0x2b, 1);
}

// Gives a slot a known state: led starts equal to hero, so code reading led works when no
// run-ahead data arrives, and -1 means no pair.
static void init_model(PlayerModelRecord &r, const uint8_t *hero)
{
    memset(&r, 0, sizeof r);
    memcpy(r.hero, hero, PLAYER_HERO_COPY);
    memcpy(r.led, hero, PLAYER_HERO_COPY);
    r.pair = r.pair2 = -1;
}

// Copies what a later redraw needs of one hero draw and returns its index in the current set. It
// returns -1 when the profile has no hero, there is no model table or the set is full. The count
// is raised last, so a refused call adds no record.
int32_t player_native_record_model(CPUState *cpu, uint32_t begin, uint32_t end)
{
    const GameProfile &gp = game_profile();
    if (!gp.hero) return -1;
    const uint32_t table = cpu ? player_native_model_table_addr(cpu) : 0;
    if (!table) return -1;
    note_call(KIND_MODEL);
    RecordSet &s = current_set();
    if (s.model_count >= PLAYER_RECORDS) {
        s_r.cap_refusals++;
        return -1;
    }
    uint8_t hero[PLAYER_HERO_COPY] = {};
    guest_copy(hero, gp.hero, kind_size(KIND_MODEL));
    PlayerModelRecord &r = s.models[s.model_count];
    init_model(r, hero);
    // Each copy is capped at its array, and init_model zeroed the rest. The unused tail therefore
    // compares equal from tick to tick in sets_equal.
    guest_copy(r.table, table, std::min<uint32_t>(gp.hero_buffer_size, sizeof r.table));
    if (gp.fk_size && gp.hero_model_base)
        guest_copy(r.colours, gp.hero_model_base + gp.fk_offset, std::min<uint32_t>(gp.fk_size, sizeof r.colours));
    if (gp.sxy_size) guest_copy(r.scratch, gp.sxy_address, std::min<uint32_t>(gp.sxy_size, sizeof r.scratch));
    r.begin = (int32_t)begin;
    r.end = (int32_t)end;
    r.drawn = 1;
    const PlayerGameOps &ops = player_game_ops();
    // A profile without a draw predicate counts as visible.
    r.visible = ops.draw_predicate ? (ops.draw_predicate(cpu) != 0) : 1;
    return s.model_count++;
}

// Shared by shadow and flame: finds the model this part belongs to, then stores the part's bytes.
// Returns the owner's index, not the part's, or -1 if nothing was stored.
static int32_t record_part(int kind)
{
    const GameProfile &gp = game_profile();
    const uint32_t addr = kind_addr(kind);
    if (!addr || !gp.hero) return -1;
    note_call(kind);
    RecordSet &s = current_set();
    int32_t &count = kind == KIND_SHADOW ? s.shadow_count : s.flame_count;
    PlayerPartRecord *parts = kind == KIND_SHADOW ? s.shadows : s.flames;
    if (count >= PLAYER_RECORDS) {
        s_r.cap_refusals++;
        return -1;
    }
    uint8_t hero[PLAYER_HERO_COPY] = {};
    guest_copy(hero, gp.hero, kind_size(KIND_MODEL));
    int32_t owner = -1;
    // Searches from the newest model back, so when two models share a position the part goes to
    // the one recorded last.
    for (int32_t j = s.model_count - 1; j >= 0 && owner < 0; j--)
        if (same_position(s.models[j].hero, hero)) owner = j;
    if (owner < 0) {
        if (s.model_count >= PLAYER_RECORDS) {
            s_r.cap_refusals++;
            return -1;
        }
        PlayerModelRecord &r = s.models[s.model_count];
        init_model(r, hero);
        r.visible = 1;
        owner = s.model_count++;
        if (&s == &s_r.live) s_d.pairing_only++;
    }
    // Owner and pair indices are stored in eight signed bits, so PLAYER_RECORDS must not exceed
    // 128.
    PlayerPartRecord &p = parts[count++];
    memset(&p, 0, sizeof p);
    guest_copy(p.state, addr, kind_size(kind));
    memcpy(p.led, p.state, sizeof p.led);
    p.owner = (int8_t)owner;
    p.drawn = 1;
    return owner;
}

int32_t player_native_record_shadow(void)
{
    return record_part(KIND_SHADOW);
}

int32_t player_native_record_flame(void)
{
    return record_part(KIND_FLAME);
}

// ---- Tick end ----

static const uint8_t *snapshot_region(const InterpSnapshot *s, const char *name, uint32_t *length)
{
    const int32_t i = interp_region_find(name);
    uint32_t count = 0;
    const InterpRegion *rows = interp_regions(&count);
    // The region index also selects the offset within the snapshot. On failure the length is left
    // untouched, so callers must not use it with a null result.
    if (!s || i < 0 || (uint32_t)i >= count) return nullptr;
    *length = rows[i].length;
    return s->bytes + s->region_offsets[i];
}

static bool parts_equal(const PlayerPartRecord *a, const PlayerPartRecord *b, int32_t n)
{
    for (int32_t j = 0; j < n; j++)
        if (a[j].owner != b[j].owner || a[j].drawn != b[j].drawn || memcmp(a[j].state, b[j].state, sizeof a[j].state))
            return false;
    return true;
}

// Decides whether a tick brought anything new. Pair indices, led bytes, begin, end and visible are
// left out, so a difference in those alone doesn't count as a change.
static bool sets_equal(const RecordSet &a, const RecordSet &b)
{
    if (a.model_count != b.model_count || a.shadow_count != b.shadow_count || a.flame_count != b.flame_count)
        return false;
    for (int32_t j = 0; j < a.model_count; j++) {
        const PlayerModelRecord &x = a.models[j], &y = b.models[j];
        if (x.drawn != y.drawn || memcmp(x.hero, y.hero, sizeof x.hero)) return false;
        if (x.drawn && (memcmp(x.table, y.table, sizeof x.table) || memcmp(x.colours, y.colours, sizeof x.colours) ||
                        memcmp(x.scratch, y.scratch, sizeof x.scratch)))
            return false;
    }
    return parts_equal(a.shadows, b.shadows, a.shadow_count) && parts_equal(a.flames, b.flames, a.flame_count);
}

// Adds a part from snapshot bytes unless the owner already has one of that kind. A recorded call
// therefore wins, and the added part keeps drawn at 0.
static void append_part_from(RecordSet &s, int kind, int32_t owner, const uint8_t *bytes, uint32_t length)
{
    int32_t &count = kind == KIND_SHADOW ? s.shadow_count : s.flame_count;
    PlayerPartRecord *parts = kind == KIND_SHADOW ? s.shadows : s.flames;
    for (int32_t j = 0; j < count; j++)
        if (parts[j].owner == owner) return;
    if (!bytes || count >= PLAYER_RECORDS) return;
    PlayerPartRecord &p = parts[count++];
    memset(&p, 0, sizeof p);
    memcpy(p.state, bytes, std::min<uint32_t>(length, sizeof p.state));
    memcpy(p.led, p.state, sizeof p.led);
    p.owner = (int8_t)owner;
}

// Brings the latched set in line with the snapshot: adds a hero that no call recorded, moves led
// forward to run-ahead data that fits, and fills in missing parts. It must run before sets_equal,
// because it changes what is compared.
static void reconcile(const InterpSnapshot *snap)
{
    RecordSet &l = s_r.latch;
    uint32_t hl = 0;
    const uint8_t *hero = snapshot_region(snap, "g_Kelto", &hl);
    if (!hero) return;
    uint8_t padded[PLAYER_HERO_COPY] = {};
    memcpy(padded, hero, std::min<uint32_t>(hl, sizeof padded));
    bool found = false;
    for (int32_t j = 0; j < l.model_count && !found; j++) found = same_position(l.models[j].hero, padded);
    const bool speculated = s_r.ahead_calls > 0;
    if (!found && (l.model_count == 0 || !speculated)) {
        if (l.model_count < PLAYER_RECORDS) {
            init_model(l.models[l.model_count], padded);
            l.models[l.model_count].visible = 1;
            l.model_count++;
            s_d.pairing_only++;
        }
    } else if (l.model_count && speculated) {
        const RecordSet &sp = s_r.ahead;
        // The run-ahead set must be later than the latched calls but not later than the snapshot,
        // with the same models drawn. With calls at frame 10 and a snapshot at tick 11, a
        // run-ahead set of frame 11 is accepted and one of frame 12 is not.
        bool match = sp.frame > l.frame && sp.frame <= snap->tick && sp.model_count == l.model_count;
        for (int32_t j = 0; match && j < l.model_count; j++) match = sp.models[j].drawn == l.models[j].drawn;
        if (match) {
            for (int32_t j = 0; j < l.model_count; j++) {
                memcpy(l.models[j].led, sp.models[j].hero, PLAYER_HERO_COPY);
                // A drawn model also takes the run-ahead table, while its hero bytes stay as
                // recorded, since pairing measures distance from those.
                if (l.models[j].drawn) memcpy(l.models[j].table, sp.models[j].table, sizeof l.models[j].table);
            }
            // Parts are matched by index, so led is copied when both counts agree and otherwise
            // keeps the part's own state.
            if (sp.shadow_count == l.shadow_count && sp.flame_count == l.flame_count) {
                for (int32_t j = 0; j < l.shadow_count; j++) memcpy(l.shadows[j].led, sp.shadows[j].state, PLAYER_PART_STATE);
                for (int32_t j = 0; j < l.flame_count; j++) memcpy(l.flames[j].led, sp.flames[j].state, PLAYER_PART_STATE);
            }
            s_d.led_match++;
        } else {
            s_d.led_miss++;
        }
    }
    int32_t owner = -1;
    // Compares led rather than hero, because led is what may have been moved forward to the
    // snapshot's moment. Without run-ahead data the two are equal.
    for (int32_t j = l.model_count - 1; j >= 0 && owner < 0; j--)
        if (same_position(l.models[j].led, padded)) owner = j;
    if (owner < 0) return;
    uint32_t n = 0;
    const uint8_t *b = snapshot_region(snap, "g_KeltoShadow", &n);
    // A kind the profile gives no address for is skipped, even if the snapshot has a region of
    // that name.
    if (game_profile().hero_shadow) append_part_from(l, KIND_SHADOW, owner, b, n);
    b = snapshot_region(snap, "g_KeltoFlame", &n);
    if (game_profile().hero_flame) append_part_from(l, KIND_FLAME, owner, b, n);
}

// Shifts the history by one step. The oldest slot must be written first, or pair2 would receive
// the new pair instead of the old one. Each set keeps its own pair indices, which then refer to
// the slot one step older.
static void rotate(int64_t time)
{
    s_r.pair2 = s_r.pair;
    s_r.pair = s_r.present;
    s_r.present.set = s_r.latch;
    s_r.present.valid = 1;
    s_r.present.time = time;
}

// Matches each present model with one of the previous tick. It starts from -1 and can be repeated
// without a rotation, giving the same result for the same sets.
static void pair_records(void)
{
    RecordSet &p = s_r.present.set;
    for (int32_t j = 0; j < p.model_count; j++) p.models[j].pair = p.models[j].pair2 = -1;
    const RecordSet &q = s_r.pair.set;
    if (!s_r.pair.valid) {
        s_d.unpaired += (uint32_t)p.model_count;
        return;
    }
    const double radius = game_profile().hero_record_radius;
    bool taken[PLAYER_RECORDS] = {};
    // One model on each side is paired whatever the distance, so a lone hero that jumps further
    // than the radius still has a pair.
    if (p.model_count == 1 && q.model_count == 1) {
        p.models[0].pair = 0;
        taken[0] = true;
    } else {
        // Models that kept their index are settled first, so the nearest-match search below can't
        // take their partner.
        for (int32_t j = 0; j < std::min(p.model_count, q.model_count); j++)
            if (distance(p.models[j].hero, q.models[j].hero) <= radius) {
                p.models[j].pair = (int8_t)j;
                taken[j] = true;
            }
        // Handles changed call order. With radius 50, present models at 0 and 100 and previous
        // ones at 100 and 0, the index pass fails both at distance 100; here model 0 takes
        // previous 1 and model 1 takes previous 0.
        for (int32_t j = 0; j < p.model_count; j++) {
            if (p.models[j].pair >= 0) continue;
            int32_t best = -1;
            double bd = 0;
            for (int32_t k = 0; k < q.model_count; k++) {
                if (taken[k]) continue;
                const double d = distance(p.models[j].hero, q.models[k].hero);
                if (d <= radius && (best < 0 || d < bd)) {
                    best = k;
                    bd = d;
                }
            }
            if (best >= 0) {
                p.models[j].pair = (int8_t)best;
                taken[best] = true;
                s_d.pass2++;
            }
        }
    }
    for (int32_t j = 0; j < p.model_count; j++) {
        // The previous model already holds its own match from when it was present, so pair2
        // follows that link. If model 1 pairs with 0, and that one had paired with 2, pair2 is 2.
        if (p.models[j].pair >= 0) p.models[j].pair2 = q.models[p.models[j].pair].pair;
        else s_d.unpaired++;
    }
}

// Lists the owners with a p after each part that was not drawn, so a drawn part of model 0 and an
// undrawn one of model 1 read as 0,1p.
static void owners_text(char *buf, size_t size, const PlayerPartRecord *parts, int32_t n)
{
    size_t used = 0;
    buf[0] = 0;
    for (int32_t j = 0; j < n && used < size; j++) {
        const int w = snprintf(buf + used, size - used, "%s%d%s", j ? "," : "", parts[j].owner, parts[j].drawn ? "" : "p");
        if (w < 0) break;
        used += (size_t)w;
    }
}

// Writes one log line per tick, comparing the state at the calls with the snapshot. It has to run
// after pairing and before the per-tick counters are cleared, since it prints both.
static void tick_line(const InterpSnapshot *snap, int ring, int recchg, int ahead_models, uint32_t ahead_frame)
{
    int mm[KIND_COUNT] = {};
    double mdelta = 0;
    for (int k = 0; k < KIND_COUNT; k++) {
        uint32_t n = 0;
        const uint8_t *b = snapshot_region(snap, KIND_REGION[k], &n);
        if (!s_d.calls[k] || !b) continue;
        // Tells whether the guest bytes at the last call of this kind differ from the snapshot,
        // over the length both have.
        mm[k] = memcmp(b, s_d.copy[k], std::min(n, s_d.copy_len[k])) != 0;
        s_d.mismatch[k] += (uint32_t)mm[k];
        if (k == KIND_MODEL && s_d.note_count[k]) {
            int32_t sp[3];
            memcpy(sp, b + game_profile().hero_position, 12);
            const Note &nt = s_d.notes[k][s_d.note_count[k] - 1];
            mdelta = std::sqrt(std::pow((double)nt.pos[0] - sp[0], 2) + std::pow((double)nt.pos[1] - sp[1], 2) +
                               std::pow((double)nt.pos[2] - sp[2], 2));
            s_d.max_model_delta = std::max(s_d.max_model_delta, mdelta);
        }
    }
    const int32_t nn = s_d.note_count[KIND_MODEL];
    double bmove = 0, sep = 0;
    // Movement is measured between notes of equal index, which makes sense when both ticks had the
    // same number of calls. The largest move is kept.
    if (nn && nn == s_d.prev_note_count) {
        for (int32_t j = 0; j < nn; j++) {
            const Note &a = s_d.notes[KIND_MODEL][j], &b = s_d.prev_notes[j];
            bmove = std::max(bmove, std::sqrt(std::pow((double)a.pos[0] - b.pos[0], 2) +
                                              std::pow((double)a.pos[1] - b.pos[1], 2) +
                                              std::pow((double)a.pos[2] - b.pos[2], 2)));
        }
        double &mx = nn == 1 ? s_d.max_b1 : s_d.max_b2;
        mx = std::max(mx, bmove);
    }
    for (int32_t j = 0; j < nn; j++)
        for (int32_t k = j + 1; k < nn; k++) {
            const Note &a = s_d.notes[KIND_MODEL][j], &b = s_d.notes[KIND_MODEL][k];
            const double d = std::sqrt(std::pow((double)a.pos[0] - b.pos[0], 2) + std::pow((double)a.pos[1] - b.pos[1], 2) +
                                       std::pow((double)a.pos[2] - b.pos[2], 2));
            // The first pair of models sets the value and later pairs can lower it, so sep ends as
            // the smallest distance between two models this tick.
            sep = (j == 0 && k == 1) ? d : std::min(sep, d);
            s_d.min_sep = s_d.have_sep ? std::min(s_d.min_sep, d) : d;
            s_d.have_sep = 1;
        }
    const RecordSet &p = s_r.present.set;
    char line[4096];
    size_t used = (size_t)snprintf(
        line, sizeof line,
        "[recdbg f=%u e=%u] calls m=%d s=%d f=%d spec=%u led=%d@%u cap=%u epochs_vbl=%d ring=%d recchg=%d "
        "mm=%d/%d/%d mdelta=%.0f B=%.0f sep=%.0f store=%d pos=",
        tindrel_frame, s_d.epochs, s_d.calls[0], s_d.calls[1], s_d.calls[2], 0u, ahead_models, ahead_frame,
        s_r.cap_refusals, s_r.epochs_in_frame, ring, recchg, mm[0], mm[1], mm[2], mdelta, bmove, sep,
        p.model_count);
    int first = 1;
    // snprintf returns the length it wanted, which can exceed the space left. The loop test stops
    // there, before the remaining size could wrap below zero.
    for (int k = 0; k < KIND_COUNT; k++)
        for (int32_t j = 0; j < s_d.note_count[k] && used < sizeof line; j++) {
            const Note &n = s_d.notes[k][j];
            used += (size_t)snprintf(line + used, sizeof line - used, "%s%s(%d,%d,%d)c%u", first ? "" : ";",
                                     KIND_NAME[k], n.pos[0], n.pos[1], n.pos[2], n.byte);
            first = 0;
        }
    char pairs[256] = "";
    size_t pu = 0;
    for (int32_t j = 0; j < p.model_count && pu < sizeof pairs; j++)
        pu += (size_t)snprintf(pairs + pu, sizeof pairs - pu, "%s%d%s", j ? "," : "", p.models[j].pair,
                               p.models[j].drawn ? "" : "p");
    char shadows[256], flames[256];
    owners_text(shadows, sizeof shadows, p.shadows, p.shadow_count);
    owners_text(flames, sizeof flames, p.flames, p.flame_count);
    if (used < sizeof line)
        snprintf(line + used, sizeof line - used, " pairs=%s shadows=%s flames=%s\n", pairs, shadows, flames);
    fputs(line, stderr);
    // Saved last, because the movement above is measured against the previous tick's notes.
    memcpy(s_d.prev_notes, s_d.notes[KIND_MODEL], sizeof s_d.prev_notes);
    s_d.prev_note_count = nn;
}

// The tick-end step, which does its work whether or not the log is on. The order matters: latch,
// reconcile, compare, rotate, pair, then clear the per-tick counters.
void player_recdbg_frame(void)
{
    s_d.epochs++;
    const uint32_t resets = interp_reset_count();
    // After an interpolation reset the whole history is invalid, so nothing blends across it.
    // Clearing last_time makes any nonzero capture time count as new.
    if (resets != s_r.last_reset_count) {
        s_r.last_reset_count = resets;
        s_d.resets++;
        s_r.present.valid = s_r.pair.valid = s_r.pair2.valid = 0;
        s_r.last_time = 0;
    }
    if (tindrel_frame == s_r.last_frame && s_d.epochs > 1) s_r.epochs_in_frame++;
    else s_r.epochs_in_frame = 1;
    s_r.last_frame = tindrel_frame;
    s_d.max_epochs_per_vbl = std::max(s_d.max_epochs_per_vbl, s_r.epochs_in_frame);

    RecordSet &live = s_r.live;
    // Live records are latched if their epoch is the current one; otherwise the tick has no calls.
    // The live set is then emptied so nothing carries over.
    if ((live.model_count || live.shadow_count || live.flame_count) && canon_is_current_epoch((uint32_t)live.epoch))
        s_r.latch = live;
    else
        set_clear(s_r.latch);
    set_clear(live);

    const InterpSnapshot *snap = interp_latest_snapshot();
    const int64_t t = interp_latest_capture_time();
    // A capture time of zero means no capture. An unchanged time means the snapshot was already
    // seen at an earlier tick end.
    const bool is_new = t != 0 && t != s_r.last_time;
    int recchg = s_r.present.valid, ring = is_new ? 1 : 0;
    if (!snap) {
        s_d.no_ring++;
    } else {
        reconcile(snap);
    }
    const bool equal = s_r.present.valid && sets_equal(s_r.latch, s_r.present.set);
    // With the same records and no new capture the history stays put, so pair keeps the older,
    // different state to blend from.
    if (equal && !is_new) {
        s_d.dedupe++;
    } else {
        int64_t time = t;
        // A new capture with unchanged records still rotates. Pair then equals present, and a hero
        // that stopped is held still instead of replaying its last move.
        if (equal) {
            s_d.roll_ring++;
        } else if (is_new) {
            s_d.roll_both++;
        } else {
            s_d.roll_records++;
            // The records changed without a new capture, so t is out of date. Fixed-step mode adds
            // one step to the previous time, as in 100 plus 16 giving 116; otherwise the host's
            // tick time is used if it is nonzero.
            if (interp_fixed_step_enabled() && s_r.present.valid) time = s_r.present.time + interp_fixed_step_ns();
            else if (host_tick_capture_ns()) time = host_tick_capture_ns();
        }
        rotate(time);
        recchg = 1;
    }
    if (is_new) s_r.last_time = t;
    pair_records();
    // Restamped every tick, including those that did not rotate, because records_begin refuses a
    // set whose epoch is no longer current.
    s_r.present.set.epoch = (int32_t)canon_capture_epoch() - 1;
    const int ahead_models = s_r.ahead_calls ? s_r.ahead.model_count : 0;
    const uint32_t ahead_frame = s_r.ahead_calls ? s_r.ahead.frame : 0;
    s_d.led_fires += s_r.ahead_calls;
    s_d.cap_refused += s_r.cap_refusals;
    for (int k = 0; k < KIND_COUNT; k++) s_d.max_calls[k] = std::max(s_d.max_calls[k], s_d.calls[k]);
    if (recdbg_on()) {
        if (!s_d.summary_registered) {
            s_d.summary_registered = 1;
            // The flag keeps the summary from being registered again on each logged tick.
            atexit(player_recdbg_summary);
        }
        tick_line(snap, ring, recchg, ahead_models, ahead_frame);
    }
    memset(s_d.note_count, 0, sizeof s_d.note_count);
    memset(s_d.calls, 0, sizeof s_d.calls);
    s_r.ahead_calls = 0;
    s_r.cap_refusals = 0;
}

// ---- Present use ----

int32_t player_native_records_begin(int interpolating, int suppress, double alpha, double *out_alpha)
{
    s_r.active = 0;
    s_r.lerp = 0;
    s_r.lag_alpha = alpha;
    if (out_alpha) *out_alpha = alpha;
    if (!s_r.present.valid || !canon_is_current_epoch((uint32_t)s_r.present.set.epoch)) return 0;
    s_r.active = s_r.present.set.model_count;
    s_r.lerp = interpolating && !suppress && s_r.pair.valid;
    // The caller's alpha belongs to the latest capture. If the records carry another time, the
    // factor is worked out again from their own times.
    if (s_r.lerp && s_r.present.time != interp_latest_capture_time()) {
        const double period = canon_period_ns(s_r.pair.time, s_r.present.time);
        // The gap is capped at one period, so a long pause between records doesn't slow the blend
        // down.
        const double span = std::min((double)(s_r.present.time - s_r.pair.time), period);
        // With records at 100 and 133 ms, a period of at least 33 ms and a current time of 150 ms,
        // the factor is 17/33, about 0.52. It may drop to -0.35 when the present time still lies
        // ahead, and it stops at 1.0, which is also used for an empty span.
        s_r.lag_alpha = span <= 0 ? 1.0 : std::clamp((double)(interp_now_ns() - s_r.present.time) / span, -0.35, 1.0);
    }
    if (out_alpha) *out_alpha = s_r.lag_alpha;
    return s_r.active;
}

// Closes the model records again. The shadow and flame getters depend on the present slot's valid
// flag instead, so they keep working.
void player_native_records_end(void)
{
    s_r.active = 0;
    s_r.lerp = 0;
}

const PlayerModelRecord *player_native_model_record(int32_t j)
{
    return j >= 0 && j < s_r.active ? &s_r.present.set.models[j] : nullptr;
}

// Guards the stored pair indices: -1, an invalid slot or an index beyond the slot's count gives
// null.
static const PlayerModelRecord *in_slot(const HistorySlot &slot, int32_t index)
{
    return index >= 0 && slot.valid && index < slot.set.model_count ? &slot.set.models[index] : nullptr;
}

const PlayerModelRecord *player_native_model_pair(int32_t j)
{
    const PlayerModelRecord *r = player_native_model_record(j);
    return r ? in_slot(s_r.pair, r->pair) : nullptr;
}

const PlayerModelRecord *player_native_model_pair2(int32_t j)
{
    const PlayerModelRecord *r = player_native_model_record(j);
    return r ? in_slot(s_r.pair2, r->pair2) : nullptr;
}

// True when this redraw blends and the model has a pair; a model without one has nothing to blend
// from even while others do.
int player_native_model_lerps(int32_t j)
{
    const PlayerModelRecord *r = player_native_model_record(j);
    return r && s_r.lerp && r->pair >= 0;
}

// Looks at the tick in progress rather than the history, so the index is one returned by the
// record calls of this tick.
int player_native_model_drawn(int32_t j)
{
    const RecordSet &s = host_picture_speculative() ? s_r.ahead : s_r.live;
    return j >= 0 && j < s.model_count ? s.models[j].drawn : 0;
}

int32_t player_native_shadow_count(void)
{
    return s_r.present.valid ? s_r.present.set.shadow_count : 0;
}

int32_t player_native_flame_count(void)
{
    return s_r.present.valid ? s_r.present.set.flame_count : 0;
}

const PlayerPartRecord *player_native_shadow_record(int32_t j)
{
    return j >= 0 && j < player_native_shadow_count() ? &s_r.present.set.shadows[j] : nullptr;
}

const PlayerPartRecord *player_native_flame_record(int32_t j)
{
    return j >= 0 && j < player_native_flame_count() ? &s_r.present.set.flames[j] : nullptr;
}

// Parts hold no pair of their own. The owner's pair is looked up, then the previous set is
// searched for a part with that owner, so call order may differ between ticks. Null means the
// owner is unpaired or had no such part.
static const PlayerPartRecord *part_pair(const PlayerPartRecord *r, bool shadow)
{
    if (!r || !s_r.pair.valid) return nullptr;
    const RecordSet &p = s_r.present.set;
    if (r->owner < 0 || r->owner >= p.model_count) return nullptr;
    const int8_t owner_pair = p.models[r->owner].pair;
    if (owner_pair < 0) return nullptr;
    const RecordSet &q = s_r.pair.set;
    const int32_t n = shadow ? q.shadow_count : q.flame_count;
    const PlayerPartRecord *parts = shadow ? q.shadows : q.flames;
    for (int32_t k = 0; k < n; k++)
        if (parts[k].owner == owner_pair) return &parts[k];
    return nullptr;
}

const PlayerPartRecord *player_native_shadow_pair(int32_t j)
{
    return part_pair(player_native_shadow_record(j), true);
}

const PlayerPartRecord *player_native_flame_pair(int32_t j)
{
    return part_pair(player_native_flame_record(j), false);
}

int64_t player_native_record_time(void)
{
    return s_r.present.valid ? s_r.present.time : 0;
}

// ---- Debug lines ----

static void part_line(const char *kind, const char *what, int32_t j, const PlayerPartRecord *r,
                      const PlayerPartRecord *pair, const int32_t *at)
{
    if (!recdbg_on() || !r) return;
    const int32_t zero[3] = {0, 0, 0};
    if (!at) at = zero;
    // A part is shown as blending when this redraw blends and a previous part was found.
    const int lerp = s_r.lerp && pair != nullptr;
    fprintf(stderr, "[recdbg %s f=%u j=%d] model=%d drawn=%d lerp=%d %s=(%d,%d,%d)\n", kind, tindrel_frame, j,
            r->owner, r->drawn, lerp, what, at[0], at[1], at[2]);
}

// Logs one model during a redraw. It prints nothing outside begin and end, and falls back to the
// recorded hero position when none is passed.
void player_recdbg_present(int32_t k, const int32_t *position)
{
    const PlayerModelRecord *r = player_native_model_record(k);
    if (!recdbg_on() || !r) return;
    int32_t pos[3] = {0, 0, 0};
    if (position) memcpy(pos, position, sizeof pos);
    else hero_position(r->hero, pos);
    fprintf(stderr, "[recdbg present f=%u k=%d] drawn=%d pair=%d pair2=%d lerp=%d alpha=%.3f pos=(%d,%d,%d)\n",
            tindrel_frame, k, r->drawn, r->pair, r->pair2, player_native_model_lerps(k), s_r.lag_alpha, pos[0], pos[1],
            pos[2]);
}

void player_recdbg_shadow(int32_t j, const int32_t *anchor)
{
    part_line("shadow", "anchor", j, player_native_shadow_record(j), player_native_shadow_pair(j), anchor);
}

void player_recdbg_flame(int32_t j, const int32_t *origin)
{
    part_line("flame", "origin", j, player_native_flame_record(j), player_native_flame_pair(j), origin);
}

void player_recdbg_summary(void)
{
    // Kept outside the resettable state, so the summary prints once per process even if a test
    // reset lets it be registered again.
    static int printed;
    if (printed || !recdbg_on()) return;
    printed = 1;
    fprintf(stderr,
            "[recdbg-summary] epochs=%u no_ring=%u max_calls m=%d s=%d f=%d spec_refused=%u cap_refused=%u "
            "max_epochs_per_vbl=%d roll_ring=%u roll_records=%u roll_both=%u dedupe=%u resets=%u pairing_only=%u "
            "unpaired=%u pass2=%u led_fires=%u led_match=%u led_miss=%u mismatch m=%u s=%u f=%u "
            "max_model_pos_delta=%.0f maxB n=1:%.0f n>=2:%.0f minsep=%.0f\n",
            s_d.epochs, s_d.no_ring, s_d.max_calls[0], s_d.max_calls[1], s_d.max_calls[2], 0u, s_d.cap_refused,
            s_d.max_epochs_per_vbl, s_d.roll_ring, s_d.roll_records, s_d.roll_both, s_d.dedupe, s_d.resets,
            s_d.pairing_only, s_d.unpaired, s_d.pass2, s_d.led_fires, s_d.led_match, s_d.led_miss, s_d.mismatch[0],
            s_d.mismatch[1], s_d.mismatch[2], s_d.max_model_delta, s_d.max_b1, s_d.max_b2,
            s_d.min_sep);
}

// Clearing bytes is enough because both structures hold plain data, and zero marks every set as
// empty and every slot as invalid.
void player_records_reset_for_test(void)
{
    memset(&s_r, 0, sizeof s_r);
    memset(&s_d, 0, sizeof s_d);
}
