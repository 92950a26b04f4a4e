// core/runtime/savestate.cpp: savestate files: the header and its identity, the sections of
// the savestate table written from where they stand (or from kept buffers) through a temporary
// file, and the load: every check before the table's restore, which reads the big sections of a
// file held still straight into the machine.
#include "core/runtime/savestate.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "core/platform/fs.h"
#include "core/platform/held_file.h"
#include "core/platform/memory.h"
#include "core/platform/safe_write.h"
#include "core/runtime/cd.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx_cd.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

static const char TAG[] = "savestate";
// A short file's line names the 64 KiB piece a read in pieces would have stopped in.
enum : size_t { PIECE_BYTES = 65536, DIR_BYTES = 1024 };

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

void savestate_game_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_game, NO_GAME, kelto_game_extra_size);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, kelto_save_game_extra);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, kelto_load_game_extra);
    OPS_IDLE_NOTE(out, s_game, NO_GAME, kelto_after_state_load);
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

// ---- Save ----

static void put_word(StateFileHeader *h, uint32_t offset, uint32_t v)
{
    memcpy(reinterpret_cast<uint8_t *>(h) + offset, &v, 4);
}
static uint32_t get_word(const StateFileHeader *h, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(h) + offset, 4);
    return v;
}

// The sections a save gathers (those not written from where they stand), in buffers kept from
// one save to the next: a fresh 3 MiB each time would be mapped and zeroed on every save.
static struct {
    uint8_t *bytes[SAVESTATE_SECTIONS_MAX];
    uint32_t capacity[SAVESTATE_SECTIONS_MAX];
} s_save;

static uint8_t *save_buffer(int row, uint32_t n)
{
    if (n > s_save.capacity[row]) {
        uint8_t *grown = (uint8_t *)realloc(s_save.bytes[row], n);
        if (!grown) return nullptr;
        s_save.bytes[row] = grown;
        s_save.capacity[row] = n;
    }
    return s_save.bytes[row];
}

// The section a failed write stopped in, and how far into it.
static void short_write_line(const char *path, const PlatPiece *pieces, const char *const names[],
                             int count, size_t written, int e)
{
    size_t start = 0;
    int i = 0;
    for (; i + 1 < count && start + pieces[i].size <= written; i++) start += pieces[i].size;
    const size_t off = written - start, want = pieces[i].size - off;
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: short write in %s (off=%zu want=%zu got=0 errno=%d %s)",
                 path, names[i], off, want, e, strerror(e));
}

int savestate_save_file(const char *path, CPUState *cpu, uint32_t frame)
{
    if (!path || !*path || !cpu) return -1;
    if (strlen(path) >= SAVESTATE_PATH_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: path too long", path);
        return -1;
    }
    StateFileHeader h;
    memset(&h, 0, sizeof h);
    h.magic = SAVESTATE_MAGIC;
    h.version = SAVESTATE_VERSION;
    savestate_identity(h.identity);
    h.frame = frame;
    h.vbl = tindrel_vbl.load(std::memory_order_acquire);
    mods_state()->guest_arena_check_immutable("file save");
    const SavestateStep step = {SAVESTATE_IN_FILE, path, cpu, 0};
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    // The header, then each section from where it stands or from its gathered copy: the
    // machine does not move during a save.
    PlatPiece pieces[1 + SAVESTATE_SECTIONS_MAX];
    const char *names[1 + SAVESTATE_SECTIONS_MAX];
    int n_pieces = 0;
    pieces[n_pieces] = {&h, sizeof h};
    names[n_pieces++] = "header";
    for (int i = 0; i < count; i++) {
        const SavestateSection &r = rows[i];
        if (!(r.paths & SAVESTATE_IN_FILE)) continue;
        const uint32_t n = r.size(&step);
        put_word(&h, r.header_offset, n);
        if (!n) continue;
        const void *data = nullptr;
        if (r.live) {
            data = r.live(&step, n);
        } else {
            uint8_t *buf = save_buffer(i, n);
            if (buf && r.save(&step, buf, n) == 0) data = buf;
        }
        if (!data) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: host-mirror snapshot failed", path);
            return -1;
        }
        pieces[n_pieces] = {data, n};
        names[n_pieces++] = r.name;
    }
    // The safe writer: a failed or killed save leaves the previous file as it was, and a slot
    // that is a symbolic link keeps the link.
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", path, strerror(errno));
        return -1;
    }
    size_t written = 0;
    if (plat_safe_write_pieces(&sf, pieces, n_pieces, &written) != 0) {
        short_write_line(path, pieces, names, n_pieces, written, errno);
        plat_safe_abort(&sf);
        return -1;
    }
    if (plat_safe_commit(&sf) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: write failed: %s", path, strerror(errno));
        return -1;
    }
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

// A checked state: its header and where each section of the table lies in the file (its
// offset and size) and in memory (null for a section absent from the file, not kept by files,
// or read straight into place).
struct StateLoad {
    StateFileHeader h;
    const uint8_t *at[SAVESTATE_SECTIONS_MAX];
    size_t off[SAVESTATE_SECTIONS_MAX];
    uint32_t n[SAVESTATE_SECTIONS_MAX];
};

// The largest file a load looks at: the header and every section at its size or bound.
static size_t max_file_bytes(void)
{
    const SavestateStep step = {SAVESTATE_IN_FILE, "", nullptr, 0};
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    size_t total = SAVESTATE_HEADER_BYTES;
    for (int i = 0; i < count; i++)
        if (rows[i].paths & SAVESTATE_IN_FILE)
            total += rows[i].max_bytes ? rows[i].max_bytes : rows[i].size(&step);
    return total;
}

// The file's sections in the header's order (the order of its size words), for the size lines.
static int header_order(const SavestateSection *rows, int count, int out[])
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        if (!(rows[i].paths & SAVESTATE_IN_FILE)) continue;
        int at = n++;
        for (; at > 0 && rows[out[at - 1]].header_offset > rows[i].header_offset; at--)
            out[at] = out[at - 1];
        out[at] = i;
    }
    return n;
}

// The section sizes a file gives: each fixed one equal to this build's, each variable one
// within its bound (and their sum in 64 bits: a crafted header must not wrap a 32-bit sum).
// 0, or -1 (logged).
static int check_sizes(const char *path, const StateFileHeader *h, const SavestateStep *step)
{
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    int order[SAVESTATE_SECTIONS_MAX];
    const int n = header_order(rows, count, order);
    bool mismatch = false, out_of_bounds = false;
    uint64_t sum = 0, sum_max = 0;
    for (int k = 0; k < n; k++) {
        const SavestateSection &r = rows[order[k]];
        const uint32_t v = get_word(h, r.header_offset);
        if (r.max_bytes) {
            out_of_bounds |= v > r.max_bytes;
            sum += v;
            sum_max += r.max_bytes;
        } else {
            mismatch |= v != r.size(step);
        }
    }
    if (!mismatch && !out_of_bounds && sum <= sum_max) return 0;
    // The lines: each fixed size as file/expected, each variable one as the file gives it.
    char fixed[512], bounded[256];
    size_t fixed_len = 0, bounded_len = 0;
    for (int k = 0; k < n; k++) {
        const SavestateSection &r = rows[order[k]];
        const uint32_t v = get_word(h, r.header_offset);
        const int w = r.max_bytes
                          ? snprintf(bounded + bounded_len, sizeof bounded - bounded_len, "%s%s=%u",
                                     bounded_len ? " " : "", r.size_name, v)
                          : snprintf(fixed + fixed_len, sizeof fixed - fixed_len, "%s%s=%u/%u",
                                     fixed_len ? " " : "", r.size_name, v, r.size(step));
        size_t &len = r.max_bytes ? bounded_len : fixed_len;
        const size_t cap = r.max_bytes ? sizeof bounded : sizeof fixed;
        if (w > 0) len += std::min((size_t)w, cap - 1 - len);
    }
    if (mismatch)
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: section sizes mismatch (%s)", path, fixed);
    else
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: section sizes out of bounds (%s)", path, bounded);
    return -1;
}

// The line of a section of len bytes of which only have could be read (errno e), naming the
// 64 KiB piece a read in pieces would have stopped in.
static void short_read_line(const char *path, const char *name, size_t len, size_t have, int e)
{
    const size_t piece = have / PIECE_BYTES * PIECE_BYTES;
    const size_t want = len - piece < PIECE_BYTES ? len - piece : PIECE_BYTES;
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read in %s (off=%zu want=%zu got=%zu errno=%d %s)",
                 path, name, piece, want, have - piece, e, strerror(e));
}

// Every check of the header (magic, version, identity, sizes) on l->h: 0, or -1 (logged).
static int check_header(const SavestateStep *step, StateLoad *l)
{
    const char *path = step->what;
    const StateFileHeader *h = &l->h;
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
    // Both counters move at every VBL tick, the frame counter from 0 at the first picture: a
    // frame past the VBL counter is no state this program wrote.
    if (h->frame > h->vbl) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: frame %u lies past the VBL counter %u; load refused — running state "
                     "untouched",
                     path, h->frame, h->vbl);
        return -1;
    }
    // Sizes from the file are bounded before any section is placed.
    return check_sizes(path, h, step);
}

// The section table: each section's offset after the header in the table's order, checked
// against the file's size: 0, or -1 with the line a read in pieces would give where the bytes
// end and the refusal, or with the bytes left after the last section (a size word that
// disagrees with the file, or bytes appended to it).
static int place_sections(const char *path, size_t size, StateLoad *l)
{
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    size_t off = SAVESTATE_HEADER_BYTES;
    for (int i = 0; i < count; i++) {
        l->at[i] = nullptr;
        l->off[i] = off;
        l->n[i] = 0;
        if (!(rows[i].paths & SAVESTATE_IN_FILE)) continue;
        const uint32_t len = get_word(&l->h, rows[i].header_offset);
        l->n[i] = len;
        const size_t have = size > off ? size - off : 0;
        if (have < len) {
            short_read_line(path, rows[i].name, len, have, 0);
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", path);
            return -1;
        }
        off += len;
    }
    if (off == size) return 0;
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "%s: the header's sections end at byte %zu but the file holds %zu; load refused "
                 "— running state untouched",
                 path, off, size);
    return -1;
}

// The rows' own checks on the sections held in memory (a section read into place has none).
static int check_sections(const SavestateStep *step, const StateLoad *l)
{
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    for (int i = 0; i < count; i++)
        if ((rows[i].paths & SAVESTATE_IN_FILE) && rows[i].check &&
            rows[i].check(step, l->at[i], l->n[i]) != 0)
            return -1;
    return 0;
}

// Restores a checked state (with a reader, its big sections straight from the file): 0, or
// -1 (logged) with the machine as it was.
static int restore_state(const SavestateStep *step, const StateLoad *l, SavestateReader *reader,
                         uint32_t *out_frame)
{
    const char *path = step->what;
    const char *refused = nullptr;
    int keeping = 0;
    if (savestate_sections_restore(step, l->at, l->n, nullptr, reader, &refused, &keeping) != 0) {
        if (reader && reader->failed)
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", path);
        else if (keeping)
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: the running %s cannot be kept aside; load refused — running state "
                         "untouched",
                         path, refused);
        else
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: the %s section was refused on restore; load refused — running "
                         "state untouched",
                         path, refused);
        return -1;
    }
    tindrel_vbl.store(l->h.vbl, std::memory_order_release);
    discontinuity_notify();
    if (out_frame) *out_frame = l->h.frame;
    tindrel_logf(TD_LOG_INFO, TAG, "loaded %s (frame=%u)", path, l->h.frame);
    return 0;
}

// Checks a whole state held in memory and restores from it: 0, or -1 with the machine as it
// was.
static int load_state(const char *path, const uint8_t *bytes, size_t size, CPUState *cpu,
                      uint32_t *out_frame)
{
    const SavestateStep step = {SAVESTATE_IN_FILE, path, cpu, 0};
    StateLoad l;
    if (size < sizeof l.h) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read on header", path);
        return -1;
    }
    memcpy(&l.h, bytes, sizeof l.h);
    if (check_header(&step, &l) != 0 || place_sections(path, size, &l) != 0) return -1;
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    for (int i = 0; i < count; i++)
        if ((rows[i].paths & SAVESTATE_IN_FILE) && l.n[i]) l.at[i] = bytes + l.off[i];
    if (check_sections(&step, &l) != 0) return -1;
    return restore_state(&step, &l, nullptr, out_frame);
}

// The buffer a file load reads into, kept for the next load (loads run on the game thread, one
// at a time): max_file_bytes, allocated at the first load. A held file's small sections go
// there at their offsets; a file that cannot be held is read into it whole. Its huge pages
// spare the read and the restore most of their TLB misses (twice as fast on a loaded machine).
static struct {
    uint8_t *bytes;
    size_t capacity;
} s_read;

// What a file load reads with: plat_held_read unless a test put in its own.
static SavestateSourceRead s_source = plat_held_read;

void savestate_source_set(SavestateSourceRead read) { s_source = read ? read : plat_held_read; }

// A held file's reader of the sections restored in place.
struct HeldRead {
    SavestateReader reader; // first: the restore hands it back
    const char *path;
    int fd;
    const StateLoad *l;
};

static int held_read(SavestateReader *r, int row, void *place, uint32_t n)
{
    const HeldRead *h = (const HeldRead *)r;
    size_t got = 0;
    if (s_source(h->fd, h->l->off[row], place, n, &got) == 0) return 0;
    int count = 0;
    short_read_line(h->path, savestate_sections(&count)[row].name, n, got, errno);
    return -1;
}

// A file held still: the header and section table first, then every section that has a check
// or cannot be restored in place into the buffer and checked, and only then RAM, VRAM and SPU
// RAM read straight into the machine. No check waits on those three (they have none), and the
// file cannot be cut or changed meanwhile; a read that still fails (a disk error) puts back
// what went in: the running state stays as it was on every refusal.
static int load_held(const char *path, int fd, size_t size, CPUState *cpu, uint32_t *out_frame)
{
    const SavestateStep step = {SAVESTATE_IN_FILE, path, cpu, 0, 1};
    StateLoad l;
    // The header with the page it starts (the CPU section follows it) in one read.
    size_t got = 0;
    const size_t first = std::min(size, (size_t)4096);
    if (s_source(fd, 0, s_read.bytes, first, &got) != 0 || got < sizeof l.h) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read on header", path);
        return -1;
    }
    memcpy(&l.h, s_read.bytes, sizeof l.h);
    if (check_header(&step, &l) != 0 || place_sections(path, size, &l) != 0) return -1;
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    // The sections kept in memory, contiguous ones in one read.
    for (int i = 0; i < count;) {
        const SavestateSection &r = rows[i];
        if (!(r.paths & SAVESTATE_IN_FILE) || !l.n[i] || savestate_row_in_place(&r)) {
            i++;
            continue;
        }
        int end = i;
        size_t len = 0;
        for (; end < count && (rows[end].paths & SAVESTATE_IN_FILE) &&
               !(savestate_row_in_place(&rows[end]) && l.n[end]);
             end++)
            len += l.n[end];
        uint8_t *to = s_read.bytes + l.off[i];
        if (l.off[i] + len > first && s_source(fd, l.off[i], to, len, &got) != 0) {
            int at = i;
            for (; at + 1 < end && l.off[at + 1] - l.off[i] <= got; at++) {}
            short_read_line(path, rows[at].name, l.n[at], got - (l.off[at] - l.off[i]), errno);
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", path);
            return -1;
        }
        for (int k = i; k < end; k++)
            if (l.n[k]) l.at[k] = s_read.bytes + l.off[k];
        i = end;
    }
    if (check_sections(&step, &l) != 0) return -1;
    HeldRead reader = {{held_read, 0}, path, fd, &l};
    return restore_state(&step, &l, &reader.reader, out_frame);
}

int savestate_load_file(const char *path, CPUState *cpu, uint32_t *out_frame)
{
    if (!path || !*path || !cpu) return -1;
    if (savestate_schedule_refuses(path)) return -1;
    const size_t cap = max_file_bytes();
    if (s_read.capacity < cap) {
        s_read.bytes = (uint8_t *)plat_large_alloc(cap); // the smaller one stays (never freed)
        s_read.capacity = s_read.bytes ? cap : 0;
    }
    if (!s_read.bytes) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: out of memory", path);
        return -1;
    }
    // Only a regular file: a FIFO would hold the load (and the game) until a writer came.
    uint64_t size = 0;
    const int fd = plat_held_open(path, &size);
    if (fd < 0 && errno == EINVAL) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: not a regular file; load refused — running state untouched", path);
        return -1;
    }
    if (fd < 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "fopen %s for read failed: %s", path, strerror(errno));
        return -1;
    }
    int rc;
    const int held = plat_held_hold(fd) == 0;
    const int hold_errno = errno;
    if (held && plat_held_in_memory(fd, size)) {
        rc = load_held(path, fd, (size_t)size, cpu, out_frame);
    } else {
        // Open for writing elsewhere, on a file system without leases, or not all in memory
        // (a disk error could stop a read into place half-way): the whole file is read first,
        // so a read error or a cut refuses the load before anything is touched, and the
        // restore copies from the buffer.
        if (!held)
            tindrel_logf(TD_LOG_DEBUG, TAG, "%s: cannot be held still (%s); read whole first",
                         path, strerror(hold_errno));
        else
            tindrel_logf(TD_LOG_DEBUG, TAG, "%s: not all in memory; read whole first", path);
        size_t got = 0;
        char past = 0;
        if (s_source(fd, 0, s_read.bytes, cap, &got) != 0 && errno != 0) {
            const int e = errno;
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: read failed at byte %zu (errno=%d %s)", path,
                         got, e, strerror(e));
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: load refused — running state untouched", path);
            rc = -1;
        } else if (got == cap && s_source(fd, cap, &past, 1, nullptr) == 0) {
            // Longer than the largest state: its sections cannot end where the file does.
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: the file holds more than the %zu bytes of the largest state; load "
                         "refused — running state untouched",
                         path, cap);
            rc = -1;
        } else {
            rc = load_state(path, s_read.bytes, got, cpu, out_frame);
        }
    }
    plat_held_close(fd);
    return rc;
}

int savestate_load_bytes(const char *name, const uint8_t *bytes, size_t size, CPUState *cpu,
                         uint32_t *out_frame)
{
    if (!name || !cpu) return -1;
    if (savestate_schedule_refuses(name)) return -1;
    return load_state(name, bytes ? bytes : (const uint8_t *)"", bytes ? size : 0, cpu,
                      out_frame);
}

int savestate_load_slot(uint32_t slot, CPUState *cpu, uint32_t *out_frame)
{
    char path[SAVESTATE_PATH_BYTES];
    if (savestate_slot_path(slot, path) != 0) return -1;
    // An empty slot is news for the player (the caller shows it), not a fault.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        tindrel_logf(TD_LOG_INFO, TAG, "slot %u is empty (%s): nothing loaded", slot, path);
        return -1;
    }
    return savestate_load_file(path, cpu, out_frame);
}
