// core/runtime/savestate.cpp: savestate files: the header and its identity, the sections in
// 64 KiB pieces, the save through a temporary file, and the load's checks before its restore.
#include "core/runtime/savestate.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "core/platform/fs.h"
#include "core/platform/memory.h"
#include "core/platform/safe_write.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/gte.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_gpu.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "savestate";
enum : size_t { PIECE_BYTES = 65536, DIR_BYTES = 1024, WRITE_BUFFER_BYTES = 1 << 20 };

// ---- The game's table: no extra section and nothing after a load until one registers ----

static uint32_t no_extra_size(void)
{
    return 0;
}
static void no_save_extra(uint8_t *) {}
static void no_load_extra(const uint8_t *, uint32_t) {}
static void no_after_load(CPUState *) {}
static const SavestateGameOps NO_GAME = {
    .kelto_game_extra_size = no_extra_size,
    .kelto_save_game_extra = no_save_extra,
    .kelto_load_game_extra = no_load_extra,
    .kelto_after_state_load = no_after_load,
};
static SavestateGameOps s_game = NO_GAME; // filled by savestate_set_game_ops

void savestate_set_game_ops(const SavestateGameOps *ops)
{
    s_game = NO_GAME;
    if (!ops) return;
    ops_take(&s_game.kelto_game_extra_size, ops->kelto_game_extra_size);
    ops_take(&s_game.kelto_save_game_extra, ops->kelto_save_game_extra);
    ops_take(&s_game.kelto_load_game_extra, ops->kelto_load_game_extra);
    ops_take(&s_game.kelto_after_state_load, ops->kelto_after_state_load);
}

const SavestateGameOps *savestate_game(void) { return &s_game; }

// ---- Shared with the in-memory copies ----

void savestate_cd_words_get(uint32_t out[SAVESTATE_CD_WORDS])
{
    RefX_CD_PositionWords(out);
    out[6] = cd_thunk()->music_start_sector;
    out[7] = cd_thunk()->music_start_vbl;
}

void savestate_cd_words_set(const uint32_t in[SAVESTATE_CD_WORDS])
{
    RefX_CD_SetPositionWords(in);
    cd_thunk()->music_start_sector = in[6];
    cd_thunk()->music_start_vbl = in[7];
}

int savestate_schedule_refuses(const char *what)
{
    if (psxtrace_schedule()->psxtrace_capturing()) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s refused: the run is capturing a reference trace, whose position no "
                     "state carries",
                     what);
        return 1;
    }
    if (!psxtrace_schedule()->psxtrace_schedule_active()) return 0;
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "%s refused: the run is under the reference's schedule, whose position no "
                 "state carries",
                 what);
    return 1;
}

int savestate_check_waits(const char *what, const uint8_t saved_cpu[SAVESTATE_CPU_BYTES],
                          const CPUState *live)
{
    uint32_t ra, sp;
    memcpy(&ra, saved_cpu + 4 * 31, 4);
    memcpy(&sp, saved_cpu + 4 * 29, 4);
    if (ra == live->gpr[31] && sp == live->gpr[29]) return 0;
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "%s: saved while the game waited at ra=0x%08X sp=0x%08X, it now waits at "
                 "ra=0x%08X sp=0x%08X; load refused — running state untouched",
                 what, ra, sp, live->gpr[31], live->gpr[29]);
    return -1;
}

// ---- Paths and identity ----

int savestate_dir(char *buf, size_t capacity)
{
    if (paths_dir_for("states", buf, capacity, 1) == 0) return 0;
    tindrel_logf(TD_LOG_ERROR, TAG, "the states directory cannot be had");
    return -1;
}

int savestate_slot_path(uint32_t slot, char out[SAVESTATE_PATH_BYTES])
{
    if (slot >= SAVESTATE_SLOTS) {
        tindrel_logf(TD_LOG_ERROR, TAG, "slot %u out of range (0..%u)", slot,
                     (unsigned)SAVESTATE_SLOTS - 1);
        return -1;
    }
    char dir[DIR_BYTES];
    if (savestate_dir(dir, sizeof dir) != 0) return -1;
    const int n = snprintf(out, SAVESTATE_PATH_BYTES, "%s/slot%u.state", dir, slot);
    if (n < 0 || n >= (int)SAVESTATE_PATH_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "slot path too long");
        return -1;
    }
    return 0;
}

int savestate_slot_exists(uint32_t slot)
{
    char path[SAVESTATE_PATH_BYTES];
    if (slot >= SAVESTATE_SLOTS) return 0;
    char dir[DIR_BYTES];
    if (paths_dir_for("states", dir, sizeof dir, 1) != 0) return 0;
    const int n = snprintf(path, sizeof path, "%s/slot%u.state", dir, slot);
    return n > 0 && n < (int)sizeof path && plat_is_file(path);
}

void savestate_identity(char out[32])
{
    const RecompModuleDescriptor *m = psx_recomp_module();
    const char *cg = m && m->codegen_stamp ? m->codegen_stamp : "?";
    const char *rom = m && m->rom_stamp ? m->rom_stamp : "?";
    char text[512];
    int n = snprintf(text, sizeof text, "stateabi:%u|cg:%s|rom:%s", (unsigned)SAVESTATE_ABI, cg,
                     rom);
    if (n < 0) n = 0;
    if (n > (int)sizeof text) n = sizeof text;
    Sha256Ctx ctx;
    uint8_t digest[32];
    sha256_init(&ctx);
    sha256_update(&ctx, text, (size_t)n);
    sha256_final(&ctx, digest);
    static const char HEX[] = "0123456789abcdef";
    memset(out, 0, 32);
    for (int i = 0; i < 15; i++) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 15];
    }
}

// ---- Sections ----

// Moves len bytes between buf and f in pieces: 0, or -1 (logged with the section and where).
static int section_io(FILE *f, const char *path, const char *section, uint8_t *p, size_t len,
                      bool write)
{
    for (size_t off = 0; off < len;) {
        const size_t want = len - off < PIECE_BYTES ? len - off : PIECE_BYTES;
        errno = 0;
        const size_t got = write ? fwrite(p + off, 1, want, f) : fread(p + off, 1, want, f);
        if (got != want) {
            const int e = errno;
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: short %s in %s (off=%zu want=%zu got=%zu errno=%d %s)", path,
                         write ? "write" : "read", section, off, want, got, e, strerror(e));
            return -1;
        }
        off += got;
    }
    return 0;
}

int savestate_write_section(FILE *f, const char *path, const char *section, const void *buf,
                            size_t len)
{
    // Only read from: the piece loop is shared with the reads.
    return section_io(f, path, section, (uint8_t *)const_cast<void *>(buf), len, true);
}

int savestate_read_section(FILE *f, const char *path, const char *section, void *buf,
                           size_t len)
{
    return section_io(f, path, section, (uint8_t *)buf, len, false);
}

// ---- Save ----

// The buffers of one save; everything null or zero until allocated.
struct StateBuffers {
    uint8_t cpu[SAVESTATE_CPU_BYTES];
    uint8_t scratch[PSX_SCRATCHPAD_BYTES];
    uint32_t cd[SAVESTATE_CD_WORDS];
    uint8_t *vram, *spu, *spumem, *extra, *arena;
    char *tag;
};

static void buffers_free(StateBuffers *b)
{
    free(b->vram);
    free(b->spu);
    free(b->spumem);
    free(b->extra);
    free(b->arena);
    free(b->tag);
    b->vram = b->spu = b->spumem = b->extra = b->arena = nullptr;
    b->tag = nullptr;
}

static void header_sizes(StateFileHeader *h)
{
    h->cpu_size = SAVESTATE_CPU_BYTES;
    h->ram_size = PSX_RAM_BYTES;
    h->scratch_size = PSX_SCRATCHPAD_BYTES;
    h->vram_size = (uint32_t)GR_VRAMStateSize();
    h->spu_size = SDK_SPU_STATE_BYTES;
    h->spumem_size = SDK_SPU_RAM_BYTES;
    h->cd_size = SAVESTATE_CD_WORDS * 4;
}

// Writes the header and every section after it, in the file's order, with the header's sizes:
// 0, or -1 (logged). The machine does not move during a save: its RAM is written in place.
static int write_sections(FILE *f, const char *path, const StateFileHeader *h, StateBuffers *b)
{
    const struct {
        const char *name;
        const void *data;
        size_t len;
    } order[] = {
        {"header", h, sizeof *h},
        {"cpu", b->cpu, h->cpu_size},
        {"ram", psx_ram_base(), h->ram_size},
        {"scratch", b->scratch, h->scratch_size},
        {"vram", b->vram, h->vram_size},
        {"spu", b->spu, h->spu_size},
        {"spumem", b->spumem, h->spumem_size},
        {"cd", b->cd, h->cd_size},
        {"game-extra", b->extra, h->game_extra_size},
        {"arena", b->arena, h->arena_size},
        {"modset-tag", b->tag, h->tag_length},
    };
    for (const auto &s : order)
        if (s.len && savestate_write_section(f, path, s.name, s.data, s.len) != 0) return -1;
    return 0;
}

// Gathers the machine into b and the header: 0, or -1 (logged, b freed).
static int gather(const char *path, CPUState *cpu, uint32_t frame, StateFileHeader *h,
                  StateBuffers *b)
{
    const char *tag = mods_services()->mods_modset_tag();
    if (!tag) tag = "";
    memset(h, 0, sizeof *h);
    h->magic = SAVESTATE_MAGIC;
    h->version = SAVESTATE_VERSION;
    savestate_identity(h->identity);
    h->frame = frame;
    header_sizes(h);
    h->vbl = tindrel_vbl.load(std::memory_order_acquire);
    h->game_extra_size = s_game.kelto_game_extra_size();
    const size_t tag_len = strlen(tag);
    h->tag_length = (uint32_t)(tag_len > (size_t)SAVESTATE_TAG_MAX ? (size_t)SAVESTATE_TAG_MAX : tag_len);
    const ModStateOps *mods = mods_state();
    mods->guest_arena_check_immutable("file save");
    h->arena_size = mods->arena_ledger_size();

    b->vram = (uint8_t *)malloc(h->vram_size);
    b->spu = (uint8_t *)malloc(h->spu_size);
    b->spumem = (uint8_t *)malloc(h->spumem_size);
    b->extra = h->game_extra_size ? (uint8_t *)calloc(1, h->game_extra_size) : nullptr;
    b->arena = h->arena_size ? (uint8_t *)calloc(1, h->arena_size) : nullptr;
    b->tag = (char *)malloc(h->tag_length + 1u);
    const bool allocated = b->vram && b->spu && b->spumem && b->tag &&
                           (b->extra || !h->game_extra_size) && (b->arena || !h->arena_size);
    if (!allocated || GR_SaveVRAM(b->vram, (int)h->vram_size) != 0 ||
        sdk_spu_state_save(b->spu, (int)h->spu_size) != 0 ||
        sdk_spu_ram_save(b->spumem, (int)h->spumem_size) != 0 ||
        (h->arena_size && mods->arena_ledger_write(b->arena, h->arena_size) != 0)) {
        buffers_free(b);
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: host-mirror snapshot failed", path);
        return -1;
    }
    memcpy(b->cpu, cpu, SAVESTATE_CPU_BYTES);
    uint32_t gte[32]; // the file keeps every GTE word as a read returns it
    gte_words_export(cpu->cop2_data, gte);
    memcpy(b->cpu + offsetof(CPUState, cop2_data), gte, sizeof gte);
    memcpy(b->scratch, psx_scratchpad_base(), PSX_SCRATCHPAD_BYTES);
    if (h->game_extra_size) s_game.kelto_save_game_extra(b->extra);
    savestate_cd_words_get(b->cd);
    memcpy(b->tag, tag, h->tag_length);
    return 0;
}

int savestate_save_file(const char *path, CPUState *cpu, uint32_t frame)
{
    if (!path || !*path || !cpu) return -1;
    if (strlen(path) >= SAVESTATE_PATH_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: path too long", path);
        return -1;
    }
    StateFileHeader h;
    StateBuffers b = {};
    if (gather(path, cpu, frame, &h, &b) != 0) return -1;
    // The safe writer: a failed or killed save leaves the previous file as it was, and a slot
    // that is a symbolic link keeps the link.
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", path, strerror(errno));
        buffers_free(&b);
        return -1;
    }
    // The pieces reach the file in writes of a whole buffer: the page cache then holds the
    // file in large blocks, which the load reads back at the speed of one plain read.
    char *stream_buf = (char *)malloc(WRITE_BUFFER_BYTES);
    if (stream_buf) setvbuf(sf.f, stream_buf, _IOFBF, WRITE_BUFFER_BYTES);
    int rc = write_sections(sf.f, path, &h, &b);
    buffers_free(&b);
    if (rc != 0) {
        plat_safe_abort(&sf);
    } else if (plat_safe_commit(&sf) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: write failed: %s", path, strerror(errno));
        rc = -1;
    }
    free(stream_buf);
    if (rc != 0) return -1;
    tindrel_logf(TD_LOG_INFO, TAG, "saved %s (frame=%u)", path, frame);
    return 0;
}

int savestate_save_slot(uint32_t slot, CPUState *cpu, uint32_t frame)
{
    char path[SAVESTATE_PATH_BYTES];
    if (savestate_slot_path(slot, path) != 0) return -1;
    return savestate_save_file(path, cpu, frame);
}

// ---- Load ----

// The identity as printable text (a damaged file's bytes shown as '?').
static void identity_text(const char in[32], char out[33])
{
    size_t i = 0;
    for (; i < 32 && in[i]; i++) out[i] = (in[i] >= 0x20 && in[i] < 0x7F) ? in[i] : '?';
    out[i] = 0;
}

// A checked state: its header and where each section lies in the bytes loaded (null for an
// absent section); the tag copied out with its terminator.
struct StateLoad {
    StateFileHeader h;
    const uint8_t *cpu, *ram, *scratch, *vram, *spu, *spumem, *cd, *extra, *arena;
    char tag[SAVESTATE_TAG_MAX + 1];
};

// The largest file a load looks at: the header, the fixed sections and the variable ones at
// their bounds (bytes after the last section are not read).
static size_t max_file_bytes(void)
{
    StateFileHeader h;
    header_sizes(&h);
    return (size_t)SAVESTATE_HEADER_BYTES + h.cpu_size + h.ram_size + h.scratch_size +
           h.vram_size + h.spu_size + h.spumem_size + h.cd_size + SAVESTATE_GAME_EXTRA_MAX +
           SAVESTATE_TAG_MAX + SAVESTATE_ARENA_MAX;
}

// Places the sections after the header in the file's order: 0, or -1 with the line a read in
// pieces would give where the bytes end.
static int place_sections(const char *path, const uint8_t *bytes, size_t size, StateLoad *l)
{
    const StateFileHeader *h = &l->h;
    const uint8_t *tag = nullptr;
    const struct {
        const char *name;
        const uint8_t **at;
        size_t len;
    } order[] = {
        {"cpu", &l->cpu, h->cpu_size},
        {"ram", &l->ram, h->ram_size},
        {"scratch", &l->scratch, h->scratch_size},
        {"vram", &l->vram, h->vram_size},
        {"spu", &l->spu, h->spu_size},
        {"spumem", &l->spumem, h->spumem_size},
        {"cd", &l->cd, h->cd_size},
        {"game-extra", &l->extra, h->game_extra_size},
        {"arena", &l->arena, h->arena_size},
        {"modset-tag", &tag, h->tag_length},
    };
    size_t off = SAVESTATE_HEADER_BYTES;
    for (const auto &s : order) {
        *s.at = nullptr;
        if (!s.len) continue;
        const size_t have = size > off ? size - off : 0;
        if (have < s.len) {
            const size_t piece = have / PIECE_BYTES * PIECE_BYTES;
            const size_t want = s.len - piece < PIECE_BYTES ? s.len - piece : PIECE_BYTES;
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: short read in %s (off=%zu want=%zu got=%zu errno=0 %s)", path,
                         s.name, piece, want, have - piece, strerror(0));
            return -1;
        }
        *s.at = bytes + off;
        off += s.len;
    }
    if (h->tag_length) memcpy(l->tag, tag, h->tag_length);
    l->tag[h->tag_length] = 0;
    return 0;
}

// Every check of a load on the state's bytes, which stay in place: 0 with l filled, or -1
// (logged).
static int check_state(const char *path, const uint8_t *bytes, size_t size, StateLoad *l)
{
    StateFileHeader *h = &l->h;
    if (size < sizeof *h) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read on header", path);
        return -1;
    }
    memcpy(h, bytes, sizeof *h);
    if (h->magic != SAVESTATE_MAGIC) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: bad magic 0x%08X (expected 0x%08X)", path, h->magic,
                     (unsigned)SAVESTATE_MAGIC);
        return -1;
    }
    if (h->version != SAVESTATE_VERSION) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: version %u not supported (expected %u)", path,
                     h->version, (unsigned)SAVESTATE_VERSION);
        return -1;
    }
    char mine[32];
    savestate_identity(mine);
    if (memcmp(mine, h->identity, sizeof mine) != 0) {
        char file_text[33], mine_text[33];
        identity_text(h->identity, file_text);
        identity_text(mine, mine_text);
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: identity mismatch (file=%s, this build=%s) — state was made against "
                     "a different ROM / recomp module / state ABI",
                     path, file_text, mine_text);
        return -1;
    }
    StateFileHeader want;
    header_sizes(&want);
    if (h->cpu_size != want.cpu_size || h->ram_size != want.ram_size ||
        h->scratch_size != want.scratch_size || h->vram_size != want.vram_size ||
        h->spu_size != want.spu_size || h->spumem_size != want.spumem_size ||
        h->cd_size != want.cd_size) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: section sizes mismatch (cpu=%u/%u ram=%u/%u scratch=%u/%u vram=%u/%u "
                     "spu=%u/%u spumem=%u/%u cd=%u/%u)",
                     path, h->cpu_size, want.cpu_size, h->ram_size, want.ram_size,
                     h->scratch_size, want.scratch_size, h->vram_size, want.vram_size,
                     h->spu_size, want.spu_size, h->spumem_size, want.spumem_size, h->cd_size,
                     want.cd_size);
        return -1;
    }
    // Sizes from the file are bounded (and summed in 64 bits) before any section is placed:
    // a crafted header must not reach past the bytes or wrap a 32-bit sum.
    const uint64_t variable =
        (uint64_t)h->game_extra_size + (uint64_t)h->tag_length + (uint64_t)h->arena_size;
    if (h->game_extra_size > SAVESTATE_GAME_EXTRA_MAX || h->tag_length > SAVESTATE_TAG_MAX ||
        h->arena_size > SAVESTATE_ARENA_MAX ||
        variable > (uint64_t)SAVESTATE_GAME_EXTRA_MAX + SAVESTATE_TAG_MAX + SAVESTATE_ARENA_MAX) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: section sizes out of bounds (game-extra=%u tag=%u arena=%u)", path,
                     h->game_extra_size, h->tag_length, h->arena_size);
        return -1;
    }
    if (place_sections(path, bytes, size, l) != 0 ||
        mods_state()->arena_ledger_load(l->arena, h->arena_size) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", path);
        return -1;
    }
    // The SPU state is checked by the SPU's own rules (the SPU logs why it refuses).
    if (sdk_spu_state_check(l->spu, (int)h->spu_size) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: the spu section is damaged; load refused — running "
                     "state untouched", path);
        return -1;
    }
    const char *running = mods_services()->mods_modset_tag();
    if (!running) running = "";
    if (strcmp(l->tag, running) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: MODSET MISMATCH — state saved under [%s], running [%s]; load refused "
                     "— running state untouched. Enable the same mods (and versions) the state "
                     "was saved with.",
                     path, l->tag, running);
        return -1;
    }
    return 0;
}

// Empties RefCore's read queue and drops the runtime's staged reads and pending events: no
// read of the replaced run may land in the loaded RAM.
static void drop_reads_in_flight(void)
{
    static CdStateBlob empty; // every slot free, read mode 0
    for (CdStateBlobSlot &s : empty.slots) s.state = 1;
    RefX_CD_LoadState(&empty);
    cdsched_drop_reads();
}

// The running SPU, kept aside while a file load hands the renderer its three sections: SPU RAM
// and VRAM are 3 MiB, so the RAM copy is allocated at the first load and kept.
static struct {
    uint8_t spu[SDK_SPU_STATE_BYTES];
    uint8_t *spumem;
} s_undo;

static void refused_by(const char *path, const char *section)
{
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "%s: the %s section was refused on restore; load refused — running state "
                 "untouched",
                 path, section);
}

// Restores a checked state: 0, or -1 with the machine as it was. The three loads that may
// refuse run first, each undone when a later one refuses; nothing after them can fail.
static int restore(const char *path, const StateLoad *l, CPUState *cpu, uint32_t *out_frame)
{
    const StateFileHeader *h = &l->h;
    if (!s_undo.spumem) s_undo.spumem = (uint8_t *)malloc(SDK_SPU_RAM_BYTES);
    if (!s_undo.spumem || sdk_spu_state_save(s_undo.spu, (int)sizeof s_undo.spu) != 0 ||
        sdk_spu_ram_save(s_undo.spumem, SDK_SPU_RAM_BYTES) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: the running SPU cannot be kept aside; load refused — running state "
                     "untouched",
                     path);
        return -1;
    }
    // SPU RAM first: the state's voices restart from it.
    if (sdk_spu_ram_load(l->spumem, (int)h->spumem_size) != 0) {
        refused_by(path, "spumem");
        return -1;
    }
    if (sdk_spu_state_load(l->spu, (int)h->spu_size, 0) != 0) {
        sdk_spu_ram_load(s_undo.spumem, SDK_SPU_RAM_BYTES);
        refused_by(path, "spu");
        return -1;
    }
    if (GR_LoadVRAM(l->vram, (int)h->vram_size) != 0) {
        sdk_spu_ram_load(s_undo.spumem, SDK_SPU_RAM_BYTES);
        sdk_spu_state_load(s_undo.spu, (int)sizeof s_undo.spu, 0);
        refused_by(path, "vram");
        return -1;
    }
    memcpy(cpu, l->cpu, SAVESTATE_CPU_BYTES); // the memory callbacks stay
    gte_words_import(cpu->cop2_data, cpu->cop2_ctrl);
    memcpy(psx_ram_base(), l->ram, PSX_RAM_BYTES);
    bios_install_vectors(psx_ram_base());
    memcpy(psx_scratchpad_base(), l->scratch, PSX_SCRATCHPAD_BYTES);
    drop_reads_in_flight();
    uint32_t cd[SAVESTATE_CD_WORDS];
    memcpy(cd, l->cd, sizeof cd);
    savestate_cd_words_set(cd);
    tindrel_vbl.store(h->vbl, std::memory_order_release);
    s_game.kelto_after_state_load(cpu);
    if (h->game_extra_size) s_game.kelto_load_game_extra(l->extra, h->game_extra_size);
    mods_state()->arena_ledger_apply(l->arena, h->arena_size);
    discontinuity_notify();
    if (out_frame) *out_frame = h->frame;
    tindrel_logf(TD_LOG_INFO, TAG, "loaded %s (frame=%u)", path, h->frame);
    return 0;
}

// Checks the state's bytes and restores from them: 0, or -1 with the machine as it was.
static int load_state(const char *path, const uint8_t *bytes, size_t size, CPUState *cpu,
                      uint32_t *out_frame)
{
    StateLoad l;
    if (check_state(path, bytes, size, &l) != 0) return -1;
    if (savestate_check_waits(path, l.cpu, cpu) != 0) return -1;
    return restore(path, &l, cpu, out_frame);
}

// The buffer a file load reads the whole state into, kept for the next load (loads run on the
// game thread, one at a time): max_file_bytes, allocated at the first load. Its huge pages
// spare the read and the restore most of their TLB misses (twice as fast on a loaded machine).
static struct {
    uint8_t *bytes;
} s_read;

int savestate_load_file(const char *path, CPUState *cpu, uint32_t *out_frame)
{
    if (!path || !*path || !cpu) return -1;
    if (savestate_schedule_refuses(path)) return -1;
    // The whole file is read into memory before any check, so a read error refuses the load
    // before anything is touched and a file cut or rewritten meanwhile changes none of the
    // bytes checked and restored: the restore copies from the buffer into the machine once.
    const size_t cap = max_file_bytes();
    if (!s_read.bytes) s_read.bytes = (uint8_t *)plat_large_alloc(cap);
    if (!s_read.bytes) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: out of memory", path);
        return -1;
    }
    // Only a regular file: a FIFO would hold the load (and the game) until a writer came.
    FILE *f = plat_fopen_read_regular(path);
    if (!f && errno == EINVAL) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: not a regular file; load refused — running state untouched", path);
        return -1;
    }
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, TAG, "fopen %s for read failed: %s", path, strerror(errno));
        return -1;
    }
    setvbuf(f, nullptr, _IONBF, 0); // the reads go straight into the buffer
    errno = 0;
    const size_t size = fread(s_read.bytes, 1, cap, f);
    const int e = errno;
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: read failed at byte %zu (errno=%d %s)", path, size,
                     e, strerror(e));
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", path);
        return -1;
    }
    return load_state(path, s_read.bytes, size, cpu, out_frame);
}

int savestate_load_bytes(const char *name, const uint8_t *bytes, size_t size, CPUState *cpu,
                         uint32_t *out_frame)
{
    if (!name || !cpu) return -1;
    if (savestate_schedule_refuses(name)) return -1;
    if (!bytes || size < SAVESTATE_HEADER_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read on header", name);
        return -1;
    }
    return load_state(name, bytes, size, cpu, out_frame);
}

int savestate_load_slot(uint32_t slot, CPUState *cpu, uint32_t *out_frame)
{
    char path[SAVESTATE_PATH_BYTES];
    if (savestate_slot_path(slot, path) != 0) return -1;
    return savestate_load_file(path, cpu, out_frame);
}
