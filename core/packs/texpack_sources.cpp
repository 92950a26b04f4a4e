// core/packs/texpack_sources.cpp: the texture packs' folders (the base pack, the user pack, each
// mod asset root's "textures"), their file names read into entries, and the unit's life: started
// by the native renderer's VRAM hooks, refreshed at each lookup, stopped with the renderer.
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/paths.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack_internal.h"
#include "core/runtime/discontinuity.h"
#include <SDL.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

// Guarded by the texpack lock.
struct TexSourcesState {
    // Set by texpack_init and cleared by texpack_shutdown; while it is 0, texpack_refresh does
    // nothing and texpack_active answers 0.
    int initialised;
    // 1 when the last load or refresh left at least one entry in the table, whichever pack it came
    // from.
    int active;
    // How many of the host's mod asset roots have been scanned. It is also the index of the next
    // root to scan, so the host's list has to grow at its end.
    int roots_seen;
    uint32_t mods_generation_seen;
    // The folder given to texpack_set_dir. Empty means none was given, and load_locked turns to
    // the environment switch.
    char option_dir[512];
    char base_dir[512];
    // Set once and not reset by shutdown: later loads clear the tables and fill them again. Until
    // it is set, the accessors below report empty tables.
    int tables_ready;
    ModStableTable sources; // TexPackSource, "texpack_src"
    ModStableTable entries; // TexPackEntry, "texpack_pack"
    uint32_t image_generation;
};
static TexSourcesState s_src;

static void tables(void)
{
    if (s_src.tables_ready) return;
    mod_stable_table_init(&s_src.sources, sizeof(TexPackSource), 17, "texpack_src", 17);
    mod_stable_table_init(&s_src.entries, sizeof(TexPackEntry), 8192, "texpack_pack", 8192);
    s_src.tables_ready = 1;
}

int texpack_source_count(void) { return s_src.tables_ready ? (int)mod_stable_table_count(&s_src.sources) : 0; }
int texpack_entry_count(void) { return s_src.tables_ready ? (int)mod_stable_table_count(&s_src.entries) : 0; }
int texpack_initialised(void) { return s_src.initialised; }
// The acquire load pairs with the atomic increment in free_entries, so this can be read without
// the texpack lock.
uint32_t texpack_image_generation(void) { return __atomic_load_n(&s_src.image_generation, __ATOMIC_ACQUIRE); }

const TexPackSource *texpack_source_at(int index)
{
    // A negative index is refused before the cast to size_t would turn it into a huge one.
    return index < 0 || !s_src.tables_ready ? nullptr : (const TexPackSource *)mod_stable_table_get(&s_src.sources, (size_t)index);
}

TexPackEntry *texpack_entry_at(int index)
{
    return index < 0 || !s_src.tables_ready ? nullptr : (TexPackEntry *)mod_stable_table_get(&s_src.entries, (size_t)index);
}

// The base and user packs have an empty owner and count as enabled. For a mod's pack the host is
// asked on each call, so switching a mod needs no rescan here.
int texpack_source_enabled(int index)
{
    const TexPackSource *s = texpack_source_at(index);
    return s && (!s->owner[0] || pack_host()->mod_enabled(s->owner));
}

// ---- file names ----

static int leading_hex(const char *s)
{
    int n = 0;
    while (isxdigit((unsigned char)s[n])) n++;
    return n;
}

// Sorts a file name into one of two kinds. A keyed name carries both hashes, the rectangle and the
// depth, and keeps its full file name; any other .png becomes a named entry under its stem.
// Returns 0, with out zeroed, for a name that is neither.
int texpack_parse_name(const char *file_name, TexPackName *out)
{
    *out = TexPackName{};
    if (!file_name) return 0;
    const size_t len = strlen(file_name);
    const char *dot = strrchr(file_name, '.');
    // The extension test is case-sensitive, so "a.PNG" is refused. Names that would not fit
    // TEXPACK_NAME_MAX with their terminator are refused instead of being cut.
    if (!dot || strcmp(dot, ".png") != 0 || len >= TEXPACK_NAME_MAX) return 0;
    const char *key = file_name;
    const char *dash = strchr(file_name, '-');
    // A keyed name may carry a prefix ending at its first dash. In "pack-0123456789abcdef-..." the
    // leading hex run is 0 digits long, so the key starts after "pack-"; a run of 16 digits is
    // already the hash, and nothing is skipped.
    if (leading_hex(file_name) < 16 && dash) key = dash + 1;
    unsigned long long thash = 0, phash = 0;
    int x = 0, y = 0, w = 0, h = 0, bpp = 0;
    // All seven values must be read. "00000000000000ff-64x0+32x16-0000000000000001-8bpp.png" gives
    // thash 0xff, a 32x16 rectangle at (64, 0), phash 1 and bpp 8.
    if (sscanf(key, "%16llx-%dx%d+%dx%d-%16llx-%dbpp.png", &thash, &x, &y, &w, &h, &phash, &bpp) == 7) {
        out->thash = thash;
        out->phash = phash;
        out->bpp = bpp;
        out->x = x;
        out->y = y;
        out->w = w;
        out->h = h;
        snprintf(out->name, sizeof out->name, "%s", file_name);
        return 1;
    }
    // With fewer than seven values the file is a named one: "title.png" is stored as "title".
    out->named = 1;
    snprintf(out->name, sizeof out->name, "%.*s", (int)(dot - file_name), file_name);
    return 1;
}

// A named entry matches by name alone, a keyed one by all seven values, and the two kinds do not
// match each other.
static int same_target(const TexPackEntry &a, const TexPackEntry &b)
{
    if (a.named != b.named) return 0;
    if (a.named) return !strcmp(a.name, b.name);
    return a.thash == b.thash && a.phash == b.phash && a.bpp == b.bpp && a.x == b.x && a.y == b.y && a.w == b.w &&
           a.h == b.h;
}

// VRAM is 1024 x 512 halfwords: 4096 texels a row at 4 bpp, 2048 at 8, 1024 at 16. A keyed
// rectangle past it is no upload's, and its sides would reach the draws as loop bounds (a
// 2147483647 x 2147483647 rectangle spins the grade fit for hours and wraps its texel sums).
enum { VRAM_ROWS = 512 };
static int vram_row_texels(int bpp) { return bpp == 16 ? 1024 : bpp == 8 ? 2048 : 4096; }

static int rect_in_vram(const TexPackName &n)
{
    // The sums are made in 64 bits because x and w come straight from the file name and could
    // overflow an int. At 8 bpp, x 2016 with w 32 ends at 2048 and fits; x 2017 does not.
    return n.x >= 0 && n.y >= 0 && n.w >= 1 && n.h >= 1 && (int64_t)n.x + n.w <= vram_row_texels(n.bpp) &&
           (int64_t)n.y + n.h <= VRAM_ROWS;
}

// Appends an entry for each usable file directly in the source's folder, without descending into
// subfolders, and returns how many were added. A folder that cannot be opened gives 0 without a
// message, so a pack may simply be absent.
static int scan_source(int index)
{
    const TexPackSource *src = texpack_source_at(index);
    if (!src) return 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(src->path, ec), end;
    if (ec) return 0;
    int added = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string file = it->path().filename().string();
        TexPackName n;
        if (!texpack_parse_name(file.c_str(), &n)) continue;
        if (!n.named && !rect_in_vram(n)) {
            fprintf(stderr, "[texpack] %s/%s: rectangle %dx%d+%dx%d lies outside VRAM (%dx%d texels at %d bpp) \xe2\x80\x94 skipped\n",
                    src->path, file.c_str(), n.x, n.y, n.w, n.h, vram_row_texels(n.bpp), (int)VRAM_ROWS, n.bpp);
            continue;
        }
        TexPackEntry e = {};
        e.thash = n.thash;
        e.phash = n.phash;
        e.bpp = n.bpp;
        e.x = n.x;
        e.y = n.y;
        e.w = n.w;
        e.h = n.h;
        e.named = n.named;
        // The source index is stored in one byte, which is why add_source must cap the number of
        // sources.
        e.source = (uint8_t)index;
        memcpy(e.name, n.name, sizeof e.name);
        const int count = texpack_entry_count();
        // This search only reports. The older entry stays in the table and the new one is appended
        // after it, so the order of scanning is the order of the entries.
        for (int i = 0; i < count; i++) {
            const TexPackEntry *o = texpack_entry_at(i);
            if (!same_target(*o, e)) continue;
            const TexPackSource *was = texpack_source_at(o->source);
            fprintf(stderr, "[texpack] %s overrides \"%s\" (was %s)\n", src->label, e.name, was ? was->label : "?");
            break;
        }
        tables();
        TexPackEntry *slot = (TexPackEntry *)mod_stable_table_append(&s_src.entries);
        if (!slot) {
            fprintf(stderr, "[texpack] entry table allocation failed\n");
            break;
        }
        *slot = e;
        added++;
    }
    return added;
}

int texpack_scan_source(int index) { return scan_source(index); }

// Appends a source without filling it in or checking the limit; add_source does both.
TexPackSource *texpack_source_new(void)
{
    tables();
    TexPackSource *s = (TexPackSource *)mod_stable_table_append(&s_src.sources);
    if (!s) fprintf(stderr, "[texpack] source table allocation failed\n");
    return s;
}

// A new source, or -1: a full table (the entries could not tell a 257th source apart) or no memory.
static int add_source(const char *path, const char *label, const char *owner)
{
    if (texpack_source_count() >= TEXPACK_SOURCES_MAX) {
        fprintf(stderr, "[texpack] source table full (%d) \xe2\x80\x94 %s skipped\n", TEXPACK_SOURCES_MAX, label);
        return -1;
    }
    TexPackSource *s = texpack_source_new();
    if (!s) return -1;
    snprintf(s->path, sizeof s->path, "%s", path);
    snprintf(s->label, sizeof s->label, "%s", label);
    snprintf(s->owner, sizeof s->owner, "%s", owner);
    // The new source is the last one, so its index is the count less one.
    return texpack_source_count() - 1;
}

// Adds root i's "textures" folder as a source and scans it. Returns 1 only when it gave entries,
// which is what tells texpack_refresh to bump the generation.
int texpack_add_mod_source(int i)
{
    const char *owner = nullptr;
    const char *root = pack_host()->mod_asset_root_get(i, &owner);
    if (!root) return 0;
    char path[600], label[80];
    snprintf(path, sizeof path, "%s/textures", root);
    snprintf(label, sizeof label, "mod %s", owner ? owner : "?");
    // With no owner the string is empty, and texpack_source_enabled then treats the source as
    // enabled.
    const int index = add_source(path, label, owner ? owner : "");
    if (index < 0) return 0;
    const int n = scan_source(index);
    if (n <= 0) return 0;
    const TexPackSource *s = texpack_source_at(index);
    fprintf(stderr, "[texpack] + %s: %d entr%s (%s)\n", s->label, n, n == 1 ? "y" : "ies", s->path);
    return 1;
}

// ---- life ----

void texpack_set_dir(const char *dir)
{
    TexpackLocked g;
    // Only stored here; it takes effect at the next load. Null clears the choice.
    snprintf(s_src.option_dir, sizeof s_src.option_dir, "%s", dir ? dir : "");
}

// Call with the lock held and the decoder quiesced or stopped, as both callers do, since the
// entries' images are released here.
static void free_entries(void)
{
    // The HD cache's generation moves before the images go, so no draw keeps a freed one.
    __atomic_add_fetch(&s_src.image_generation, 1u, __ATOMIC_ACQ_REL);
    const int count = texpack_entry_count();
    for (int i = 0; i < count; i++) texpack_entry_release(texpack_entry_at(i));
    if (s_src.tables_ready) mod_stable_table_clear(&s_src.entries);
}

// Rebuilds everything from the folders: base pack first, then the user pack, then the mods in root
// order. The caller holds the lock.
static void load_locked(void)
{
    texpack_decoder_quiesce();
    // Cleared early so that the return below, when SDL has no base path, leaves the unit inactive
    // with no entries.
    s_src.active = 0;
    free_entries();
    texpack_match_init();
    const char *env = env_switch_text_fresh(ENV_TEXPACK_DIR);
    const int named = s_src.option_dir[0] || (env && *env);
    // The option wins over the environment switch, and the default beside the executable is used
    // only when both are empty.
    if (s_src.option_dir[0]) {
        snprintf(s_src.base_dir, sizeof s_src.base_dir, "%s", s_src.option_dir);
    } else if (env && *env) {
        snprintf(s_src.base_dir, sizeof s_src.base_dir, "%s", env);
    } else {
        char *exe = SDL_GetBasePath();
        if (!exe) return;
        snprintf(s_src.base_dir, sizeof s_src.base_dir, "%sassets/textures", exe);
        SDL_free(exe);
    }
    if (named)
        if (const char *why = pack_folder_refusal(s_src.base_dir))
            fprintf(stderr, "[texpack] %s %s: %s \xe2\x80\x94 no base pack\n",
                    s_src.option_dir[0] ? "--texpack-dir" : "TINDREL_TEXPACK_DIR", s_src.base_dir, why);
    tables();
    mod_stable_table_clear(&s_src.sources);
    // The source table was just cleared, so a successful add must return index 0.
    if (add_source(s_src.base_dir, "base pack", "") == 0) scan_source(0);
    char assets[512], user[600];
    // The user pack joins only the default base pack; a folder chosen by option or environment
    // replaces both.
    if (!named && paths_writable_dir_for("assets", assets, sizeof assets, 0) == 0) {
        snprintf(user, sizeof user, "%s/textures", assets);
        // Scanning the same folder twice would list each texture as overriding itself.
        if (strcmp(user, s_src.base_dir) != 0) {
            const int i = add_source(user, "user pack", "");
            if (i >= 0) scan_source(i);
        }
    }
    const PackHostOps *host = pack_host();
    // Recorded so that the next refresh does not take the mods loaded here for a change.
    s_src.mods_generation_seen = host->mods_generation();
    const int roots = host->mod_asset_root_count();
    for (int r = 0; r < roots; r++) texpack_add_mod_source(r);
    s_src.roots_seen = roots;
    const int entries = texpack_entry_count(), sources = texpack_source_count();
    s_src.active = entries > 0;
    texpack_match_init();
    if (s_src.active)
        fprintf(stderr, "[texpack] replacement pack active: %d entries (%d source%s)\n", entries, sources,
                sources == 1 ? "" : "s");
    texpack_prefetch_start();
}

void texpack_load(void)
{
    TexpackLocked g;
    load_locked();
}

void texpack_init(void)
{
    {
        TexpackLocked g;
        // A repeated call leaves here, before it could subscribe a second time.
        if (s_src.initialised) return;
        s_src.initialised = 1;
        load_locked();
    }
    discontinuity_subscribe(texpack_on_state_restored);
}

// Called with the lock held. A changed mods generation only bumps the texpack generation; new
// roots are also scanned. With 2 roots seen and 4 present, it scans roots 2 and 3.
void texpack_refresh(void)
{
    if (!s_src.initialised) return;
    const PackHostOps *host = pack_host();
    const uint32_t mods = host->mods_generation();
    if (mods != s_src.mods_generation_seen) {
        s_src.mods_generation_seen = mods;
        texpack_generation_bump();
    }
    const int roots = host->mod_asset_root_count();
    int added = 0;
    // The bitwise or keeps scanning after one root has succeeded; a short-circuit would skip the
    // rest.
    for (int r = s_src.roots_seen; r < roots; r++) added |= texpack_add_mod_source(r);
    // It only rises here, so a count that drops and climbs back does not add the same roots twice.
    if (roots > s_src.roots_seen) s_src.roots_seen = roots;
    if (added) {
        texpack_generation_bump();
        s_src.active = texpack_entry_count() > 0;
        texpack_prefetch_start();
    }
}

int texpack_active(void)
{
    TexpackLocked g;
    if (!s_src.initialised) return 0;
    texpack_refresh();
    return s_src.active;
}

// For callers already holding the lock: the flag as it stands, without a refresh.
int texpack_loaded_locked(void) { return s_src.active; }

uint32_t texpack_generation(void)
{
    TexpackLocked g;
    // Refreshing first lets the number returned already reflect newly added roots.
    texpack_refresh();
    return texpack_generation_locked();
}

void texpack_shutdown(void)
{
    // The dump comes first, while the entries and identities still exist.
    if (env_switch_text_fresh(ENV_TEXPACK_DUMP_REGISTRY)) texpack_dump_registry();
    TexpackLocked g;
    // The decoder must stop before the entries it may be working for are released.
    texpack_decoder_stop();
    free_entries();
    texpack_identities_clear();
    s_src.initialised = 0;
    s_src.active = 0;
}
