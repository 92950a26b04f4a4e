// core/packs/texpack_dump.cpp: two diagnostics for pack makers, fed per textured draw: the dump of
// every drawn texture's stock texels to a keyed pack file (regions of one texture and palette
// merged into one file that grows), and the census of drawn keys by category and path tag with
// its report at exit. Both are off unless their switch is set; the scene-building thread calls.
#include "core/host/base/env_switches.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace {

// SLOTS must stay a power of two, because the probes wrap with & (SLOTS - 1). PROBES bounds each
// search: a key that finds no place within 32 slots of its start is left out.
enum { SLOTS = 16384, PROBES = 32, VRAM_W = 1024, VRAM_H = 512, REPORT_LINES = 20, FILE_NAME = 96 };
const uint64_t SCALED_MAX = 256ull << 20; // a larger enlargement is written unscaled

// Indexed by the draw's category, in the same order as CENSUS_NAME. CATEGORIES is taken from this
// table alone, so an entry added here needs its partner there.
const char *const DUMP_LABEL[] = {"world", "actor", "hud", "player", "overlay", "hudpanel", "hud3d",
                                  "cyclorama", "portalmask", "portalguard", "sky", "worldfill", "shadow",
                                  "actorfront"};
const char *const CENSUS_NAME[] = {"WORLD", "ACTOR", "HUD", "PLAYER", "OVERLAY", "HUD_PANEL", "HUD3D",
                                   "PORTAL_CYCLORAMA", "PORTAL_MASK", "PORTAL_GUARD", "SKY", "WORLD_FILL",
                                   "SHADOW", "ACTOR_FRONT"};
const int CATEGORIES = (int)(sizeof DUMP_LABEL / sizeof DUMP_LABEL[0]);

// One dumped region. Several slots may hold the same key while their rectangles lie apart; a draw
// that overlaps them joins them into one.
struct TexDumpSlot {
    uint64_t key; // 0 = empty
    int32_t x, y, w, h;
    char file[FILE_NAME];
};

struct TexCensusSlot {
    uint64_t key; // texkey_hash, 0 = empty
    uint64_t thash, phash;
    int32_t x, y, w, h;
    int32_t bpp;
    uint32_t categories;
    // Set when the slot is claimed and then only compared: a draw with another tag sets
    // several_tags, which stays set.
    int32_t first_tag;
    int32_t several_tags;
    uint64_t draws;
};

struct DumpState {
    int read;
    char dir[512];
    TexDumpSlot slots[SLOTS];
};
DumpState s_dump;

struct CensusState {
    // exit_armed outlives the test reset, so the exit handler is registered once however often the
    // switch is read again.
    int read, on, exit_armed;
    TexCensusSlot *slots;
    int full;
};
CensusState s_census;

// Takes the product's upper half, where the key's low bits have been mixed in; callers mask it
// down to a slot number.
uint64_t probe_start(uint64_t key) { return (key * 0xFF51AFD7ED558CCDull) >> 32; }

bool overlaps(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh)
{
    // Edges are half-open, so touching rectangles stay separate: x 0 width 16 against x 16 fails
    // at 16 < 16.
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

void remove_file(const char *name)
{
    // A slot has no name until its first write; with an empty name the path would be the dump
    // folder itself.
    if (!name[0]) return;
    char path[704];
    if ((size_t)snprintf(path, sizeof path, "%s/%s", s_dump.dir, name) < sizeof path) remove(path);
}

// 16-bit colour to RGBA8: 0 transparent, bit 15 half alpha.
void rgba_of(uint16_t c, uint8_t *out)
{
    for (int ch = 0; ch < 3; ch++) {
        const int v = (c >> (5 * ch)) & 31;
        // Repeats the top bits in the low ones so the full range is reached: 31 gives 248 | 7 =
        // 255, 16 gives 128 | 4 = 132.
        out[ch] = (uint8_t)((v << 3) | (v >> 2));
    }
    out[3] = c == 0 ? 0 : (c & 0x8000) ? 128 : 255;
}

// The VRAM pixel at (x, y), 0 outside VRAM (no wrapping).
uint16_t vram_at(const uint16_t *vram, int64_t x, int64_t y)
{
    if (x < 0 || y < 0 || x >= VRAM_W || y >= VRAM_H) return 0;
    return vram[y * VRAM_W + x];
}

// Reads one texel as the draw would: directly at 16 bpp, else as a palette index packed in a VRAM
// word, lowest bits first. For u = 5, 8 bpp takes the high byte of word 2 and 4 bpp takes bits 4
// to 7 of word 1.
uint16_t texel(const uint16_t *vram, int tp_x, int tp_y, int clut_x, int clut_y, int bpp, int u, int v)
{
    const int64_t row = (int64_t)tp_y + v;
    if (bpp == 16) return vram_at(vram, (int64_t)tp_x + u, row);
    int index;
    if (bpp == 8) {
        const uint16_t word = vram_at(vram, (int64_t)tp_x + (u >> 1), row);
        index = (word >> ((u & 1) * 8)) & 0xFF;
    } else {
        const uint16_t word = vram_at(vram, (int64_t)tp_x + (u >> 2), row);
        index = (word >> ((u & 3) * 4)) & 0xF;
    }
    // The palette address is linear, so an index past the row's end goes on in the next row:
    // clut_x 1020 with index 10 reads column 6 there.
    const int64_t at = (int64_t)clut_y * VRAM_W + clut_x + index;
    return at >= 0 && at < (int64_t)VRAM_W * VRAM_H ? vram[at] : 0;
}

// The callback through which stb_image_write delivers its bytes; context is the FILE that
// write_png opened.
void write_to_file(void *context, void *data, int size) { fwrite(data, 1, (size_t)size, (FILE *)context); }

// The PNG written beside path and moved over it.
void write_png(const char *path, const uint8_t *rgba, int w, int h)
{
    char temp[720];
    if ((size_t)snprintf(temp, sizeof temp, "%s.tmp", path) >= sizeof temp) return;
    FILE *f = fopen(temp, "wb");
    if (!f) return;
    const int ok = stbi_write_png_to_func(write_to_file, f, w, h, 4, rgba, w * 4);
    // fclose runs first, so the file is closed on every path and a failed flush counts. The rename
    // happens only after a good write, and any failure removes the temporary file.
    if (fclose(f) != 0 || !ok || rename(temp, path) != 0) remove(temp);
}

const char *census_name(int bit) { return bit < CATEGORIES ? CENSUS_NAME[bit] : "?"; }

// Leaves phash out, so one texel rectangle drawn with different palettes gives the same value; the
// report groups by it.
uint64_t box_of(const TexCensusSlot *s)
{
    const uint32_t inner = (uint32_t)s->h ^ (uint32_t)s->bpp ^ ((uint32_t)s->x << 20) ^ ((uint32_t)s->y << 8) ^
                           ((uint32_t)s->w << 26);
    return s->thash ^ (2ull * inner);
}

} // namespace

void texpack_dump_draw(const TexKey *key, int tp_x, int tp_y, int clut_x, int clut_y, int u, int v, int category,
                       int scale_x, int scale_y)
{
    if (!s_dump.read) {
        s_dump.read = 1;
        const char *dir = env_switch_text_fresh(ENV_TEXPACK_DUMP_DIR);
        snprintf(s_dump.dir, sizeof s_dump.dir, "%s", dir ? dir : "");
    }
    if (!s_dump.dir[0] || !key || key->w <= 0 || key->h <= 0) return;
    // The odd multiplier keeps equal texture and palette hashes from cancelling to 0. Key 0 marks
    // an empty slot, so a real 0 becomes 1.
    uint64_t dkey = key->thash ^ (key->phash * 0x9E3779B97F4A7C15ull);
    if (dkey == 0) dkey = 1;

    const uint64_t p = probe_start(dkey);
    TexDumpSlot *collected[PROBES];
    int ncollected = 0;
    TexDumpSlot *empty = nullptr;
    // The scan runs through all 32 slots instead of stopping at the first empty one: merges clear
    // slots in the middle of a chain, and every overlapping region has to be collected.
    for (int i = 0; i < PROBES; i++) {
        TexDumpSlot *s = &s_dump.slots[(p + (uint64_t)i) & (SLOTS - 1)];
        if (s->key == 0) {
            if (!empty) empty = s;
        } else if (s->key == dkey && overlaps(s->x, s->y, s->w, s->h, key->x, key->y, key->w, key->h)) {
            collected[ncollected++] = s;
        }
    }
    TexDumpSlot *slot;
    if (ncollected == 0) {
        if (!empty) return;
        slot = empty;
        slot->key = dkey;
        slot->x = key->x;
        slot->y = key->y;
        slot->w = key->w;
        slot->h = key->h;
        slot->file[0] = 0;
    } else {
        // The union of the draw and all collected regions: 16x16 at (0, 0) and 16x16 at (8, 0)
        // give 24x16 at (0, 0).
        int x0 = key->x, y0 = key->y, x1 = key->x + key->w, y1 = key->y + key->h;
        for (int i = 0; i < ncollected; i++) {
            const TexDumpSlot *s = collected[i];
            if (s->x < x0) x0 = s->x;
            if (s->y < y0) y0 = s->y;
            if (s->x + s->w > x1) x1 = s->x + s->w;
            if (s->y + s->h > y1) y1 = s->y + s->h;
        }
        // The first collected slot takes over the union. The others lose their files and are
        // zeroed, which frees them for new keys.
        for (int i = 1; i < ncollected; i++) {
            remove_file(collected[i]->file);
            memset(collected[i], 0, sizeof *collected[i]);
        }
        slot = collected[0];
        const bool same = slot->x == x0 && slot->y == y0 && slot->w == x1 - x0 && slot->h == y1 - y0;
        // The draw lies inside the one region already recorded, so nothing grows and no file is
        // rewritten; repeated draws end here.
        if (ncollected == 1 && same) return;
        slot->x = x0;
        slot->y = y0;
        slot->w = x1 - x0;
        slot->h = y1 - y0;
        // The read start follows the corner: when key->x is 8 and the union begins at 0, u drops
        // by 8.
        u += x0 - key->x;
        v += y0 - key->y;
    }

    const uint16_t *vram = pack_host()->vram_mirror();
    if (!vram) return;
    const int w = slot->w, h = slot->h;
    uint8_t *image = (uint8_t *)malloc((size_t)w * (size_t)h * 4);
    if (!image) return;
    for (int k = 0; k < h; k++)
        for (int l = 0; l < w; l++)
            rgba_of(texel(vram, tp_x, tp_y, clut_x, clut_y, key->bpp, u + l, v + k), image + ((size_t)k * w + l) * 4);
    int out_w = w, out_h = h;
    uint8_t *out = image;
    if (scale_x < 1) scale_x = 1;
    if (scale_y < 1) scale_y = 1;
    if (scale_x > 1 || scale_y > 1) {
        // Computed in 64 bits before any allocation. Past SCALED_MAX, or when malloc fails, out
        // stays on the unscaled image: 256x256 enlarged 4 by 4 needs 4 MiB and passes.
        const uint64_t bytes = (uint64_t)w * scale_x * (uint64_t)h * scale_y * 4;
        uint8_t *big = bytes <= SCALED_MAX ? (uint8_t *)malloc((size_t)bytes) : nullptr;
        if (big) {
            out_w = w * scale_x;
            out_h = h * scale_y;
            // Nearest texel, no blending: at scale_x 2, output columns 4 and 5 both copy source
            // column 2.
            for (int Y = 0; Y < out_h; Y++)
                for (int X = 0; X < out_w; X++)
                    memcpy(big + ((size_t)Y * out_w + X) * 4, image + ((size_t)(Y / scale_y) * w + X / scale_x) * 4, 4);
            out = big;
        }
    }
    // Must come before the name is rebuilt: the name contains the rectangle and the label, so a
    // grown region gets a new one and the old file could no longer be found.
    remove_file(slot->file);
    const char *label = category >= 0 && category < CATEGORIES ? DUMP_LABEL[category] : "other";
    // The name carries the rectangle in texels even when the image is enlarged.
    snprintf(slot->file, sizeof slot->file, "%s-%016llx-%dx%d+%dx%d-%016llx-%dbpp.png", label,
             (unsigned long long)key->thash, slot->x, slot->y, slot->w, slot->h, (unsigned long long)key->phash,
             key->bpp);
    char path[704];
    if ((size_t)snprintf(path, sizeof path, "%s/%s", s_dump.dir, slot->file) < sizeof path)
        write_png(path, out, out_w, out_h);
    if (out != image) free(out);
    free(image);
}

void texpack_census_note(const TexKey *key, int category, uint32_t tag)
{
    if (!s_census.read) {
        s_census.read = 1;
        const char *on = env_switch_text_fresh(ENV_TEXPACK_CATCENSUS);
        if (on && on[0] && on[0] != '0') {
            s_census.slots = (TexCensusSlot *)calloc(SLOTS, sizeof(TexCensusSlot));
            s_census.on = s_census.slots != nullptr;
            if (s_census.on && !s_census.exit_armed) {
                s_census.exit_armed = 1;
                atexit(texpack_census_report);
            }
        }
    }
    if (!s_census.on || !key) return;
    const uint64_t k = texkey_hash(key);
    const uint64_t p = probe_start(k);
    // Census slots are never freed one by one, so the first empty slot proves the key is new.
    // Claiming it falls through to the counting below.
    for (int i = 0; i < PROBES; i++) {
        TexCensusSlot *s = &s_census.slots[(p + (uint64_t)i) & (SLOTS - 1)];
        if (s->key == 0) {
            s->key = k;
            s->thash = key->thash;
            s->phash = key->phash;
            s->x = key->x;
            s->y = key->y;
            s->w = key->w;
            s->h = key->h;
            s->bpp = key->bpp;
            s->first_tag = (int32_t)tag;
        } else if (s->key != k) {
            continue;
        }
        if (category >= 0 && category < 32) s->categories |= 1u << category;
        if ((int32_t)tag != s->first_tag) s->several_tags = 1;
        s->draws++;
        return;
    }
    // All 32 slots belong to other keys: this draw goes uncounted, and the report says the table
    // was full.
    s_census.full = 1;
}

void texpack_census_report(void)
{
    const TexCensusSlot *t = s_census.slots;
    if (!t) return;
    int used = 0, multi_cat = 0, multi_tag = 0;
    int per_cat[32] = {};
    unsigned long long cat_draws[32] = {};
    for (int i = 0; i < SLOTS; i++) {
        if (!t[i].key) continue;
        used++;
        for (int c = 0; c < 32; c++)
            if (t[i].categories & (1u << c)) {
                per_cat[c]++;
                // An identity's whole draw count goes to each of its categories, so the category
                // totals can exceed the real number of draws.
                cat_draws[c] += t[i].draws;
            }
    }
    fprintf(stderr, "\n[texpack/census] %d distinct identities%s\n", used,
            s_census.full ? " (TABLE FULL — counts truncated)" : "");
    fprintf(stderr, "[texpack/census] category coverage:\n");
    for (int c = 0; c < 32; c++)
        if (per_cat[c])
            fprintf(stderr, "    %-18s %4d identities, %llu draws\n", census_name(c), per_cat[c], cat_draws[c]);
    for (int i = 0; i < SLOTS; i++) {
        const TexCensusSlot &s = t[i];
        // Clearing the lowest set bit leaves 0 for one category or none: 4 & 3 = 0 is skipped, 6 &
        // 5 = 4 is reported.
        if (!s.key || (s.categories & (s.categories - 1)) == 0) continue;
        // Counting goes on after the printed lines run out, so the total below stays complete.
        if (++multi_cat > REPORT_LINES) continue;
        fprintf(stderr, "  MULTI-CAT %016llx %dx%d+%dx%d %dbpp draws=%llu cats:", (unsigned long long)s.thash, s.x,
                s.y, s.w, s.h, s.bpp, (unsigned long long)s.draws);
        for (int c = 0; c < 32; c++)
            if (s.categories & (1u << c)) fprintf(stderr, " %s", census_name(c));
        fprintf(stderr, "\n");
    }
    for (int i = 0; i < SLOTS; i++)
        if (t[i].key && t[i].several_tags) multi_tag++;
    fprintf(stderr, "[texpack/census] identities drawn under >1 category: %d\n", multi_cat);
    fprintf(stderr, "[texpack/census] identities drawn under >1 tag:      %d\n", multi_tag);

    int boxes = 0, worst = 0;
    long palettes_sum = 0;
    uint64_t *box = (uint64_t *)malloc(sizeof(uint64_t) * SLOTS);
    // Without memory for the boxes the grouping loops are skipped and the last line reports 0
    // boxes.
    for (int i = 0; box && i < SLOTS; i++) box[i] = t[i].key ? box_of(&t[i]) : 0;
    for (int i = 0; box && i < SLOTS; i++) {
        if (!t[i].key) continue;
        bool earlier = false;
        // Only the first slot of each box goes on to count, which is why the palette loop can
        // start at i. The pairwise search is quadratic in SLOTS.
        for (int j = 0; j < i && !earlier; j++) earlier = t[j].key && box[j] == box[i];
        if (earlier) continue;
        boxes++;
        int palettes = 0;
        uint32_t cats = 0;
        for (int j = i; j < SLOTS; j++)
            if (t[j].key && box[j] == box[i]) {
                palettes++;
                cats |= t[j].categories;
            }
        palettes_sum += palettes;
        if (palettes > worst) worst = palettes;
        if (palettes >= 2 && boxes <= REPORT_LINES) {
            const TexCensusSlot &s = t[i];
            fprintf(stderr, "  CLUT-FANOUT %016llx %dx%d+%dx%d %dbpp -> %d palettes cats:",
                    (unsigned long long)s.thash, s.x, s.y, s.w, s.h, s.bpp, palettes);
            for (int c = 0; c < 32; c++)
                if (cats & (1u << c)) fprintf(stderr, " %s", census_name(c));
            fprintf(stderr, "\n");
        }
    }
    free(box);
    fprintf(stderr, "[texpack/census] %d distinct texel boxes, %d identities (avg %.2f palettes/box, worst %d)\n",
            boxes, used, boxes ? (double)palettes_sum / boxes : 0.0, worst);
}

// Files already written stay on disk; only the record of them is dropped.
void texpack_dump_reset_for_test(void) { memset(&s_dump, 0, sizeof s_dump); }

void texpack_census_reset_for_test(void)
{
    free(s_census.slots);
    s_census.slots = nullptr;
    // With read cleared the next note reads the switch again and allocates a fresh table; until
    // then the report finds no table and prints nothing.
    s_census.read = s_census.on = s_census.full = 0;
}
