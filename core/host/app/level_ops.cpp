// core/host/app/level_ops.cpp: see level_ops.h.
#include "core/host/app/level_ops.h"
#include "core/disc/recomp_module.h"
#include "core/host/app/game_host.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_override.h"
#include "core/mods/wadmod.h"
#include "core/ui/levelwarp.h"
#include <cstdio>
#include <cstring>
#include <vector>

// Gives mods a way to change levels by reading and writing the running game's memory through
// CPUState. Other code reaches it through two function tables registered at the end, for entering
// the free level slot, warping, titles, collectible totals and portal skies. Some changes are
// plain writes; others also need hooks that run around the game's own functions, installed on
// first need. s_ops holds what the later calls depend on: the stock values, the slot's donor,
// borrowed letters and loaded skies. Stock totals must be captured before totals can be set.
static const char TAG[] = "mods";
static const char OWNER[] = "level-registry";

enum : uint32_t {
    LEVEL_ENTRY_FN = kelto_level_entry_address,
    SLOT_FN_A = kelto_slot_identity_a_address,
    SLOT_FN_B = kelto_slot_identity_b_address,
    PORTAL_TEXT_FN = kelto_portal_text_address,
    GAME_STATE = kelto_game_state_address,
    WARP_BLOCK = kelto_demo_timer_address,
    LEVEL_TO_ENTER = kelto_next_level_address,
    WARP_CLEAR_A = kelto_warp_a_address,
    WARP_CLEAR_B = kelto_homeworld_flag_address,
    WARP_SET = kelto_camera_state_address,
    CURRENT_LEVEL = kelto_level_address,
    SKY_GATE = kelto_sky_gate_address,
    CLASS_MODELS = kelto_class_table_address,
    WAD_TABLE = kelto_wad_table_address,
    LEVEL_WORDS = kelto_level_words_address,
    LEVEL_NAMES = kelto_level_names_address,
    EXTRA_NAME = kelto_extra_name_address,
    DRAGONS = kelto_dragons_address,
    GEMS = kelto_gems_address,
    EGGS = kelto_eggs_address,
    PORTAL_COUNT = kelto_portal_count_address,
    PORTALS = kelto_portal_table_address,
    CURRENT_SKY = kelto_sky_address,
    OBJECTS = kelto_object_pool_address,
};
enum {
    SLOT_ID = KELTO_SLOT_LEVEL,
    SLOT_INDEX = KELTO_SLOT_INDEX,
    INDEXES = KELTO_LEVELS,
    EGG_ROWS = KELTO_EGG_ROWS,
    CLASSES = 512,
    TITLE_CACHE = 8,
    TITLE_CHARS = 39,
    CLAIMS = 12,
    SKY_CACHE = 8,
    GLYPH_CLASS = 76,
    OBJECT_BYTES = 88,
};
// Tried from the left, so Q is borrowed first and E last. The entries must stay within A to Z,
// because they index in_use.
static const char LETTER_ORDER[] = "QZXJVKWYGPBFUMDHCLNRTOAISE";

struct TitleText {
    char text[TITLE_CHARS + 1];
    uint32_t addr;
};
// One character that borrows a letter's model row. The class is 361 plus the letter's code, so Q
// (81) is class 442. Ten digits and the period make 11 claims at most, which fits CLAIMS.
struct LetterClaim {
    char ch;
    uint32_t letter_class;
};
// One row for each stem tried, including failures, so a file that cannot be loaded is not read
// again.
struct ParkedSky {
    char stem[64];
    uint32_t addr; // 0: parking failed
    uint32_t sectors;
    uint32_t first_word;
};
// The three words that ride overwrites in a portal's sky record, at offsets 0, 4 and 16, with the
// record and level they came from.
struct SkySwap {
    uint32_t words[3];
    uint32_t record;
    uint32_t level;
    int swapped;
};

struct LevelOps {
    // Level id whose data the free slot carries; 0 while the slot is not in use.
    int32_t slot_donor;
    uint8_t stock_dragons[INDEXES];
    uint16_t stock_gems[INDEXES];
    uint8_t stock_eggs[EGG_ROWS];
    int snapshot_taken;
    // One element more than INDEXES, because index INDEXES itself is accepted in portal_text_hook.
    uint32_t own_name[INDEXES + 1];
    uint8_t name_saved[INDEXES + 1], retitled[INDEXES + 1];
    TitleText titles[TITLE_CACHE];
    int title_count;
    LetterClaim claims[CLAIMS];
    int claim_count;
    uint32_t claims_level;
    ParkedSky skies[SKY_CACHE];
    int sky_count;
    SkySwap swap;
    int slot_hook_a, slot_hook_b, portal_hook_installed;
};
static LevelOps s_ops;

static uint32_t rd(CPUState *c, uint32_t a) { return c->read32(c, a); }
static void wr(CPUState *c, uint32_t a, uint32_t v) { c->write32(c, a, v); }
// Looks at the size word of the first 16-byte row; zero means the game has not filled the table
// yet.
static int wad_table_loaded(CPUState *c) { return rd(c, WAD_TABLE + 12) != 0; }
static uint32_t name_slot(int32_t index) { return LEVEL_NAMES + 4u * (uint32_t)index; }

int32_t kelto_current_level(CPUState *cpu)
{
    return rd(cpu, GAME_STATE) ? 0 : (int32_t)rd(cpu, CURRENT_LEVEL);
}

int32_t kelto_list_loaded_classes(CPUState *cpu, uint16_t *out, int32_t capacity)
{
    // Outside state 0 the answer is -1, which keeps it apart from 0, an empty list. A result equal
    // to capacity may be cut short.
    if (rd(cpu, GAME_STATE)) return -1;
    int32_t n = 0;
    for (uint32_t id = 0; id < CLASSES && n < capacity; id++)
        if (rd(cpu, CLASS_MODELS + 4 * id)) out[n++] = (uint16_t)id;
    return n;
}

// Has to run before the first change of totals, or modded numbers would be kept as the stock ones.
void kelto_capture_stock_level_totals(CPUState *cpu)
{
    for (uint32_t i = 0; i < INDEXES; i++) {
        s_ops.stock_dragons[i] = (uint8_t)cpu->read8(cpu, DRAGONS + i);
        s_ops.stock_gems[i] = (uint16_t)cpu->read16(cpu, GEMS + 2 * i);
    }
    for (uint32_t i = 0; i < EGG_ROWS; i++) s_ops.stock_eggs[i] = (uint8_t)cpu->read8(cpu, EGGS + i);
    s_ops.snapshot_taken = 1;
}

// The free slot stands for its donor inside the two game functions that look its id up.
static void slot_identity_hook(CPUState *cpu)
{
    if (s_ops.slot_donor && rd(cpu, CURRENT_LEVEL) == SLOT_ID) {
        wr(cpu, CURRENT_LEVEL, (uint32_t)s_ops.slot_donor);
        // The game function sees the donor's id, and SLOT_ID is put back as soon as it returns,
        // whatever the function left there.
        mod_override_base(cpu);
        wr(cpu, CURRENT_LEVEL, SLOT_ID);
        return;
    }
    mod_override_base(cpu);
}

static void copy_into_slot(CPUState *cpu, int32_t donor)
{
    // Copies one row of four words, then the level's single word from the second table, so the
    // slot loads the donor's data.
    const uint32_t from = WAD_TABLE + 16u * (uint32_t)kelto_level_index(donor), to = WAD_TABLE + 16u * SLOT_INDEX;
    for (uint32_t w = 0; w < 16; w += 4) wr(cpu, to + w, rd(cpu, from + w));
    wr(cpu, LEVEL_WORDS + 4u * SLOT_INDEX, rd(cpu, LEVEL_WORDS + 4u * (uint32_t)kelto_level_index(donor)));
}

int32_t kelto_enter_free_slot(CPUState *cpu, int32_t donor)
{
    // The slot has one user at a time: while a donor is set, another request gets 0.
    if (!kelto_level_is_retail(donor) || s_ops.slot_donor || !wad_table_loaded(cpu)) return 0;
    copy_into_slot(cpu, donor);
    // The flags remember each hook separately, so a retry after the second one failed does not
    // chain the first twice.
    if (!s_ops.slot_hook_a) {
        if (mod_override_chain_add(SLOT_FN_A, slot_identity_hook, OWNER) != 0) return 0;
        s_ops.slot_hook_a = 1;
    }
    if (!s_ops.slot_hook_b) {
        if (mod_override_chain_add(SLOT_FN_B, slot_identity_hook, OWNER) != 0) return 0;
        s_ops.slot_hook_b = 1;
    }
    // Set last, because slot_identity_hook does nothing while the donor is 0.
    s_ops.slot_donor = donor;
    return SLOT_ID;
}

int32_t kelto_repoint_free_slot(CPUState *cpu, int32_t donor)
{
    // Works on a slot already in use; the hooks are in place and read the new donor on their next
    // run.
    if (!s_ops.slot_donor || !kelto_level_is_retail(donor)) return -1;
    copy_into_slot(cpu, donor);
    s_ops.slot_donor = donor;
    return 0;
}

int32_t kelto_set_level_data_size(CPUState *cpu, int32_t level, uint32_t size)
{
    if (kelto_level_index(level) < 0 || !wad_table_loaded(cpu)) return -1;
    if (size == 0) {
        // Size 0 asks for the stock size. The null buffer makes this a query for the length, and
        // the free slot asks under its donor's id.
        const int32_t stock = wadmod_read_level_data(level == SLOT_ID && s_ops.slot_donor ? s_ops.slot_donor : level,
                                                     nullptr, 0);
        if (stock < 0) return -1;
        size = (uint32_t)stock;
    }
    wr(cpu, WAD_TABLE + 16u * (uint32_t)kelto_level_index(level) + 12, size);
    return 0;
}

int32_t kelto_level_by_name(const char *text)
{
    if (!text || !text[0]) return -1;
    return levelwarp_parse_level(text);
}

int32_t kelto_warp_to_level(CPUState *cpu, int32_t level)
{
    const uint32_t state = rd(cpu, GAME_STATE);
    if (state == 13) {
        kelto_skip_to_level(level);
        return 0;
    }
    // A warp starts from state 0 with WARP_BLOCK clear; elsewhere it is refused with -1 and
    // nothing is written.
    if (state != 0 || rd(cpu, WARP_BLOCK) != 0) return -1;
    wr(cpu, LEVEL_TO_ENTER, (uint32_t)level);
    wr(cpu, WARP_CLEAR_A, 0);
    wr(cpu, WARP_CLEAR_B, 0);
    wr(cpu, WARP_SET, 1);
    // State 1 together with LEVEL_TO_ENTER is also what kelto_set_portal_sky recognises as a
    // transition.
    wr(cpu, GAME_STATE, 1);
    return 0;
}

int32_t kelto_read_level_data(int32_t level, void *buffer, uint32_t capacity)
{
    return wadmod_read_level_data(level, buffer, capacity);
}

// Up to max characters of the guest text at addr.
static int read_text(CPUState *cpu, uint32_t addr, char *out, int max)
{
    // out needs room for max + 1 bytes, as the terminator follows the text; address 0 gives an
    // empty string.
    int n = 0;
    if (addr)
        for (; n < max; n++) {
            const char c = (char)cpu->read8(cpu, addr + (uint32_t)n);
            if (!c) break;
            out[n] = c;
        }
    out[n] = 0;
    return n;
}

// Characters a title may keep. Lower case is absent because kelto_set_level_title raises it first.
static int in_alphabet(char c)
{
    return c == ' ' || c == '!' || c == '\'' || c == ',' || c == '.' || c == '?' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z');
}

static void mark_letters(CPUState *cpu, uint32_t name_addr, uint8_t in_use[26])
{
    char name[41];
    read_text(cpu, name_addr, name, 40);
    for (const char *p = name; *p; p++)
        if (*p >= 'A' && *p <= 'Z') in_use[*p - 'A'] = 1;
}

static const LetterClaim *claim_of(char ch)
{
    for (int i = 0; i < s_ops.claim_count; i++)
        if (s_ops.claims[i].ch == ch) return &s_ops.claims[i];
    return nullptr;
}

// Portal name text draws letters only: digits and the period borrow the model of a letter that
// no portal name of this level uses.
static void portal_text_hook(CPUState *cpu)
{
    // Saved before the base call, which may overwrite the argument registers.
    const uint32_t a0 = cpu->gpr[4], a1 = cpu->gpr[5];
    mod_override_base(cpu);
    if (!a0 || !a1 || !rd(cpu, a0)) return;
    const uint32_t index = rd(cpu, rd(cpu, a0));
    if (index > INDEXES || !s_ops.retitled[index]) return;
    const uint32_t name_addr = rd(cpu, name_slot((int32_t)index));
    if (!name_addr) return;
    char name[TITLE_CHARS + 1];
    const int len = read_text(cpu, name_addr, name, TITLE_CHARS);
    const uint32_t level = rd(cpu, CURRENT_LEVEL);
    // Claims hold for one level, since the set of free letters depends on that level's portals.
    if (level != s_ops.claims_level) s_ops.claim_count = 0;
    s_ops.claims_level = level;

    uint8_t in_use[26] = {};
    const uint32_t portals = rd(cpu, PORTAL_COUNT);
    // A count above 6 is not taken as a portal list, so no names are read from it.
    if (portals <= 6)
        for (uint32_t p = 0; p < portals; p++) {
            const uint32_t rec = rd(cpu, PORTALS + 4 * p);
            if (!rec) continue;
            const int32_t dest = (int32_t)rd(cpu, rec + 0x1C);
            if (dest == SLOT_ID) mark_letters(cpu, rd(cpu, name_slot(SLOT_INDEX)), in_use);
            else if (kelto_level_is_retail(dest)) mark_letters(cpu, rd(cpu, name_slot(kelto_level_index(dest))), in_use);
        }
    mark_letters(cpu, rd(cpu, EXTRA_NAME), in_use);
    // Letters already lent count as used, so a second digit cannot take the same one. This
    // reverses target = 361 + letter.
    for (int i = 0; i < s_ops.claim_count; i++) in_use[s_ops.claims[i].letter_class - 361 - 'A'] = 1;

    int changed = 0;
    const uint32_t objects = rd(cpu, OBJECTS);
    for (uint32_t i = 0; objects && i < CLASSES; i++) {
        const uint32_t rec = objects + OBJECT_BYTES * i;
        const uint32_t flags = cpu->read8(cpu, rec + 0x48);
        // 0xFF ends the object list early; entries with the top bit set are passed over.
        if (flags == 0xFF) break;
        if ((flags & 0x80) || cpu->read16(cpu, rec + 0x36) != GLYPH_CLASS) continue;
        const uint32_t extra = rd(cpu, rec);
        // Keeps to the glyphs that belong to the text just drawn, recognised by the pointer to a0
        // in their extra data.
        if (!extra || rd(cpu, extra) != a0) continue;
        const int pos = (int16_t)cpu->read16(cpu, extra + 6);
        if (pos < 0 || pos >= len) continue;
        const char ch = name[pos];
        if (!(ch >= '0' && ch <= '9') && ch != '.') continue;
        uint32_t target = 0;
        // A character that already has a letter reuses it, so both zeros in a title share one
        // claim.
        if (const LetterClaim *c = claim_of(ch)) {
            target = c->letter_class;
        } else {
            // Digits have classes 260 to 269, so 7 is class 267, and the period has 327. If that
            // model is not loaded the glyph is left alone.
            const uint32_t own = ch == '.' ? 327u : 260u + (uint32_t)(ch - '0');
            const uint32_t model = rd(cpu, CLASS_MODELS + 4 * own);
            if (!model) continue;
            const char *l = LETTER_ORDER;
            while (*l && in_use[*l - 'A']) l++;
            if (!*l) continue;
            in_use[*l - 'A'] = 1;
            target = 361u + (uint32_t)*l;
            // The digit's model takes over the unused letter's row. With Q free, a 2 copies the
            // pointer of class 262 into row 442, and its glyph is then switched to class 442.
            wr(cpu, CLASS_MODELS + 4 * target, model);
            if (s_ops.claim_count < CLAIMS) s_ops.claims[s_ops.claim_count++] = LetterClaim{ch, target};
        }
        cpu->write16(cpu, rec + 0x36, target);
        wr(cpu, rec + 0x14, rd(cpu, rec + 0x14) - 0x100);
        changed++;
    }
    if (changed)
        tindrel_logf(TD_LOG_INFO, TAG, "portal text: %d glyph%s rebranded for level index %u (%d letter row%s claimed)",
                     changed, changed == 1 ? "" : "s", index, s_ops.claim_count, s_ops.claim_count == 1 ? "" : "s");
}

int32_t kelto_set_level_title(CPUState *cpu, int32_t level, const char *title)
{
    const int32_t index = kelto_level_index(level);
    if (index < 0) return -1;
    const uint32_t slot = name_slot(index);
    // Saved on the first change only; a second title would otherwise store the first one as the
    // original that a null title restores.
    if (!s_ops.name_saved[index]) {
        s_ops.own_name[index] = rd(cpu, slot);
        s_ops.name_saved[index] = 1;
    }
    if (!title) {
        wr(cpu, slot, s_ops.own_name[index]);
        s_ops.retitled[index] = 0;
        return 0;
    }
    char text[TITLE_CHARS + 1];
    int n = 0;
    for (const char *p = title; *p && n < TITLE_CHARS; p++) {
        const char c = *p >= 'a' && *p <= 'z' ? (char)(*p - 32) : *p;
        // Unsupported characters are dropped and do not count towards the limit: "Level 2#"
        // becomes "LEVEL 2".
        if (in_alphabet(c)) text[n++] = c;
    }
    text[n] = 0;
    // With nothing left after filtering, the name pointer is not touched.
    if (!n) return -1;
    uint32_t addr = 0;
    // The same text reuses its guest address, so setting a title repeatedly does not allocate
    // again. Beyond TITLE_CACHE texts the title still works but is not remembered.
    for (int i = 0; i < s_ops.title_count && !addr; i++)
        if (!strcmp(s_ops.titles[i].text, text)) addr = s_ops.titles[i].addr;
    if (!addr) {
        void *host = nullptr;
        addr = guest_arena_alloc((uint32_t)n + 1, 4, ARENA_FLAG_IMMUTABLE, &host, "level-names");
        if (!addr || !host) return -1;
        memcpy(host, text, (size_t)n + 1);
        if (s_ops.title_count < TITLE_CACHE) {
            memcpy(s_ops.titles[s_ops.title_count].text, text, (size_t)n + 1);
            s_ops.titles[s_ops.title_count++].addr = addr;
        }
    }
    wr(cpu, slot, addr);
    s_ops.retitled[index] = 1;
    // If the hook cannot be added the title stays set, and the next call tries again.
    if (!s_ops.portal_hook_installed && mod_override_chain_add(PORTAL_TEXT_FN, portal_text_hook, OWNER) == 0)
        s_ops.portal_hook_installed = 1;
    tindrel_logf(TD_LOG_INFO, TAG, "level title: index %d -> \"%s\" (@0x%08X)", index, text, addr);
    return 0;
}

int32_t kelto_set_level_totals(CPUState *cpu, int32_t level, int32_t dragons, int32_t gems, int32_t eggs)
{
    const int32_t index = kelto_level_index(level);
    if (index < 0) return -1;
    if (!s_ops.snapshot_taken) return -1;
    const uint32_t i = (uint32_t)index;
    // A negative number selects the stock value; others are cut to the field's width, so 300
    // dragons become 300 & 0xFF = 44.
    const uint32_t d = dragons < 0 ? s_ops.stock_dragons[i] : (uint32_t)dragons & 0xFF;
    const uint32_t g = gems < 0 ? s_ops.stock_gems[i] : (uint32_t)gems & 0xFFFF;
    // Counts the bytes that really changed: new dragons and gems give 3, and a repeat of the same
    // call gives 0.
    int32_t bytes = 0;
    if (cpu->read8(cpu, DRAGONS + i) != d) {
        cpu->write8(cpu, DRAGONS + i, d);
        bytes += 1;
    }
    if (cpu->read16(cpu, GEMS + 2 * i) != g) {
        cpu->write16(cpu, GEMS + 2 * i, g);
        bytes += 2;
    }
    // Levels from EGG_ROWS on have no egg byte, so eggs is ignored for them.
    if (i < EGG_ROWS) {
        const uint32_t e = eggs < 0 ? s_ops.stock_eggs[i] : (uint32_t)eggs & 0xFF;
        if (cpu->read8(cpu, EGGS + i) != e) {
            cpu->write8(cpu, EGGS + i, e);
            bytes += 1;
        }
    }
    return bytes;
}

int kelto_sky_block_find(const uint8_t *wad, size_t size, uint32_t *offset, uint32_t *block_size)
{
    if (!wad || size <= 16) return 0;
    // The word at offset 8 locates the first block. Each block starts with its length, which
    // includes that word, so a block at 0x800 of length 0x100 leads to 0x900. The sixth one is the
    // sky. 64-bit sums keep a huge length from wrapping past the bounds checks.
    uint64_t at = le32(wad + 8);
    for (int block = 0; block < 5; block++) {
        if (at + 4 > size) return 0;
        const uint32_t n = le32(wad + at);
        if (!n) return 0;
        at += n;
        if (at >= size) return 0;
    }
    if (at + 4 > size) return 0;
    const uint32_t n = le32(wad + at);
    // The content holds the first word, the sector count and that many offsets into itself.
    if (n < 12 || at + n > size) return 0;
    const uint8_t *content = wad + at + 4;
    const uint64_t content_bytes = n - 4, sectors = le32(content + 4);
    // The 12 bytes are the length, first word and sector count; 3 sectors therefore need a block
    // of at least 24 bytes.
    if (12 + 4 * sectors > n) return 0;
    for (uint64_t s = 0; s < sectors; s++)
        if (le32(content + 8 + 4 * s) >= content_bytes) return 0;
    *offset = (uint32_t)at;
    *block_size = n;
    return 1;
}

static const ParkedSky *park(const char *mod_dir, const char *stem)
{
    for (int i = 0; i < s_ops.sky_count; i++)
        if (!strcmp(s_ops.skies[i].stem, stem)) return s_ops.skies[i].addr ? &s_ops.skies[i] : nullptr;
    if (s_ops.sky_count >= SKY_CACHE) return nullptr;
    // The row is taken before loading, so every early return below leaves it with addr 0, the mark
    // of a failure.
    ParkedSky *row = &s_ops.skies[s_ops.sky_count++];
    *row = ParkedSky{};
    snprintf(row->stem, sizeof row->stem, "%s", stem);
    char path[1200];
    if (custom_level_file_path(mod_dir, stem, 0, path, sizeof path) != 0) return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    std::vector<uint8_t> wad;
    uint8_t chunk[65536];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, f)) > 0 && wad.size() < 0x4000000u;)
        wad.insert(wad.end(), chunk, chunk + got);
    fclose(f);
    uint32_t at = 0, n = 0;
    if (!kelto_sky_block_find(wad.data(), wad.size(), &at, &n)) return nullptr;
    const uint32_t content_bytes = n - 4;
    void *host = nullptr;
    const uint32_t addr = guest_arena_alloc(content_bytes, 16, ARENA_FLAG_IMMUTABLE, &host, "portal-sky");
    if (!addr || !host) return nullptr;
    uint8_t *content = (uint8_t *)host;
    memcpy(content, wad.data() + at + 4, content_bytes);
    row->first_word = le32(content);
    row->sectors = le32(content + 4);
    for (uint32_t s = 0; s < row->sectors; s++) {
        // Offsets within the block become guest addresses, as the game follows them directly:
        // offset 0x40 in a block parked at 0x80700000 becomes 0x80700040. Written byte by byte to
        // keep little-endian order.
        const uint32_t v = le32(content + 8 + 4 * s) + addr;
        for (int b = 0; b < 4; b++) content[8 + 4 * s + (uint32_t)b] = (uint8_t)(v >> (8 * b));
    }
    // Set once the content is complete, since a non-zero address makes the row usable.
    row->addr = addr;
    tindrel_logf(TD_LOG_INFO, TAG, "portal sky parked: %s (%u sectors, %u B @0x%08X)", stem, row->sectors, content_bytes,
                 addr);
    return row;
}

// Loads the sky if needed and reports where it sits; each output pointer may be null.
int kelto_portal_sky_park(const char *mod_dir, const char *stem, uint32_t *sectors, uint32_t *addr, uint32_t *first_word)
{
    if (!mod_dir || !stem) return 0;
    const ParkedSky *p = park(mod_dir, stem);
    if (!p) return 0;
    if (sectors) *sectors = p->sectors;
    if (addr) *addr = p->addr;
    if (first_word) *first_word = p->first_word;
    return 1;
}

static void ride(CPUState *cpu, uint32_t sky, const ParkedSky *p)
{
    wr(cpu, sky, p->sectors);
    // The sector pointers begin 8 bytes into the content. Callers compare this word to tell
    // whether the sky is already in place.
    wr(cpu, sky + 4, p->addr + 8);
    wr(cpu, sky + 16, p->first_word);
}

int32_t kelto_set_portal_sky(CPUState *cpu, int32_t donor, const char *mod_dir, const char *stem, int32_t active)
{
    const uint32_t level = rd(cpu, CURRENT_LEVEL);
    // Saved words from another level are dropped and not written back, because their record
    // belongs to that level's memory.
    if (s_ops.swap.swapped && s_ops.swap.level != level) s_ops.swap.swapped = 0;
    // While the game is entering the donor level, the current sky is replaced as well, so the
    // transition matches the portal.
    if (active && rd(cpu, GAME_STATE) == 1 && rd(cpu, LEVEL_TO_ENTER) == (uint32_t)donor && (int32_t)rd(cpu, SKY_GATE) >= 0) {
        const ParkedSky *p = park(mod_dir, stem);
        if (p && rd(cpu, CURRENT_SKY + 4) != p->addr + 8) {
            ride(cpu, CURRENT_SKY, p);
            tindrel_logf(TD_LOG_INFO, TAG, "portal sky: transition into %d riding %s", donor, stem);
        }
    }
    const uint32_t portals = rd(cpu, PORTAL_COUNT);
    if (portals > 6) return 0;
    uint32_t sky = 0;
    // Takes the first portal that leads to the donor; the first word of its record is the address
    // of its sky.
    for (uint32_t i = 0; i < portals && !sky; i++) {
        const uint32_t rec = rd(cpu, PORTALS + 4 * i);
        if (rec && rd(cpu, rec + 0x1C) == (uint32_t)donor) sky = rd(cpu, rec);
    }
    if (active) {
        // No such portal is not an error and gives 0; -1 means the sky could not be loaded.
        if (!sky) return 0;
        const ParkedSky *p = park(mod_dir, stem);
        if (!p) return -1;
        if (rd(cpu, sky + 4) == p->addr + 8) return 0;
        // Saved only on the first swap, so changing from one custom sky to another keeps the
        // game's own words for the restore.
        if (!s_ops.swap.swapped) {
            s_ops.swap = SkySwap{{rd(cpu, sky), rd(cpu, sky + 4), rd(cpu, sky + 16)}, sky, level, 1};
        }
        ride(cpu, sky, p);
        tindrel_logf(TD_LOG_INFO, TAG, "portal sky: donor %d portal now renders %s (%u sectors)", donor, stem, p->sectors);
        return 0;
    }
    // Restores only into the record the words were taken from.
    if (sky && s_ops.swap.swapped && s_ops.swap.record == sky) {
        wr(cpu, sky, s_ops.swap.words[0]);
        wr(cpu, sky + 4, s_ops.swap.words[1]);
        wr(cpu, sky + 16, s_ops.swap.words[2]);
        s_ops.swap.swapped = 0;
    }
    return 0;
}

// Whether the attached game module has compiled code for an overlay of that magic; -1 without
// a module.
static int32_t kelto_overlay_known(uint32_t magic)
{
    if (!recomp_module_handle()) return -1;
    return recomp_call_overlay_find(magic) ? 1 : 0;
}

// Both tables are filled by position and have static lifetime, so the registry can hold their
// addresses.
static const LevelApi LEVEL_API = {LEVEL_ENTRY_FN, kelto_current_level, kelto_list_loaded_classes,
                                   kelto_overlay_known};
static const GameOps GAME_OPS = {kelto_enter_free_slot,  kelto_repoint_free_slot, kelto_set_level_data_size,
                                 kelto_level_by_name,    kelto_warp_to_level,     kelto_read_level_data,
                                 kelto_set_level_title,  kelto_set_level_totals,  kelto_set_portal_sky};

void kelto_register_level_api(void)
{
    content_set_level_api(&LEVEL_API);
}
void kelto_register_game_ops(void)
{
    content_set_game_ops(&GAME_OPS);
}

// Clears the host's bookkeeping and writes nothing to guest memory. Totals are refused again until
// the next capture, and skies are loaded anew.
void kelto_level_ops_reset(void)
{
    s_ops = LevelOps{};
}
