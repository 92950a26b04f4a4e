// core/runtime/savestate_mem.cpp: StateSnapshot, the in-memory machine copy of rewind,
// run-ahead and the stress options: fixed buffers allocated once, a capture of a few large
// copies, and a restore that uploads only the VRAM rows that changed.
#include "core/host/base/log.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/gte.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/savestate.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_gpu.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "savestate";

struct StateSnapshot {
    uint32_t valid;
    uint32_t frame;
    uint32_t vbl;
    uint8_t cpu[SAVESTATE_CPU_BYTES];
    uint8_t scratch[PSX_SCRATCHPAD_BYTES];
    uint8_t *ram;
    uint8_t *spu;
    uint32_t spu_size;
    uint32_t cd[SAVESTATE_CD_WORDS];
    CdStateBlob *cd_queue;
    uint8_t *extra;
    uint32_t extra_size;
    uint8_t *vram;
    uint32_t vram_size;
    uint8_t *arena;
    uint32_t arena_capacity, arena_used; // the buffer grows on demand, never shrinks
    size_t prepared; // bytes of ram, then vram, touched by savestate_mem_prepare
};

StateSnapshot *savestate_mem_new(void)
{
    StateSnapshot *s = (StateSnapshot *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->spu_size = SDK_SPU_STATE_BYTES;
    s->vram_size = (uint32_t)GR_VRAMStateSize();
    s->extra_size = savestate_game()->kelto_game_extra_size();
    s->ram = (uint8_t *)malloc(PSX_RAM_BYTES);
    s->spu = (uint8_t *)malloc(s->spu_size);
    s->cd_queue = (CdStateBlob *)malloc(sizeof *s->cd_queue);
    s->vram = (uint8_t *)malloc(s->vram_size);
    s->extra = s->extra_size ? (uint8_t *)malloc(s->extra_size) : nullptr;
    if (!s->ram || !s->spu || !s->cd_queue || !s->vram || (s->extra_size && !s->extra)) {
        savestate_mem_free(s);
        return nullptr;
    }
    return s;
}

void savestate_mem_free(StateSnapshot *s)
{
    if (!s) return;
    free(s->ram);
    free(s->spu);
    free(s->cd_queue);
    free(s->vram);
    free(s->extra);
    free(s->arena);
    free(s);
}

int savestate_mem_prepare(StateSnapshot *s, size_t budget)
{
    if (!s) return 0;
    // A fresh allocation maps its pages at first touch; touching them ahead, a piece at a
    // time, keeps those faults out of the capture.
    const size_t total = (size_t)PSX_RAM_BYTES + s->vram_size;
    while (s->prepared < total && budget) {
        uint8_t *base = s->prepared < PSX_RAM_BYTES ? s->ram : s->vram;
        const size_t at = s->prepared < PSX_RAM_BYTES ? s->prepared : s->prepared - PSX_RAM_BYTES;
        const size_t end = s->prepared < PSX_RAM_BYTES ? PSX_RAM_BYTES : s->vram_size;
        const size_t n = std::min(std::min(end - at, budget), (size_t)65536);
        memset(base + at, 0, n);
        s->prepared += n;
        budget -= n;
    }
    return s->prepared == total;
}

int savestate_mem_valid(const StateSnapshot *s) { return s && s->valid; }
uint32_t savestate_mem_frame(const StateSnapshot *s) { return s ? s->frame : 0; }

int savestate_mem_save(StateSnapshot *s, CPUState *cpu, uint32_t frame)
{
    if (!s || !cpu) return -1;
    s->valid = 0;
    s->prepared = (size_t)PSX_RAM_BYTES + s->vram_size; // the copies below touch every page
    s->frame = frame;
    s->vbl = tindrel_vbl.load(std::memory_order_acquire);
    memcpy(s->cpu, cpu, SAVESTATE_CPU_BYTES);
    uint32_t gte[32]; // kept as a savestate file keeps them
    gte_words_export(cpu->cop2_data, gte);
    memcpy(s->cpu + offsetof(CPUState, cop2_data), gte, sizeof gte);
    memcpy(s->ram, psx_ram_base(), PSX_RAM_BYTES);
    memcpy(s->scratch, psx_scratchpad_base(), PSX_SCRATCHPAD_BYTES);
    if (sdk_spu_state_save(s->spu, (int)s->spu_size) != 0) return -1;
    savestate_cd_words_get(s->cd);
    RefX_CD_SaveState(s->cd_queue);
    // A snapshot made before the game registered its table follows the game's size now.
    const uint32_t extra_size = savestate_game()->kelto_game_extra_size();
    if (extra_size != s->extra_size) {
        uint8_t *extra = extra_size ? (uint8_t *)realloc(s->extra, extra_size) : nullptr;
        if (extra_size && !extra) return -1;
        if (!extra_size) free(s->extra);
        s->extra = extra;
        s->extra_size = extra_size;
    }
    if (s->extra_size) savestate_game()->kelto_save_game_extra(s->extra);
    if (GR_SaveVRAM(s->vram, (int)s->vram_size) != 0) return -1;
    const ModStateOps *mods = mods_state();
    const uint32_t used = mods->guest_arena_used();
    if (used > s->arena_capacity) {
        uint8_t *grown = (uint8_t *)realloc(s->arena, used);
        if (!grown) return -1;
        s->arena = grown;
        s->arena_capacity = used;
    }
    const uint8_t *base = mods->guest_arena_base();
    if (used && !base) return -1;
    if (used) memcpy(s->arena, base, used);
    s->arena_used = used;
    s->valid = 1;
    return 0;
}

int savestate_mem_load(StateSnapshot *s, CPUState *cpu, uint32_t *out_frame, int speculative)
{
    static const char WHAT[] = "in-memory state load";
    if (!s || !s->valid || !cpu) return -1;
    if (savestate_schedule_refuses(WHAT)) return -1;
    if (savestate_check_waits(WHAT, s->cpu, cpu) != 0) return -1;
    // Every part checked before anything changes; then the loads that may refuse, each undone
    // when a later one refuses; nothing after them can fail.
    const char *damaged = nullptr;
    if (sdk_spu_state_check(s->spu, (int)s->spu_size) != 0) damaged = "spu";
    else if (s->cd_queue->read_mode != 0 && s->cd_queue->read_mode != 1) damaged = "cd queue";
    else if (s->vram_size != (uint32_t)GR_VRAMStateSize()) damaged = "vram";
    uint8_t spu_undo[SDK_SPU_STATE_BYTES];
    if (!damaged && sdk_spu_state_save(spu_undo, (int)sizeof spu_undo) != 0) damaged = "running spu";
    if (!damaged && sdk_spu_state_load(s->spu, (int)s->spu_size, speculative) != 0) damaged = "spu";
    if (damaged) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: the snapshot of f=%u was refused (%s); load refused — running state "
                     "untouched",
                     WHAT, s->frame, damaged);
        return -1;
    }
    CdStateBlob cd_undo;
    RefX_CD_SaveState(&cd_undo);
    if (!RefX_CD_LoadState(s->cd_queue) || GR_LoadVRAMDelta(s->vram, (int)s->vram_size) < 0) {
        RefX_CD_LoadState(&cd_undo);
        sdk_spu_state_load(spu_undo, (int)sizeof spu_undo, speculative);
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: the snapshot of f=%u was refused on restore; load refused — running "
                     "state untouched",
                     WHAT, s->frame);
        return -1;
    }
    memcpy(cpu, s->cpu, SAVESTATE_CPU_BYTES); // the memory callbacks stay
    gte_words_import(cpu->cop2_data, cpu->cop2_ctrl);
    memcpy(psx_ram_base(), s->ram, PSX_RAM_BYTES);
    memcpy(psx_scratchpad_base(), s->scratch, PSX_SCRATCHPAD_BYTES);
    savestate_cd_words_set(s->cd);
    if (s->extra_size) savestate_game()->kelto_load_game_extra(s->extra, s->extra_size);
    mods_state()->guest_arena_restore_bytes(s->arena, s->arena_used);
    tindrel_vbl.store(s->vbl, std::memory_order_release);
    if (!speculative) {
        savestate_game()->kelto_after_state_load(cpu);
        discontinuity_notify();
    }
    if (out_frame) *out_frame = s->frame;
    return 0;
}
