// core/runtime/savestate_sections.cpp: the one table of the machine's sections that savestate
// files and in-memory snapshots both save, check and restore. A section is added here, as one
// row; where the two copies keep a section differently, its row says how and why.
#include "core/host/base/log.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/gte.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/sdk.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_gpu.h"
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "savestate";

static bool in_file(const SavestateStep *s) { return s->path == SAVESTATE_IN_FILE; }

// ---- cpu: the context, every GTE word as a read returns it; its check is the game's wait ----

static uint32_t cpu_size(const SavestateStep *) { return SAVESTATE_CPU_BYTES; }
static int cpu_save(const SavestateStep *s, uint8_t *out, uint32_t)
{
    memcpy(out, s->cpu, SAVESTATE_CPU_BYTES);
    uint32_t gte[32];
    gte_words_export(s->cpu->cop2_data, gte);
    memcpy(out + offsetof(CPUState, cop2_data), gte, sizeof gte);
    return 0;
}
static int cpu_check(const SavestateStep *s, const uint8_t *in, uint32_t)
{
    return savestate_check_waits(s->what, in, s->cpu);
}
static int cpu_restore(const SavestateStep *s, const uint8_t *in, uint32_t)
{
    memcpy(s->cpu, in, SAVESTATE_CPU_BYTES); // the memory callbacks stay
    gte_words_import(s->cpu->cop2_data, s->cpu->cop2_ctrl);
    return 0;
}

// The running state kept aside while the restores that may refuse run, and the bytes the reads
// into place overwrite (those buffers allocated at the first file load and kept).
static struct {
    CdStateBlob cd_queue;
    uint8_t spu[SDK_SPU_STATE_BYTES];
    uint8_t *spumem, *ram, *vram;
} s_undo;

// A kept-aside buffer of n bytes, allocated once: it or null.
static uint8_t *undo_buffer(uint8_t **slot, size_t n)
{
    if (!*slot) *slot = (uint8_t *)malloc(n);
    return *slot;
}

// ---- ram and scratch: kept as they stand ----

static uint32_t ram_size(const SavestateStep *) { return PSX_RAM_BYTES; }
static const void *ram_live(const SavestateStep *, uint32_t) { return psx_ram_base(); }
// A file may come from a build that wrote other kernel words into low RAM; a snapshot holds the
// ones this run wrote.
static int ram_restore(const SavestateStep *s, const uint8_t *in, uint32_t)
{
    memcpy(psx_ram_base(), in, PSX_RAM_BYTES);
    if (in_file(s)) bios_install_vectors(psx_ram_base());
    return 0;
}
static int ram_restore_into(const SavestateStep *, uint32_t n, SavestateReadFn read, void *ctx)
{
    if (read(ctx, psx_ram_base(), (int)n) != 0) return -1;
    bios_install_vectors(psx_ram_base());
    return 0;
}
static int ram_keep(const SavestateStep *)
{
    uint8_t *b = undo_buffer(&s_undo.ram, PSX_RAM_BYTES);
    if (!b) return -1;
    memcpy(b, psx_ram_base(), PSX_RAM_BYTES);
    return 0;
}
static void ram_undo(const SavestateStep *) { memcpy(psx_ram_base(), s_undo.ram, PSX_RAM_BYTES); }

static uint32_t scratch_size(const SavestateStep *) { return PSX_SCRATCHPAD_BYTES; }
static const void *scratch_live(const SavestateStep *, uint32_t) { return psx_scratchpad_base(); }
static int scratch_restore(const SavestateStep *, const uint8_t *in, uint32_t)
{
    memcpy(psx_scratchpad_base(), in, PSX_SCRATCHPAD_BYTES);
    return 0;
}

// ---- vram: a file replaces the whole of it; a snapshot, taken a few frames before, only the
// rows that changed since ----

static uint32_t vram_size(const SavestateStep *) { return (uint32_t)GR_VRAMStateSize(); }
static int vram_save(const SavestateStep *, uint8_t *out, uint32_t n)
{
    return GR_SaveVRAM(out, (int)n);
}
static int vram_restore(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    if (in_file(s)) return GR_LoadVRAM(in, (int)n) == 0 ? 0 : -1;
    return GR_LoadVRAMDelta(in, (int)n) < 0 ? -1 : 0;
}
static int vram_restore_into(const SavestateStep *, uint32_t, SavestateReadFn read, void *ctx)
{
    return GR_LoadVRAMFrom(read, ctx);
}
static int vram_keep(const SavestateStep *)
{
    const int n = GR_VRAMStateSize();
    uint8_t *b = undo_buffer(&s_undo.vram, (size_t)n);
    return b && GR_SaveVRAM(b, n) == 0 ? 0 : -1;
}
static void vram_undo(const SavestateStep *) { GR_LoadVRAM(s_undo.vram, GR_VRAMStateSize()); }
// A snapshot keeps its copy between captures: the rows drawn or uploaded since are copied, not
// the whole image.
static uint64_t vram_serial(void) { return GR_VRAMChangeSerial(); }
static int vram_refresh(const SavestateStep *, uint8_t *out, uint32_t n, uint64_t since)
{
    return GR_SaveVRAMChangedSince(out, (int)n, since);
}

// ---- the reference CD queue: only snapshots keep it, so the reads in flight land in the
// frames run again as they did; a file load drops them instead (see cd) ----

static uint32_t cd_queue_size(const SavestateStep *) { return sizeof(CdStateBlob); }
static int cd_queue_save(const SavestateStep *, uint8_t *out, uint32_t)
{
    RefX_CD_SaveState((CdStateBlob *)out);
    return 0;
}
static int cd_queue_check(const SavestateStep *, const uint8_t *in, uint32_t)
{
    CdStateBlob b;
    memcpy(&b, in, sizeof b);
    return b.read_mode == 0 || b.read_mode == 1 ? 0 : -1;
}
static int cd_queue_keep(const SavestateStep *)
{
    RefX_CD_SaveState(&s_undo.cd_queue);
    return 0;
}
static int cd_queue_restore(const SavestateStep *, const uint8_t *in, uint32_t)
{
    CdStateBlob b;
    memcpy(&b, in, sizeof b);
    return RefX_CD_LoadState(&b) ? 0 : -1;
}
static void cd_queue_undo(const SavestateStep *) { RefX_CD_LoadState(&s_undo.cd_queue); }

// ---- the display and draw environments: only snapshots keep them, so the frames run again
// flip buffers as they did; a file's frame takes the ones the running game sets next ----

static uint32_t display_envs_size(const SavestateStep *) { return sizeof(RefX_DisplayEnvs); }
static int display_envs_save(const SavestateStep *, uint8_t *out, uint32_t)
{
    RefX_DisplayEnvs e;
    RefX_SaveDisplayEnvs(&e);
    memcpy(out, &e, sizeof e);
    return 0;
}
static int display_envs_restore(const SavestateStep *, const uint8_t *in, uint32_t)
{
    RefX_DisplayEnvs e;
    memcpy(&e, in, sizeof e);
    RefX_LoadDisplayEnvs(&e);
    return 0;
}

// ---- spu: the SPU's state blob, checked by the SPU's own rules (it logs why it refuses) ----

static uint32_t spu_size(const SavestateStep *) { return SDK_SPU_STATE_BYTES; }
static int spu_save(const SavestateStep *, uint8_t *out, uint32_t n)
{
    return sdk_spu_state_save(out, (int)n);
}
static int spu_check(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    if (sdk_spu_state_check(in, (int)n) == 0) return 0;
    if (in_file(s))
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: the spu section is damaged; load refused — running state untouched",
                     s->what);
    return -1;
}
static int spu_keep(const SavestateStep *)
{
    return sdk_spu_state_save(s_undo.spu, (int)sizeof s_undo.spu);
}
// Read in place, the SPU RAM comes after the state (a refusal of the state then leaves it
// untouched): the voices' ranges and sources wait for it (keep 2) and are found and restarted
// once it is in (spumem_restore_into).
static int spu_restore(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    return sdk_spu_state_load(in, (int)n, s->in_place ? 2 : s->speculative);
}
static void spu_undo(const SavestateStep *s)
{
    sdk_spu_state_load(s_undo.spu, (int)sizeof s_undo.spu, s->speculative);
}

// ---- spumem: SPU RAM, kept only by files. Snapshots are taken as often as every frame, where
// 2 MiB more a copy would cost run-ahead most of its time; across a snapshot's restore the
// voices play from SPU RAM as it stands ----

static uint32_t spumem_size(const SavestateStep *) { return SDK_SPU_RAM_BYTES; }
static int spumem_save(const SavestateStep *, uint8_t *out, uint32_t n)
{
    return sdk_spu_ram_save(out, (int)n);
}
static int spumem_keep(const SavestateStep *)
{
    uint8_t *b = undo_buffer(&s_undo.spumem, SDK_SPU_RAM_BYTES);
    return b && sdk_spu_ram_save(b, SDK_SPU_RAM_BYTES) == 0 ? 0 : -1;
}
static int spumem_restore(const SavestateStep *, const uint8_t *in, uint32_t n)
{
    return sdk_spu_ram_load(in, (int)n);
}
static void spumem_undo(const SavestateStep *) { sdk_spu_ram_load(s_undo.spumem, SDK_SPU_RAM_BYTES); }
static int spumem_restore_into(const SavestateStep *, uint32_t, SavestateReadFn read, void *ctx)
{
    const int rc = sdk_spu_ram_load_from(read, ctx);
    sdk_spu_restart_voices();
    return rc;
}

// ---- cd: the eight position words ----

// Empties RefCore's read queue and drops the runtime's staged reads and pending events: no read
// of the replaced run may land in the loaded RAM.
static void drop_reads_in_flight(void)
{
    static CdStateBlob empty; // every slot free, read mode 0
    for (CdStateBlobSlot &s : empty.slots) s.state = 1;
    RefX_CD_LoadState(&empty);
    cdsched_drop_reads();
}

static uint32_t cd_size(const SavestateStep *) { return SAVESTATE_CD_WORDS * 4; }
static int cd_save(const SavestateStep *, uint8_t *out, uint32_t)
{
    uint32_t w[SAVESTATE_CD_WORDS];
    savestate_cd_words_get(w);
    memcpy(out, w, sizeof w);
    return 0;
}
static int cd_restore(const SavestateStep *s, const uint8_t *in, uint32_t)
{
    if (in_file(s)) drop_reads_in_flight();
    uint32_t w[SAVESTATE_CD_WORDS];
    memcpy(w, in, sizeof w);
    savestate_cd_words_set(w);
    return 0;
}

// ---- game-extra: the game's own section. The game's follow-up (its compiled overlay by the
// RAM's word) runs first, so the overlay the section names, the one active when the state was
// taken, has the last word; a speculative restore tells the game nothing ----

static uint32_t extra_size(const SavestateStep *) { return savestate_game()->kelto_game_extra_size(); }
// The buffers a section is saved into are kept from one save to the next: what the game or
// the ledger leaves unwritten is zero, not the last save's bytes.
static int extra_save(const SavestateStep *, uint8_t *out, uint32_t n)
{
    memset(out, 0, n);
    if (n) savestate_game()->kelto_save_game_extra(out);
    return 0;
}
static int extra_restore(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    if (!s->speculative) savestate_game()->kelto_after_state_load(s->cpu);
    if (n) savestate_game()->kelto_load_game_extra(in, n);
    return 0;
}

// ---- arena: the mods' guest arena. A file keeps it as the mods' ledger rows, which another
// run places into its own arena; a snapshot, taken in this run, its bytes as they are ----

static uint32_t arena_size(const SavestateStep *s)
{
    return in_file(s) ? mods_state()->arena_ledger_size() : mods_state()->guest_arena_used();
}
static int arena_save(const SavestateStep *s, uint8_t *out, uint32_t n)
{
    if (!n) return 0;
    if (in_file(s)) {
        memset(out, 0, n);
        return mods_state()->arena_ledger_write(out, n);
    }
    const uint8_t *base = mods_state()->guest_arena_base();
    if (!base) return -1;
    memcpy(out, base, n);
    return 0;
}
static int arena_check(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    if (!in_file(s) || mods_state()->arena_ledger_load(in, n) == 0) return 0;
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", s->what);
    return -1;
}
static int arena_restore(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    if (in_file(s)) mods_state()->arena_ledger_apply(in, n);
    else mods_state()->guest_arena_restore_bytes(in, n);
    return 0;
}

// ---- modset-tag: the mods a file was saved under (a snapshot is of this run's own mods) ----

static const char *running_tag(void)
{
    const char *t = mods_services()->mods_modset_tag();
    return t ? t : "";
}
static uint32_t tag_size(const SavestateStep *)
{
    const size_t n = strlen(running_tag());
    return (uint32_t)(n > (size_t)SAVESTATE_TAG_MAX ? (size_t)SAVESTATE_TAG_MAX : n);
}
static const void *tag_live(const SavestateStep *, uint32_t) { return running_tag(); }
static int tag_check(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    char saved[SAVESTATE_TAG_MAX + 1];
    if (n) memcpy(saved, in, n);
    saved[n] = 0;
    if (strcmp(saved, running_tag()) == 0) return 0;
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "%s: MODSET MISMATCH — state saved under [%s], running [%s]; load refused "
                 "— running state untouched. Enable the same mods (and versions) the state "
                 "was saved with.",
                 s->what, saved, running_tag());
    return -1;
}

// ---- the table ----

enum : uint32_t { BOTH = SAVESTATE_IN_FILE | SAVESTATE_IN_MEMORY };
#define SIZE_WORD(field) (uint32_t) offsetof(StateFileHeader, field)

// The restores that may refuse go first: SPU RAM before the SPU state, whose voices restart
// from it; VRAM last, so nothing needs undoing after it. A file load that holds its file reads
// RAM, VRAM and SPU RAM (the 5 MiB of the state) straight into place instead, after every
// check and every other restore that may refuse: SPU RAM first, the one that may refuse. What
// those reads overwrite is kept aside first, so a read that fails half-way is put back.
static const SavestateSection BUILTIN[] = {
    {"cpu", "cpu", BOTH, SIZE_WORD(cpu_size), 0, cpu_size, nullptr, cpu_save, cpu_check, 0,
     nullptr, cpu_restore, nullptr},
    {"ram", "ram", BOTH, SIZE_WORD(ram_size), 0, ram_size, ram_live, nullptr, nullptr, 0, nullptr,
     ram_restore, nullptr, nullptr, nullptr, ram_restore_into, ram_keep, ram_undo},
    {"scratch", "scratch", BOTH, SIZE_WORD(scratch_size), 0, scratch_size, scratch_live, nullptr,
     nullptr, 0, nullptr, scratch_restore, nullptr},
    {"vram", "vram", BOTH, SIZE_WORD(vram_size), 0, vram_size, nullptr, vram_save, nullptr, 4,
     nullptr, vram_restore, nullptr, vram_serial, vram_refresh, vram_restore_into, vram_keep,
     vram_undo},
    {"cd queue", "cd queue", SAVESTATE_IN_MEMORY, 0, 0, cd_queue_size, nullptr, cd_queue_save,
     cd_queue_check, 3, cd_queue_keep, cd_queue_restore, cd_queue_undo},
    {"display envs", "display envs", SAVESTATE_IN_MEMORY, 0, 0, display_envs_size, nullptr,
     display_envs_save, nullptr, 0, nullptr, display_envs_restore, nullptr},
    {"spu", "spu", BOTH, SIZE_WORD(spu_size), 0, spu_size, nullptr, spu_save, spu_check, 2,
     spu_keep, spu_restore, spu_undo},
    {"spumem", "spumem", SAVESTATE_IN_FILE, SIZE_WORD(spumem_size), 0, spumem_size, nullptr,
     spumem_save, nullptr, 1, spumem_keep, spumem_restore, spumem_undo, nullptr, nullptr,
     spumem_restore_into, spumem_keep, spumem_undo},
    {"cd", "cd", BOTH, SIZE_WORD(cd_size), 0, cd_size, nullptr, cd_save, nullptr, 0, nullptr,
     cd_restore, nullptr},
    {"game-extra", "game-extra", BOTH, SIZE_WORD(game_extra_size), SAVESTATE_GAME_EXTRA_MAX,
     extra_size, nullptr, extra_save, nullptr, 0, nullptr, extra_restore, nullptr},
    {"arena", "arena", BOTH, SIZE_WORD(arena_size), SAVESTATE_ARENA_MAX, arena_size, nullptr,
     arena_save, arena_check, 0, nullptr, arena_restore, nullptr},
    {"modset-tag", "tag", SAVESTATE_IN_FILE, SIZE_WORD(tag_length), SAVESTATE_TAG_MAX, tag_size,
     tag_live, nullptr, tag_check, 0, nullptr, nullptr, nullptr},
};
#undef SIZE_WORD
static_assert(sizeof BUILTIN / sizeof BUILTIN[0] <= SAVESTATE_SECTIONS_MAX, "the table fits");

static struct {
    const SavestateSection *rows; // null: BUILTIN
    int count;
} s_table;

const SavestateSection *savestate_builtin_sections(int *count)
{
    *count = (int)(sizeof BUILTIN / sizeof BUILTIN[0]);
    return BUILTIN;
}

const SavestateSection *savestate_sections(int *count)
{
    if (!s_table.rows) return savestate_builtin_sections(count);
    *count = s_table.count;
    return s_table.rows;
}

void savestate_sections_set(const SavestateSection *rows, int count)
{
    const bool usable = rows && count > 0 && count <= SAVESTATE_SECTIONS_MAX;
    s_table.rows = usable ? rows : nullptr;
    s_table.count = usable ? count : 0;
}

// ---- the restore both copies share ----

static bool restores(const SavestateSection *rows, int i, const SavestateStep *s,
                     const uint8_t *held)
{
    return (rows[i].paths & s->path) && !(held && held[i]);
}

int savestate_row_in_place(const SavestateSection *r)
{
    return r->restore_into && !r->check && r->keep_into && r->undo_into;
}

// Row i's bytes go straight into place (a held file's load).
static bool into_place(const SavestateSection *rows, int i, const uint8_t *const in[],
                       const uint32_t n[], const SavestateReader *reader)
{
    return reader && savestate_row_in_place(&rows[i]) && !in[i] && n[i];
}

// Sorts the rows at[0..count) by stage (stable).
static void stage_order(const SavestateSection *rows, int at[], int count)
{
    for (int k = 1; k < count; k++)
        for (int j = k; j > 0 && rows[at[j - 1]].stage > rows[at[j]].stage; j--) {
            const int t = at[j];
            at[j] = at[j - 1];
            at[j - 1] = t;
        }
}

struct RowRead {
    SavestateReader *reader;
    int row;
};
static int row_read(void *ctx, void *place, int size)
{
    RowRead *r = (RowRead *)ctx;
    const int rc = r->reader->read(r->reader, r->row, place, (uint32_t)size);
    if (rc != 0) r->reader->failed = 1;
    return rc;
}

int savestate_sections_restore(const SavestateStep *s, const uint8_t *const in[],
                               const uint32_t n[], const uint8_t *held, SavestateReader *reader,
                               const char **refused, int *keeping)
{
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    // The staged restores from buffers, in stage order; then those into place, the staged of
    // them (in stage order) before the rest (in the table's order).
    int staged[SAVESTATE_SECTIONS_MAX], staged_count = 0;
    int placed[SAVESTATE_SECTIONS_MAX], placed_count = 0;
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < count; i++) {
            const bool staged_row = rows[i].stage != 0;
            if (!restores(rows, i, s, held) || staged_row != (pass == 0)) continue;
            if (into_place(rows, i, in, n, reader)) placed[placed_count++] = i;
            else if (rows[i].stage) staged[staged_count++] = i;
        }
    stage_order(rows, staged, staged_count);
    int placed_staged = 0;
    while (placed_staged < placed_count && rows[placed[placed_staged]].stage) placed_staged++;
    stage_order(rows, placed, placed_staged);

    *keeping = 1;
    for (int k = 0; k < staged_count + placed_count; k++) {
        const SavestateSection &r = k < staged_count ? rows[staged[k]] : rows[placed[k - staged_count]];
        const int rc = k < staged_count ? (r.keep ? r.keep(s) : 0) : r.keep_into(s);
        if (rc != 0) {
            *refused = r.name;
            return -1;
        }
    }
    *keeping = 0;
    for (int k = 0; k < staged_count + placed_count; k++) {
        const int i = k < staged_count ? staged[k] : placed[k - staged_count];
        RowRead ctx = {reader, i};
        const int rc = k < staged_count ? rows[i].restore(s, in[i], n[i])
                                        : rows[i].restore_into(s, n[i], row_read, &ctx);
        if (rc == 0) continue;
        *refused = rows[i].name;
        // Back out in reverse: the reads into place (this one's bytes may be half in), then the
        // staged restores from buffers.
        for (int j = k - staged_count; j >= 0; j--) rows[placed[j]].undo_into(s);
        for (int j = std::min(k, staged_count) - 1; j >= 0; j--)
            if (rows[staged[j]].undo) rows[staged[j]].undo(s);
        return -1;
    }
    for (int i = 0; i < count; i++)
        if (restores(rows, i, s, held) && !rows[i].stage && rows[i].restore &&
            !into_place(rows, i, in, n, reader))
            rows[i].restore(s, in[i], n[i]);
    return 0;
}
