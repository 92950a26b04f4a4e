// core/native/paths/moby/moby_drawlist.h: the moby draw-list capture: the game's own list of the
// mobys it draws this frame turned into build records, each with its vertices pulled, the tier
// counters of the moby census, and (TINDREL_MOBY_ANIMSW_CENSUS) the watch on every listed
// object's animation across ticks. Simulation thread, before the record walk.
#pragma once
#include <cstdint>

struct CPUState;
struct MobyBuildRecord;

enum : uint32_t {
    MOBY_ANIM_NEAR_FACES = 20, // animation header: the near face list's word
    MOBY_ANIM_FAR_FACES = 28,  // and the far one's
};

// The moby census's tier counters and timers (counted with TINDREL_MOBY_TIER_DBG).
struct MobyTierCensus {
    uint32_t near, farfade, far, fog, gpfskip, lpskip;
    uint32_t mirror_ok, mirror_bad;
    uint32_t blend_max; // the largest blend band of the pass
    int64_t rv_us, rvfld_us, rvdec_us; // the reveal, its object views, its vertex pulls
};

// The cumulative animation-switch counters of the run.
struct MobyAnimSwCensus {
    long recs, obj, prev, sameclass, pose, switches, mirror, mirror_nokf;
};

// What a staging step (the draw-list capture, the reveal, the in-between re-extraction) knows
// of one object it builds.
struct MobyRecordStart {
    uint32_t list_record; // the guest draw-list record, 0 for a revealed object
    uint32_t header_a, header_b, flags, colour, object;
    int32_t zsf4;
    bool near_faces;      // header A's near face list (near detail), else its far one
};
// Starts build record `index` over the `count` vertices pulled at `first`: the vertices name
// it and the fields every staging step sets alike are set, the rest zeroed.
MobyBuildRecord &moby_native_record_start(CPUState *cpu, int32_t index, int32_t first, int32_t count,
                                          const MobyRecordStart &s);

// Resets the tables' counts and the pass counters, captures the draw list into build records
// and returns their number.
int moby_native_animsw_census(CPUState *cpu);
// The draw list's base when the profile has none (0: no list).
void moby_native_set_list_base(uint32_t base);
MobyTierCensus &moby_native_tier_census(void);
MobyAnimSwCensus moby_native_animsw_counters(void);
// TINDREL_MOBY_TIER_DBG, read once.
int moby_native_tier_dbg(void);

// Tests: the counters, the stage line's clock and the switches.
void moby_native_drawlist_reset_for_test(void);
