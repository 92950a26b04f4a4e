// core/mods/wadmod.cpp: see wadmod.h.
#include "core/mods/wadmod.h"
#include "core/disc/disc.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/runtime/memory.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

// Replaces parts of the game's WAD archive in guest memory after the disc read that loaded them.
// Setting the disc text only arms the module; the first overlay read or level-data request then
// opens the image and builds the table of parts. Each overlay read advances a cursor, finds the
// parts its sector range touches, picks a replacement file for them and copies that file's bytes
// over the destination. The cursor, the open image and the table live in one static struct without
// a lock, while the listing of a disc's levels works on its own file handle and leaves that struct
// alone.
static const char TAG[] = "wadmod";
// Raw sectors carry 24 bytes ahead of the user data: 12 of sync, 4 of header and 8 of subheader.
// SOURCE_CUSTOM marks a custom level in a field that otherwise holds an asset root's index, so it
// must stay above any index in use.
enum { RAW_SECTOR_BYTES = 2352, RAW_USER_OFFSET = 24, SOURCE_CUSTOM = 1000, PATH_BYTES = 1088 };
enum : uint32_t {
    GUEST_LEVEL_ENTERING = kelto_next_level_address,
    GUEST_LEVEL_CURRENT = kelto_level_address,
    GUEST_WAD_TABLE = kelto_wad_table_address,
};
// ARMED means a disc text is set and its table still has to be loaded. FAILED is not retried by
// later reads; only wadmod_set_disc arms the module again. IDLE must stay 0, because wadmod_reset
// clears the struct with memset.
enum WadState { WAD_IDLE, WAD_ARMED, WAD_LOADED, WAD_FAILED };

// One part of one level. first_sector is absolute on the disc, and sector_count and stock_size
// describe the disc's own bytes. source is -1 for no replacement, an asset root's index, or
// SOURCE_CUSTOM; path and override_size mean something only when source is not negative.
struct WadOverrideEntry {
    uint32_t valid;
    uint32_t first_sector;
    uint32_t sector_count;
    uint32_t stock_size;
    uint32_t resolved;
    int32_t source;
    uint32_t level_id;
    uint32_t override_size;
    char path[PATH_BYTES];
};

struct WadMod {
    char disc[1024];
    WadState state;
    FILE *image;
    int raw;
    uint32_t first_sector;
    uint32_t cursor;
    // Level index 3 has its data part at 6 and its overlay part at 7; k / 2 and k % 2 undo this.
    WadOverrideEntry parts[2 * WAD_LEVELS]; // index-major, data before ovl
};
static WadMod s_wad;

static const char *part_name(int ovl)
{
    return ovl ? "ovl" : "data";
}
// An index past the table becomes -1 as well, so callers only test for a negative result before
// they index parts.
static int32_t index_of(int32_t id)
{
    const int32_t i = kelto_level_index(id);
    return i < WAD_LEVELS ? i : -1;
}
static int tracing(void)
{
    return env_switch_text(ENV_WADMOD_TRACE) != nullptr;
}
// An address without guest memory behind it reads as 0. resolve copes with that: level 0 is below
// its lowest accepted id, and a data size of 0 falls back to the disc's.
static uint32_t guest32(uint32_t addr)
{
    const uint8_t *p = (const uint8_t *)psx_guest_ptr(addr);
    return p ? le32(p) : 0;
}
// -1 covers a missing file, anything but a regular file, a failed query and a size above
// 0x7FFFFFFF, which a 32-bit long could not hold. The error_code overloads keep the filesystem
// calls from throwing.
static long file_bytes(const char *path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return -1;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec || n > 0x7FFFFFFFu ? -1 : (long)n;
}

void wadmod_set_disc(const char *text)
{
    if (!text || !text[0]) return;
    // Setting the same text again keeps a loaded table, but after a failure it arms another
    // attempt. An image opened earlier stays open until load_toc replaces it.
    if (s_wad.state == WAD_LOADED && !strcmp(s_wad.disc, text)) return;
    mods_copy(s_wad.disc, sizeof s_wad.disc, text);
    s_wad.state = WAD_ARMED;
}

void wadmod_setloc(uint32_t sector)
{
    s_wad.cursor = sector;
    if (tracing()) tindrel_logf(TD_LOG_INFO, TAG, "setloc -> sector %u", sector);
}

uint32_t wadmod_get_read_sector(void)
{
    return s_wad.cursor;
}
// Moves the cursor as wadmod_setloc does, without the trace line.
void wadmod_set_read_sector(uint32_t sector)
{
    s_wad.cursor = sector;
}

static int read_image_sector(FILE *image, int raw, uint32_t sector, uint8_t *out)
{
    if (!image || !out) return -1;
    // The product is formed in 64 bits, since byte offsets can pass 4 GiB. Sector 16 lies at 16 *
    // 2352 + 24 = 37656 in a raw image and at 16 * 2048 = 32768 in a plain one.
    const uint64_t at = raw ? (uint64_t)sector * RAW_SECTOR_BYTES + RAW_USER_OFFSET : (uint64_t)sector * WAD_SECTOR_BYTES;
    if (fseeko(image, (off_t)at, SEEK_SET) != 0) return -1;
    return fread(out, 1, WAD_SECTOR_BYTES, image) == WAD_SECTOR_BYTES ? 0 : -1;
}

int wadmod_read_sector(uint32_t sector, uint8_t *out)
{
    return read_image_sector(s_wad.image, s_wad.raw, sector, out);
}

// 1 when the image's first bytes carry the sector sync pattern (2352-byte raw sectors).
static int image_is_raw(FILE *image)
{
    // Reads from the current position, so the image must be freshly opened. The position it leaves
    // behind does not matter, because read_image_sector seeks before each read.
    uint8_t head[12] = {};
    const size_t got = fread(head, 1, sizeof head, image);
    // Tests three of the twelve pattern bytes: the zero at each end and the first 0xFF.
    return got == sizeof head && head[1] == 0xFF && head[0] == 0 && head[11] == 0;
}

// A part of level index j in the WAD header sector: 1 with its offset and size when the table
// lists it (a size, at a sector boundary), else 0.
static int toc_part(const uint8_t *sec, int j, int ovl, uint32_t *off, uint32_t *size)
{
    // A level's 16 bytes hold the overlay's offset and size, then the data part's offset and size.
    // For j = 2 the entry starts at 72 + 32 = 104 and the data offset at 112. The entry must lie
    // within the one header sector the callers read.
    const uint8_t *e = sec + WAD_TOC_OFFSET + 16 * j;
    *off = le32(e + (ovl ? 0 : 8));
    *size = le32(e + (ovl ? 4 : 12));
    return *size && *off % WAD_SECTOR_BYTES == 0;
}

int wadmod_disc_levels(const char *disc, int32_t *ids, int capacity)
{
    char path[1024], tried[1024] = "";
    if (!disc || !disc[0] || disc_resolve_image_path(disc, path, sizeof path, tried, sizeof tried) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "no disc image at %s (tried: %s)", disc ? disc : "",
                     tried[0] ? tried : "(nothing)");
        return -1;
    }
    FILE *image = fopen(path, "rb");
    if (!image) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot open disc image %s", path);
        return -1;
    }
    uint8_t sec[WAD_SECTOR_BYTES];
    const int raw = image_is_raw(image);
    // The result is kept and tested after fclose, so both outcomes close the image.
    const int read = read_image_sector(image, raw, WAD_FIRST_SECTOR, sec);
    fclose(image);
    if (read != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot read WAD header sector %u", (unsigned)WAD_FIRST_SECTOR);
        return -1;
    }
    int n = 0;
    for (int j = 0; j < WAD_LEVELS; j++) {
        uint32_t off, size;
        // Only data parts count here. n stops at capacity, so the result is the number of ids
        // stored, not the number on the disc.
        if (toc_part(sec, j, 0, &off, &size) && n < capacity && ids) ids[n++] = kelto_level_id(j);
    }
    return n;
}

// Serves the log line only. A level counts once however many roots replace it, and neither the
// file's size nor whether its mod is enabled is looked at, so fewer may be served than are
// counted.
static int override_count(void)
{
    int n = 0;
    char path[1200];
    for (int32_t id = 10; id <= 69; id++) {
        if (index_of(id) < 0) continue;
        for (int r = mod_asset_root_count() - 1; r >= 0; r--) {
            snprintf(path, sizeof path, "%s/wad/level%02d.data.bin", mod_asset_root_get(r, nullptr), id);
            if (file_bytes(path) >= 0) {
                n++;
                break;
            }
        }
    }
    return n;
}

static void load_toc(void)
{
    // Without asset roots the state stays ARMED, so the next read tries again.
    if (mod_asset_root_count() == 0) return;
    // FAILED is set up front so that each early return below leaves it; only the last line changes
    // it to LOADED.
    s_wad.state = WAD_FAILED;
    if (s_wad.image) fclose(s_wad.image);
    s_wad.image = nullptr;
    memset(s_wad.parts, 0, sizeof s_wad.parts);
    char path[1024], tried[1024] = "";
    if (disc_resolve_image_path(s_wad.disc, path, sizeof path, tried, sizeof tried) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "no disc image at %s (tried: %s)", s_wad.disc, tried[0] ? tried : "(nothing)");
        tindrel_logf(TD_LOG_WARN, TAG, "cannot resolve disc image from %s", s_wad.disc);
        return;
    }
    s_wad.image = fopen(path, "rb");
    if (!s_wad.image) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot open disc image %s", path);
        return;
    }
    s_wad.raw = image_is_raw(s_wad.image);
    s_wad.first_sector = WAD_FIRST_SECTOR;
    uint8_t sec[WAD_SECTOR_BYTES];
    if (wadmod_read_sector(s_wad.first_sector, sec) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot read WAD header sector %u", s_wad.first_sector);
        return;
    }
    int data_entries = 0;
    for (int j = 0; j < WAD_LEVELS; j++) {
        for (int ovl = 0; ovl < 2; ovl++) {
            uint32_t off, size;
            WadOverrideEntry *p = &s_wad.parts[2 * j + ovl];
            // The cleared struct would read as source 0, which is a valid root index.
            p->source = -1;
            if (!toc_part(sec, j, ovl, &off, &size)) continue;
            p->valid = 1;
            p->first_sector = s_wad.first_sector + off / WAD_SECTOR_BYTES;
            // Rounds up to whole sectors, in 64 bits so that a size near 4 GiB does not wrap: 2049
            // bytes take 2 sectors.
            p->sector_count = (uint32_t)(((uint64_t)size + WAD_SECTOR_BYTES - 1) / WAD_SECTOR_BYTES);
            p->stock_size = size;
            if (!ovl) data_entries++;
        }
    }
    const int n = override_count();
    tindrel_logf(TD_LOG_INFO, TAG, "WAD TOC: %d level data entries; %d override%s available", data_entries, n,
                 n == 1 ? "" : "s");
    s_wad.state = WAD_LOADED;
}

// Picks the replacement for one part and records it in the entry. It first settles which level the
// part is being loaded for and which sizes the game expects, then tries a custom level, then the
// asset roots. Sizes must match exactly, and source stays -1 when nothing fits.
static void resolve(int e, int ovl)
{
    WadOverrideEntry *p = &s_wad.parts[2 * e + ovl];
    const uint64_t offset = (uint64_t)(p->first_sector - s_wad.first_sector) * WAD_SECTOR_BYTES;
    const uint32_t stock_data = s_wad.parts[2 * e].valid ? s_wad.parts[2 * e].stock_size : 0;
    int32_t level = kelto_level_id(e);
    uint32_t want_part = p->stock_size, want_data = stock_data;
    // The level being entered is asked before the current one. A candidate counts only if its row
    // in the game's own table points at this part's offset; its id and sizes then replace those
    // taken from the disc.
    const int32_t candidates[2] = {(int32_t)guest32(GUEST_LEVEL_ENTERING), (int32_t)guest32(GUEST_LEVEL_CURRENT)};
    for (int32_t c : candidates) {
        const int32_t i = c >= 10 ? index_of(c) : -1;
        if (i < 0) continue;
        const uint32_t entry = GUEST_WAD_TABLE + 16u * (uint32_t)i;
        if (guest32(entry + (ovl ? 0 : 8)) != offset) continue;
        level = c;
        want_part = guest32(entry + (ovl ? 4 : 12));
        want_data = guest32(entry + 12);
        if (!want_data) want_data = stock_data;
        break;
    }
    p->resolved = 1;
    p->source = -1;
    p->level_id = (uint32_t)level;
    p->override_size = 0;
    p->path[0] = 0;
    const char *by = nullptr;

    const char *dir = nullptr, *stem = nullptr;
    char part_path[1200], wad_path[1200];
    if (custom_level_files_for(level, &dir, &stem)) {
        // Both the requested part and the data part must be present with the expected sizes, even
        // when only the overlay is wanted. Otherwise the asset roots below still get their turn.
        const int found = custom_level_file_path(dir, stem, ovl, part_path, sizeof part_path) == 0 &&
                          custom_level_file_path(dir, stem, 0, wad_path, sizeof wad_path) == 0;
        const long part = found ? file_bytes(part_path) : -1, wad = found ? file_bytes(wad_path) : -1;
        if (part >= 0 && (uint32_t)part == want_part && wad >= 0 && (uint32_t)wad == want_data) {
            p->source = SOURCE_CUSTOM;
            p->override_size = (uint32_t)part;
            mods_copy(p->path, sizeof p->path, part_path);
            by = "custom level";
        } else {
            // The registry placed a custom level here that the game would load with the disc's
            // bytes: a file gone since, or one of another size than the game's table declares.
            tindrel_logf(TD_LOG_WARN, TAG,
                         "wad overlay: level %d %s: the custom level's %s is %ld bytes and its %s.wad %ld, the game's "
                         "table declares %u and %u — not served",
                         level, part_name(ovl), found ? part_path : stem, part, stem, wad, want_part, want_data);
        }
    }
    // Roots are tried from the last to the first, and the first one that fits ends the loop. A
    // root without an owner is not subject to the enabled check.
    for (int r = mod_asset_root_count() - 1; r >= 0 && p->source < 0; r--) {
        const char *owner = nullptr;
        const char *root = mod_asset_root_get(r, &owner);
        if (!root || (owner && !mod_enabled(owner))) continue;
        snprintf(part_path, sizeof part_path, "%s/wad/level%02d.%s.bin", root, level, part_name(ovl));
        const long size = file_bytes(part_path);
        if (size < 0) continue;
        if ((uint32_t)size != want_part) {
            if (tracing())
                tindrel_logf(TD_LOG_INFO, TAG, "%s: level %d %s is %ld bytes, guest TOC declares %u — not serving",
                             owner ? owner : "?", level, part_name(ovl), size, want_part);
            continue;
        }
        // An overlay is passed over when its root also holds a data part of the wrong size, so
        // that code is not served without the data beside it. An overlay with no data file next to
        // it is accepted.
        if (ovl) {
            snprintf(wad_path, sizeof wad_path, "%s/wad/level%02d.data.bin", root, level);
            const long data = file_bytes(wad_path);
            if (data >= 0 && (uint32_t)data != want_data) continue;
        }
        p->source = r;
        p->override_size = (uint32_t)size;
        mods_copy(p->path, sizeof p->path, part_path);
        by = owner ? owner : "?";
    }
    if (by) tindrel_logf(TD_LOG_INFO, TAG, "wad overlay: level %d %s served from %s (%s)", level, part_name(ovl), by, p->path);
}

// Copies sectors from up to but not including to. dest corresponds to sector begin, while the file
// starts at the part's first sector: with begin 100 and a part at 98, sector 100 comes from file
// offset 4096 and goes to dest + 0.
static void serve(const WadOverrideEntry *p, int ovl, uint8_t *dest, uint64_t begin, uint64_t from, uint64_t to)
{
    if (tracing())
        tindrel_logf(TD_LOG_INFO, TAG, "level %d %s serve [%u..%u)", (int)p->level_id, part_name(ovl), (uint32_t)from,
                     (uint32_t)to);
    FILE *f = fopen(p->path, "rb");
    if (!f) return;
    const uint64_t limit = p->override_size ? p->override_size : p->stock_size;
    for (uint64_t s = from; s < to; s++) {
        const uint64_t off = (s - p->first_sector) * WAD_SECTOR_BYTES;
        if (off >= limit) break;
        // The last sector may be partial; the bytes after the file's end keep what the disc read
        // put there.
        const uint64_t n = limit - off < WAD_SECTOR_BYTES ? limit - off : WAD_SECTOR_BYTES;
        if (fseeko(f, (off_t)off, SEEK_SET) != 0) break;
        if (fread(dest + (s - begin) * WAD_SECTOR_BYTES, 1, (size_t)n, f) != n) break;
    }
    fclose(f);
}

void wadmod_overlay_read(uint8_t *dest, uint32_t sectors)
{
    if (s_wad.state == WAD_ARMED) load_toc();
    const uint32_t begin = s_wad.cursor;
    // The cursor advances before the early return, so it follows the disc even while nothing is
    // served.
    s_wad.cursor = begin + sectors;
    if (!sectors || s_wad.state != WAD_LOADED || !dest) return;
    const uint64_t end = (uint64_t)begin + sectors;
    if (tracing()) tindrel_logf(TD_LOG_INFO, TAG, "read [%u..%u)", begin, (uint32_t)end);
    // A read that begins at a part's first sector loads that part: no neighbour serves into it.
    int only = -1;
    for (int k = 0; k < 2 * WAD_LEVELS && only < 0; k++)
        if (s_wad.parts[k].valid && s_wad.parts[k].first_sector == begin) only = k;
    for (int k = 0; k < 2 * WAD_LEVELS; k++) {
        WadOverrideEntry *p = &s_wad.parts[k];
        if (!p->valid || (only >= 0 && k != only)) continue;
        // A replacement chosen by an earlier read may be longer than the disc's part, and its
        // range then grows to cover the extra sectors.
        uint64_t extent = p->sector_count;
        if (p->resolved && p->source >= 0 && p->override_size > p->stock_size)
            extent = ((uint64_t)p->override_size + WAD_SECTOR_BYTES - 1) / WAD_SECTOR_BYTES;
        const uint64_t t = p->first_sector;
        // The overlap of the read and the part: a read of [100..108) and a part of 10 sectors at
        // 104 give [104..108).
        const uint64_t from = begin > t ? begin : t, to = end < t + extent ? end : t + extent;
        if (from >= to) continue;
        // The choice is made at the first touch and again whenever a read begins at the part's
        // start, when the level or the enabled mods may have changed. Reads further into the part
        // keep the earlier choice, so one load does not mix files.
        if (!p->resolved || begin == t) resolve(k / 2, k % 2);
        else if (p->source < 0) continue;
        if (p->source >= 0) serve(p, k % 2, dest, begin, from, to);
    }
}

int32_t wadmod_read_level_data(int32_t level, void *buffer, uint32_t capacity)
{
    if (s_wad.state == WAD_ARMED) load_toc();
    if (s_wad.state != WAD_LOADED) return -1;
    const int32_t e = index_of(level);
    if (e < 0) return -1;
    const WadOverrideEntry *p = &s_wad.parts[2 * e];
    // Larger sizes do not fit the signed return value.
    if (!p->valid || p->stock_size > 0x7FFFFFFFu) return -1;
    if (!buffer) return (int32_t)p->stock_size;
    if (capacity < p->stock_size) return -1;
    // Whole sectors go through this buffer because the last one may hold less than 2048 wanted
    // bytes: 5000 bytes are copied as 2048, 2048 and 904. If a sector fails, the buffer keeps what
    // was copied before it.
    uint8_t sec[WAD_SECTOR_BYTES];
    uint32_t done = 0;
    for (uint32_t i = 0; i < p->sector_count && done < p->stock_size; i++) {
        if (wadmod_read_sector(p->first_sector + i, sec) != 0) return -1;
        const uint32_t n = p->stock_size - done < WAD_SECTOR_BYTES ? p->stock_size - done : WAD_SECTOR_BYTES;
        memcpy((uint8_t *)buffer + done, sec, n);
        done += n;
    }
    return (int32_t)p->stock_size;
}

void wadmod_reset(void)
{
    // Must come before the memset, which wipes the handle.
    if (s_wad.image) fclose(s_wad.image);
    memset(&s_wad, 0, sizeof s_wad);
}
