// core/native/paths/text/glyph_font.cpp: the glyph harvest of both font formats, the dash glyph and
// the glyph cache file's load and write.
#include "core/native/paths/text/glyph_font.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_identity.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/native/game_profile.h"
#include "core/native/native_state.h"
#include "recomp/src/psx_cpu.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Builds a table of 3D glyph models from the game's memory or from a cache file, for callers to
// read through glyph_slots. glyph_harvest picks the reader by the profile's glyph_mode; a reader
// that finds its data not ready returns without setting loaded, so a later call tries again. The
// second format tries the cache file once before reading memory, and writes that file after a
// complete harvest. Both readers and the cache loader end in finish, which stops further
// harvesting. Everything lives in s_font, which has no lock.
struct FontState {
    GlyphSlot slots[GLYPH_SLOTS];
    int loaded;
    int source;
    int32_t widest_digit;
    // Set before the attempt, so a missing or rejected file is not opened again at each harvest
    // call.
    int cache_tried;
    // Once set, has_path is the kept answer, including the answer that there is no cache.
    int path_resolved;
    int has_path;
    char path[1024];
};

FontState s_font;

// Bounds of a slot without vertices: min above and max below any 16-bit coordinate, so the first
// vertex replaces both. Their difference, max - min, still fits in 32 bits.
const int32_t kEmptyMin = 0x40000000;
const int32_t kEmptyMax = (int32_t)0xC0000000u;

// Moves a guest address into the KSEG0 window: 0x00012340 becomes 0x80012340, and an address
// already there is unchanged.
uint32_t kseg0(uint32_t p)
{
    return p | 0x80000000u;
}

// Reads the low bits of v as a signed number by flipping the sign bit and subtracting it. With 9
// bits, 0x1FF gives 0xFF - 0x100 = -1 and 0x0FF gives 0x1FF - 0x100 = 255. The shift needs bits to
// be from 1 to 31.
int32_t sext(uint32_t v, int bits)
{
    const uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1u;
    return (int32_t)((v ^ m) - m);
}

void clear_slot(GlyphSlot *g)
{
    memset(g, 0, sizeof *g);
    g->min_x = kEmptyMin;
    g->max_x = kEmptyMax;
}

void x_bounds(GlyphSlot *g)
{
    g->min_x = kEmptyMin;
    g->max_x = kEmptyMax;
    for (int i = 0; i < g->vertex_count; i++) {
        if (g->x[i] < g->min_x) g->min_x = g->x[i];
        if (g->x[i] > g->max_x) g->max_x = g->x[i];
    }
}

// The six faces of a box from corners 0..7 (bit 0 x, bit 1 y, bit 2 z).
void box_faces(GlyphSlot *g)
{
    static const uint8_t faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2},
                                        {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7}};
    // In the order of faces. Face 0 uses the corners with bit 2 clear, which build_dash puts at
    // the largest z, hence its normal +z.
    static const int16_t normals[6][3] = {{0, 0, 127},  {0, 0, -127}, {-127, 0, 0},
                                          {127, 0, 0},  {0, -127, 0}, {0, 127, 0}};
    memcpy(g->faces, faces, sizeof faces);
    memcpy(g->normals, normals, sizeof normals);
    g->vertex_count = 8;
    g->face_count = 6;
}

// Makes the dash from the height and depth of digit 0, so slot 0 must be filled first. Without a
// digit 0, or with one that is flat in y or z, the dash stays absent.
void build_dash(void)
{
    GlyphSlot *d = &s_font.slots[GLYPH_DASH];
    clear_slot(d);
    const GlyphSlot *zero = &s_font.slots[0];
    if (!zero->present || zero->vertex_count < 1) return;
    int32_t miny = zero->y[0], maxy = zero->y[0], minz = zero->z[0], maxz = zero->z[0];
    for (int i = 1; i < zero->vertex_count; i++) {
        if (zero->y[i] < miny) miny = zero->y[i];
        if (zero->y[i] > maxy) maxy = zero->y[i];
        if (zero->z[i] < minz) minz = zero->z[i];
        if (zero->z[i] > maxz) maxz = zero->z[i];
    }
    const int32_t h = maxy - miny;
    if (h <= 0 || minz >= maxz) return;
    int32_t w = h >> 1, t = 1, off = 0;
    // Half of a height of 1 would be 0 and give a box without width.
    if (h == 1) {
        w = 1;
    } else if (h > 7) {
        t = h >> 3;
        off = -(t / 2);
    }
    // Centres the bar on the digit. For y from 0 to 16, h is 16, w 8, t 2 and off -1, so the bar
    // runs from 7 to 9.
    const int32_t y0 = maxy - h / 2 + off, y1 = y0 + t;
    for (int c = 0; c < 8; c++) {
        d->x[c] = (int16_t)((c & 1) ? w : 0);
        d->y[c] = (int16_t)((c & 2) ? y1 : y0);
        d->z[c] = (int16_t)((c & 4) ? minz : maxz);
    }
    box_faces(d);
    d->min_x = 0;
    d->max_x = w;
    d->present = 1;
}

// Call it after the slots are complete: the widest digit is measured here, from slots 0 to 9 only,
// and loaded ends the harvesting.
void finish(int source)
{
    int32_t widest = 0;
    for (int i = 0; i < 10; i++) {
        const GlyphSlot *g = &s_font.slots[i];
        if (g->present && g->max_x - g->min_x > widest) widest = g->max_x - g->min_x;
    }
    s_font.widest_digit = widest;
    s_font.source = source;
    s_font.loaded = 1;
}

// Follows a table of model pointers. Once the first digit has passed its checks the font counts as
// loaded, even if single glyphs fail theirs and stay absent.
void harvest_format1(CPUState *cpu, const GameProfile &p)
{
    const uint32_t table = p.glyph_class_table;
    uint32_t first = cpu->read32(cpu, table + 4u * p.glyph_first_model);
    if (!first) return;
    first = kseg0(first);
    // The first digit serves as the probe: its first word needs the top bit and its vertex count
    // must not be 0. Returning here leaves loaded at 0 for another try.
    if (!(cpu->read32(cpu, first) & 0x80000000u) || !cpu->read8(cpu, first)) return;
    for (int gi = 0; gi < GLYPH_BOX; gi++) {
        const int32_t model = glyph_model_for(gi);
        if (model < 0) continue;
        GlyphSlot *g = &s_font.slots[gi];
        clear_slot(g);
        uint32_t m = cpu->read32(cpu, table + 4u * (uint32_t)model);
        if (!m) continue;
        m = kseg0(m);
        if (!(cpu->read32(cpu, m) & 0x80000000u)) continue;
        const int nv = (int)(cpu->read8(cpu, m) & 0xFFu), nf = (int)(cpu->read8(cpu, m + 1) & 0xFFu);
        // The counts come from guest memory and the slot arrays are fixed, so this must precede
        // the copying.
        if (nv < 1 || nv > GLYPH_MAX_VERTS || nf > GLYPH_MAX_FACES) continue;
        const uint32_t verts = kseg0(cpu->read32(cpu, m + 4)), faces = kseg0(cpu->read32(cpu, m + 12));
        for (int i = 0; i < nv; i++) {
            const uint32_t b0 = cpu->read8(cpu, verts + 3u * i) & 0xFFu;
            // Three bytes per vertex. x and y are 9-bit fields that reach one bit into the byte
            // below, which puts them on the doubled scale of z. Bytes 05 10 F0 give w = 0xF01005,
            // so x = 32, y = -32 and z = 10.
            const uint32_t w = b0 | (cpu->read8(cpu, verts + 3u * i + 1) & 0xFFu) << 8 |
                               (cpu->read8(cpu, verts + 3u * i + 2) & 0xFFu) << 16;
            g->x[i] = (int16_t)sext(w >> 7, 9);
            g->y[i] = (int16_t)sext(w >> 15, 9);
            g->z[i] = (int16_t)(2 * (int8_t)b0);
        }
        for (int i = 0; i < nf; i++) {
            // The first word holds four 7-bit vertex indices, the second the normal as signed
            // bytes, with z in the top byte.
            const uint32_t f0 = cpu->read32(cpu, faces + 8u * i), f1 = cpu->read32(cpu, faces + 8u * i + 4);
            g->faces[i][0] = (uint8_t)((f0 >> 23) & 127);
            g->faces[i][1] = (uint8_t)((f0 >> 16) & 127);
            g->faces[i][2] = (uint8_t)((f0 >> 9) & 127);
            g->faces[i][3] = (uint8_t)((f0 >> 2) & 127);
            g->normals[i][0] = (int8_t)(f1 >> 16);
            g->normals[i][1] = (int8_t)(f1 >> 8);
            g->normals[i][2] = (int8_t)(f1 >> 24);
        }
        g->vertex_count = nv;
        g->face_count = nf;
        x_bounds(g);
        g->present = 1;
    }
    build_dash();
    finish(GLYPH_SOURCE_RAM);
}

// FNV-1a, wrapping at 64 bits. Writer and loader both use it, so changing it invalidates existing
// cache files.
uint64_t fnv1a64(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Cuts the serial to 15 characters and fills the rest with zeros, so the whole field can be
// compared with memcmp.
void serial_bytes(uint8_t out[16])
{
    char buf[16] = {0};
    snprintf(buf, sizeof buf, "%s", kelto_disc_serial());
    memcpy(out, buf, 16);
}

// Writes a temporary file beside the target and renames it, so an interrupted write does not leave
// half a cache under the real name. A failure is only logged; the font in memory stays usable.
void write_cache(void)
{
    const char *path = glyph_cache_path();
    if (!path) return;
    std::vector<uint8_t> buf(GLYPH_CACHE_MAX);
    const size_t n = glyph_cache_serialise(buf.data(), buf.size());
    if (!n) return;
    char tmp[1100];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_WARN, "font", "cannot write the glyph cache %s", path);
        return;
    }
    const size_t put = fwrite(buf.data(), 1, n, f);
    // Buffered bytes may fail to reach the disk only at the close, so its result counts as much as
    // fwrite's.
    const int closed = fclose(f);
    if (put != n || closed != 0 || rename(tmp, path) != 0) {
        remove(tmp);
        tindrel_logf(TD_LOG_WARN, "font", "short write, removed %s", path);
        return;
    }
    tindrel_logf(TD_LOG_INFO, "font", "glyph cache written: %s (%u bytes)", path, (unsigned)n);
}

// 1 when the cache file loaded the font.
int try_cache(void)
{
    const char *path = glyph_cache_path();
    if (!path) return 0;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    // One byte beyond the limit, so an oversized file is refused for its size instead of being
    // read as a cut-off one.
    std::vector<uint8_t> buf(GLYPH_CACHE_MAX + 1);
    const size_t n = fread(buf.data(), 1, buf.size(), f);
    fclose(f);
    return glyph_cache_load_bytes(buf.data(), n, path);
}

void harvest_format2(CPUState *cpu, const GameProfile &p)
{
    if (!s_font.cache_tried) {
        s_font.cache_tried = 1;
        if (try_cache()) return;
    }
    uint32_t font = cpu->read32(cpu, p.glyph_class_table + 4u * p.glyph_table_slot);
    // Here the table entry must be nonzero with its top bit still clear; anything else counts as
    // not ready.
    if (!font || (font & 0x80000000u)) return;
    font = kseg0(font);
    int32_t largest = -1;
    for (int gi = 0; gi < GLYPH_BOX; gi++)
        if (glyph_model_for(gi) > largest) largest = glyph_model_for(gi);
    // The font's first word must exceed the largest model index in use: index 50 needs at least
    // 51.
    if ((uint64_t)cpu->read32(cpu, font) < (uint64_t)largest + 1) return;
    for (int gi = 0; gi < GLYPH_BOX; gi++) {
        const int32_t model = glyph_model_for(gi);
        if (model < 0) continue;
        GlyphSlot *g = &s_font.slots[gi];
        clear_slot(g);
        const uint32_t m = cpu->read32(cpu, font + p.glyph_model_offset + 4u * (uint32_t)model);
        if (!(m & 0x80000000u)) continue;
        const int nv = (int)((cpu->read32(cpu, m) >> 8) & 0xFFu);
        if (nv < 3 || nv > GLYPH_MAX_VERTS) continue;
        for (int i = 0; i < nv; i++) {
            // One word per vertex, in fields that overlap by one bit: y in bits 0-11, x in 11-21,
            // z in 21-31 and negated. 0xFFC03005 gives x = 6, y = 5 and z = 2.
            const uint32_t w = cpu->read32(cpu, m + 16 + 4u * i);
            g->x[i] = (int16_t)sext(w >> 11, 11);
            g->y[i] = (int16_t)sext(w, 12);
            g->z[i] = (int16_t)-sext(w >> 21, 11);
        }
        // The low half of the word at +8 is the face block's offset from the model. The block
        // starts with its length in bytes; the end is kept in 64 bits so that a huge length cannot
        // wrap.
        const uint32_t block = m + (cpu->read32(cpu, m + 8) & 0xFFFFu);
        const uint32_t len = cpu->read32(cpu, block);
        const uint64_t end = (uint64_t)block + 4 + len;
        uint32_t at = block + 4;
        int nf = 0;
        while ((uint64_t)at + 8 <= end && nf < GLYPH_MAX_FACES) {
            const uint32_t f0 = cpu->read32(cpu, at), f1 = cpu->read32(cpu, at + 4);
            // Records with this bit take 20 bytes and are passed over; the others take 8. A wrong
            // step would misread all the records after it.
            if (f1 & 0x80000000u) {
                at += 20;
                continue;
            }
            at += 8;
            if (!(f1 & 2u)) continue;
            g->faces[nf][0] = (uint8_t)((f0 >> 21) & 127);
            g->faces[nf][1] = (uint8_t)((f0 >> 14) & 127);
            g->faces[nf][2] = (uint8_t)((f0 >> 7) & 127);
            g->faces[nf][3] = (uint8_t)(f0 & 127);
            g->normals[nf][0] = (int8_t)(f1 >> 15);
            g->normals[nf][1] = (int8_t)(f1 >> 7);
            // Negated to match the vertices' z. A stored -128 becomes 128, which needs 16 bits.
            g->normals[nf][2] = (int16_t)-(int8_t)(f1 >> 23);
            nf++;
        }
        if (!nf) continue;
        g->vertex_count = nv;
        g->face_count = nf;
        x_bounds(g);
        g->present = 1;
    }
    // Digits and letters must all be present, or the font stays unloaded and the next call
    // harvests again. The extra characters may be missing.
    for (int i = 0; i < 36; i++)
        if (!s_font.slots[i].present) return;
    for (int r = 0; r < 8 && p.glyph_extra[r].character; r++) {
        GlyphSlot *g = &s_font.slots[36 + r];
        if (!g->present) continue;
        // Moves only y, so the x bounds stay right. It happens before the cache is written, so the
        // file holds the moved positions and the loader must not add the offset again.
        for (int i = 0; i < g->vertex_count; i++)
            g->y[i] = (int16_t)(g->y[i] + p.glyph_extra[r].y_offset);
    }
    build_dash();
    finish(GLYPH_SOURCE_RAM);
    write_cache();
}

// Clears all slots because a check can fail after some were filled. Returns 0 so that callers can
// return its result directly.
int reject(const char *path, const char *reason)
{
    for (int i = 0; i < GLYPH_SLOTS; i++) clear_slot(&s_font.slots[i]);
    tindrel_logf(TD_LOG_WARN, "font", "glyph cache %s rejected (%s)", path, reason);
    return 0;
}

} // namespace

// Slots 0-9 are digits, 10-35 letters and 36-43 the profile's extra characters; -1 means no model.
int32_t glyph_model_for(int index)
{
    const GameProfile &p = game_profile();
    if (index >= 0 && index < 10) return (int32_t)(p.glyph_first_model + (uint32_t)index);
    if (index >= 10 && index < 36) return (int32_t)(p.glyph_letter_model + (uint32_t)(index - 10));
    if (index >= 36 && index < 44) {
        // The extra table ends at its first empty character, so index 38 needs entries 0, 1 and 2
        // filled.
        for (int r = 0; r <= index - 36; r++)
            if (!p.glyph_extra[r].character) return -1;
        return (int32_t)p.glyph_extra[index - 36].model;
    }
    return -1;
}

// The environment setting comes first and also works headless: "0" turns the cache off, other text
// is the path itself. Without it, a headless run has no cache and other runs use a file named
// after the game in the cache directory.
const char *glyph_cache_path(void)
{
    if (s_font.path_resolved) return s_font.has_path ? s_font.path : nullptr;
    // Set before the early returns, so a failure is remembered as well.
    s_font.path_resolved = 1;
    s_font.has_path = 0;
    const char *env = env_switch_text_fresh(ENV_FONT_CACHE);
    if (env && *env) {
        if (strlen(env) >= sizeof s_font.path) {
            tindrel_logf(TD_LOG_WARN, "font",
                         "TINDREL_FONT_CACHE is longer than %u bytes; no glyph cache",
                         (unsigned)sizeof s_font.path - 1);
            return nullptr;
        }
        if (!strcmp(env, "0")) return nullptr;
        snprintf(s_font.path, sizeof s_font.path, "%s", env);
        s_font.has_path = 1;
        return s_font.path;
    }
    if (g_native.headless) return nullptr;
    char dir[1024], name[256];
    if (paths_dir_for("cache", dir, sizeof dir, 1) != 0) return nullptr;
    snprintf(name, sizeof name, "font-%s.bin", kelto_game_id());
    paths_join(s_font.path, sizeof s_font.path, dir, name);
    s_font.has_path = 1;
    return s_font.path;
}

// Checks the header field by field, then the checksum, and only then decodes the slots. The size
// check must come first, since the later ones read inside the header. path is used only for the
// log.
int glyph_cache_load_bytes(const uint8_t *d, size_t size, const char *path)
{
    if (size < GLYPH_CACHE_HEADER || size > GLYPH_CACHE_MAX) return reject(path, "size");
    if (memcmp(d, "TDFC", 4) != 0) return reject(path, "magic");
    if (le32(d + 4) != 1) return reject(path, "version");
    uint8_t serial[16];
    serial_bytes(serial);
    if (memcmp(d + 8, serial, 16) != 0) return reject(path, "disc");
    if (le32(d + 24) != 2 || le32(d + 28) != GLYPH_SLOTS) return reject(path, "descriptor");
    const uint32_t len = le32(d + 32);
    // Added in 64 bits so that a huge stored length cannot wrap round to match.
    if ((uint64_t)len + GLYPH_CACHE_HEADER != size) return reject(path, "length");
    const uint8_t *pl = d + GLYPH_CACHE_HEADER;
    const uint64_t hash = (uint64_t)le32(d + 36) | (uint64_t)le32(d + 40) << 32;
    if (fnv1a64(pl, len) != hash) return reject(path, "checksum");
    size_t at = 0;
    for (int s = 0; s < GLYPH_SLOTS; s++) {
        GlyphSlot *g = &s_font.slots[s];
        clear_slot(g);
        // at does not pass len, so the unsigned difference is the number of bytes left.
        if (len - at < 3) return reject(path, "truncated");
        if (!pl[at]) {
            at += 3;
            continue;
        }
        const int nv = pl[at + 1], nf = pl[at + 2];
        at += 3;
        // Must hold before the copying: it protects both the slot arrays and the input. A glyph
        // with 8 vertices and 6 faces needs 48 + 60 = 108 bytes after its three-byte head.
        if (nv < 3 || nv > GLYPH_MAX_VERTS || nf < 1 || nf > GLYPH_MAX_FACES ||
            (size_t)nv * 6 + (size_t)nf * 10 > len - at)
            return reject(path, "glyph bounds");
        for (int i = 0; i < nv; i++, at += 6) {
            g->x[i] = (int16_t)(pl[at] | pl[at + 1] << 8);
            g->y[i] = (int16_t)(pl[at + 2] | pl[at + 3] << 8);
            g->z[i] = (int16_t)(pl[at + 4] | pl[at + 5] << 8);
        }
        for (int i = 0; i < nf; i++, at += 10) {
            memcpy(g->faces[i], pl + at, 4);
            for (int k = 0; k < 3; k++)
                g->normals[i][k] = (int16_t)(pl[at + 4 + 2 * k] | pl[at + 5 + 2 * k] << 8);
        }
        g->vertex_count = nv;
        g->face_count = nf;
        x_bounds(g);
        g->present = 1;
    }
    if (!s_font.slots[0].present) return reject(path, "no digit 0");
    tindrel_logf(TD_LOG_INFO, "font", "glyph cache loaded: %s", path);
    // The dash is not rebuilt, as its slot comes from the file like the others.
    finish(GLYPH_SOURCE_FILE);
    return 1;
}

// Writes the layout glyph_cache_load_bytes reads, so the two must change together. Returns the
// bytes used, or 0 when buf is too small, possibly with part of it written.
size_t glyph_cache_serialise(uint8_t *buf, size_t size)
{
    if (size < GLYPH_CACHE_HEADER) return 0;
    size_t at = GLYPH_CACHE_HEADER;
    for (int s = 0; s < GLYPH_SLOTS; s++) {
        const GlyphSlot *g = &s_font.slots[s];
        // An absent slot still takes three zero bytes, which keeps the slots in step for the
        // loader.
        const size_t need = g->present ? 3 + (size_t)g->vertex_count * 6 + (size_t)g->face_count * 10 : 3;
        if (need > size - at) return 0;
        uint8_t *o = buf + at;
        memset(o, 0, 3);
        at += 3;
        if (!g->present) continue;
        o[0] = 1;
        o[1] = (uint8_t)g->vertex_count;
        o[2] = (uint8_t)g->face_count;
        for (int i = 0; i < g->vertex_count; i++, at += 6) {
            const int16_t v[3] = {g->x[i], g->y[i], g->z[i]};
            for (int k = 0; k < 3; k++) {
                buf[at + 2 * k] = (uint8_t)v[k];
                buf[at + 2 * k + 1] = (uint8_t)((uint16_t)v[k] >> 8);
            }
        }
        for (int i = 0; i < g->face_count; i++, at += 10) {
            memcpy(buf + at, g->faces[i], 4);
            for (int k = 0; k < 3; k++) {
                buf[at + 4 + 2 * k] = (uint8_t)g->normals[i][k];
                buf[at + 5 + 2 * k] = (uint8_t)((uint16_t)g->normals[i][k] >> 8);
            }
        }
    }
    // The header is filled last because the length and checksum depend on the finished payload.
    const uint32_t len = (uint32_t)(at - GLYPH_CACHE_HEADER);
    memcpy(buf, "TDFC", 4);
    wr32(buf + 4, 1);
    serial_bytes(buf + 8);
    wr32(buf + 24, 2);
    wr32(buf + 28, GLYPH_SLOTS);
    wr32(buf + 32, len);
    const uint64_t h = fnv1a64(buf + GLYPH_CACHE_HEADER, len);
    wr32(buf + 36, (uint32_t)h);
    wr32(buf + 40, (uint32_t)(h >> 32));
    return at;
}

void glyph_harvest(CPUState *cpu)
{
    if (s_font.loaded) return;
    const GameProfile &p = game_profile();
    if (p.glyph_mode == 1) harvest_format1(cpu, p);
    else if (p.glyph_mode == 2) harvest_format2(cpu, p);
}

int glyph_font_loaded(void)
{
    return s_font.loaded;
}

int glyph_font_source(void)
{
    return s_font.source;
}

int32_t glyph_widest_digit(void)
{
    return s_font.widest_digit;
}

// Static storage, readable at any time. A harvest that stopped early can leave some slots filled,
// so check glyph_font_loaded first.
const GlyphSlot *glyph_slots(void)
{
    return s_font.slots;
}

void glyph_font_reset_for_test(void)
{
    memset(&s_font, 0, sizeof s_font);
    // Zeroed bounds would read as an extent from 0 to 0, so each slot gets its empty bounds back.
    for (int i = 0; i < GLYPH_SLOTS; i++) clear_slot(&s_font.slots[i]);
}
