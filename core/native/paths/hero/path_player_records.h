// core/native/paths/hero/path_player_records.h: the hero call records. Each hero model, shadow and
// flame draw of a tick is recorded with the guest state it depends on; at each canonical tick
// end the records are latched, reconciled with the tick's interpolation capture, rotated into a
// three-deep history (present, pair, pair2) and paired with the tick before, so that each
// in-between present redraws every call against its counterpart. TINDREL_PLAYER_RECDBG prints
// their life. Simulation thread; plain globals.
#pragma once
#include <cstdint>

struct CPUState;

enum : int32_t { PLAYER_RECORDS = 16, PLAYER_HERO_COPY = 744, PLAYER_PART_STATE = 208 };

#pragma pack(push, 1)
struct PlayerModelRecord {
    uint8_t hero[PLAYER_HERO_COPY]; // the hero record at the call, zero-padded
    uint8_t led[PLAYER_HERO_COPY];  // the led copy: the matching speculative call's state, else hero
    uint8_t table[256];             // the model-part table
    uint8_t colours[768];           // the hero colour block
    uint8_t scratch[1024];          // the scratchpad block
    int32_t begin, end;             // the guest primitive range the call filled
    uint8_t drawn;                  // 0: made only to carry state for pairing
    uint8_t visible;                // the draw predicate at the call
    int8_t pair, pair2;             // indices in the previous and the one-before tables, -1 none
};
struct PlayerPartRecord {
    uint8_t state[PLAYER_PART_STATE]; // a shadow uses the first 40 bytes
    uint8_t led[PLAYER_PART_STATE];
    int8_t owner; // the owning model record
    uint8_t drawn;
};
#pragma pack(pop)
static_assert(sizeof(PlayerModelRecord) == 3548, "a model record is 3548 bytes");
static_assert(sizeof(PlayerPartRecord) == 418, "a part record is 418 bytes");

// Each returns the model record index, or -1 when refused.
int32_t player_native_record_model(CPUState *cpu, uint32_t begin, uint32_t end);
int32_t player_native_record_shadow(void);
int32_t player_native_record_flame(void);

// Once per canonical tick end: latch, reconcile, rotate, pair, stamp; the debug line.
void player_recdbg_frame(void);

// The records usable for this present; *out_alpha the caller's alpha or the lag alpha.
int32_t player_native_records_begin(int interpolating, int suppress, double alpha, double *out_alpha);
void player_native_records_end(void);
const PlayerModelRecord *player_native_model_record(int32_t j);
const PlayerModelRecord *player_native_model_pair(int32_t j);
const PlayerModelRecord *player_native_model_pair2(int32_t j);
int player_native_model_lerps(int32_t j);
int player_native_model_drawn(int32_t j);
int32_t player_native_shadow_count(void);
const PlayerPartRecord *player_native_shadow_record(int32_t j);
const PlayerPartRecord *player_native_shadow_pair(int32_t j);
int32_t player_native_flame_count(void);
const PlayerPartRecord *player_native_flame_record(int32_t j);
const PlayerPartRecord *player_native_flame_pair(int32_t j);
int64_t player_native_record_time(void);

void player_recdbg_present(int32_t k, const int32_t *position);
void player_recdbg_shadow(int32_t j, const int32_t *anchor);
void player_recdbg_flame(int32_t j, const int32_t *origin);
// The exit summary (once; registered at the first tick end with TINDREL_PLAYER_RECDBG on).
void player_recdbg_summary(void);

// Tests: everything forgotten, counters and the cached switch too.
void player_records_reset_for_test(void);
