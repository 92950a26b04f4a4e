// core/native/paths/moby/moby_faceset.cpp: the face-set cache and the moby shading helpers.
#include "core/native/paths/moby/moby_faceset.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/subtick_view.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdlib>
#include <cstring>

// Walks the game's face lists once and keeps the parsed faces, then shades faces for the builder.
// A request goes either to the static table or, for a patched keyframe, to the animated one, where
// the patches are written into guest memory, walked and taken out again. Both tables share one
// frame stamp: an entry used under the current stamp is not replaced, so a returned set holds
// until moby_native_face_set_frame. The colour and environment helpers read the light colour and
// shading state, which must be set before faces are built.
enum : uint32_t {
    PATCH_MAX_RECORDS = 129,
    PATCH_MAX_WORDS = 384,
    STAGE_MAX_BYTES = 0x20000,
    LIST_MAX_SIZE = 65536,
};

// animated_key runs parallel to animated. overflow_used counts the entries handed out since the
// last frame call, while the field of the same name in stats keeps growing. cursor is where the
// next search for an animated entry to replace begins.
struct FaceSets {
    MobyFaceSet statics[MOBY_FACESET_STATIC];
    MobyFaceSet animated[MOBY_FACESET_ANIMATED];
    uint32_t animated_key[MOBY_FACESET_ANIMATED];
    MobyFaceSet overflow[MOBY_FACESET_OVERFLOW];
    int32_t overflow_used;
    int32_t cursor;
    int32_t stamp;
    MobyFaceSetStats stats;
};
// The stamp starts at 1 so that a zeroed entry, with last_used 0, does not look used in the first
// frame.
static FaceSets s_sets = {.stamp = 1};

static MobyShading s_shading = {.light_length = 1.0f};
static int32_t s_light_colour[3];

struct EnvSwitches {
    bool read;
    double c2, azsign;
};
static EnvSwitches s_env;

// Fails on a size word of 0 or above 65536, and then leaves id[1] to id[3] unset. The word is
// unsigned, so a negative size fails as too large.
static bool read_identity(CPUState *cpu, uint32_t list, uint32_t id[4])
{
    id[0] = cpu->read32(cpu, list);
    if (id[0] < 1 || id[0] > LIST_MAX_SIZE) return false;
    for (uint32_t k = 1; k < 4; k++)
        id[k] = cpu->read32(cpu, list + 4 * k);
    return true;
}

// An address alone is not enough, since other data can be loaded at the same place; the first 16
// bytes must match too. Null faces mark an empty entry.
static bool holds(const MobyFaceSet &e, uint32_t list, const uint32_t id[4])
{
    return e.faces && e.list == list && memcmp(e.identity, id, sizeof e.identity) == 0;
}

int moby_native_face_set_fill(CPUState *cpu, uint32_t list, const uint32_t identity[4],
                              MobyFaceSet *entry)
{
    const auto walk = moby_game_ops().face_walk;
    if (!walk) return 0;
    // The walk fills a new array and the old one is freed only after success, so a failed walk
    // leaves the entry with its former list and faces still matching.
    ModelFaceItem *faces =
        static_cast<ModelFaceItem *>(malloc(sizeof(ModelFaceItem) * MOBY_FACESET_FACES));
    if (!faces) return 0;
    FaceWalkResult end = {};
    const int32_t n = walk(cpu, list, identity[0], faces, MOBY_FACESET_FACES, &end);
    if (n < 0) {
        free(faces);
        return 0;
    }
    free(entry->faces);
    entry->faces = faces;
    entry->list = list;
    memcpy(entry->identity, identity, sizeof entry->identity);
    entry->face_count = n;
    entry->walk_end = end;
    entry->last_used = s_sets.stamp;
    return 1;
}

// The entry counts as taken even if the walk into it then fails; the frame call gives it back.
static MobyFaceSet *take_overflow(void)
{
    if (s_sets.overflow_used >= MOBY_FACESET_OVERFLOW) {
        s_sets.stats.overflow_exhausted++;
        return nullptr;
    }
    s_sets.stats.overflow_used++;
    return &s_sets.overflow[s_sets.overflow_used++];
}

const MobyFaceSet *moby_native_face_set_static(CPUState *cpu, uint32_t list)
{
    uint32_t id[4];
    if (!read_identity(cpu, list, id)) return nullptr;
    // The low two address bits are dropped and nine bits of the product pick one of 512 entries;
    // flipping the lowest bit gives the partner. List 0x80010000 lands on 433, with 432 as its
    // partner.
    const uint32_t g = (((list >> 2) * 0x9E3779B1u) >> 14) & 0x1FFu;
    MobyFaceSet *a = &s_sets.statics[g], *b = &s_sets.statics[g ^ 1u];
    for (MobyFaceSet *e : {a, b})
        if (holds(*e, list, id)) {
            s_sets.stats.static_hits++;
            e->last_used = s_sets.stamp;
            return e;
        }
    s_sets.stats.static_misses++;
    MobyFaceSet *target;
    // An empty entry is preferred, then one not used in this frame. When both already serve this
    // frame their faces may still be referenced, so the list goes to the overflow instead.
    if (!a->faces)
        target = a;
    else if (!b->faces)
        target = b;
    else if (a->last_used != s_sets.stamp)
        target = a;
    else if (b->last_used != s_sets.stamp)
        target = b;
    else
        target = take_overflow();
    if (!target) return nullptr;
    return moby_native_face_set_fill(cpu, list, id, target) ? target : nullptr;
}

struct SavedWord {
    uint32_t addr, value;
};

static void restore(CPUState *cpu, const SavedWord *saved, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        cpu->write32(cpu, saved[i].addr, saved[i].value);
}

// Walks the patch records: their targets into out (at most PATCH_MAX_WORDS); false when more
// words are needed.
static bool patch_targets(CPUState *cpu, uint32_t patches, uint32_t base, SavedWord *out,
                          uint32_t *values, uint32_t *count)
{
    uint32_t n = 0, at = patches;
    // The records end at a head word that is zero or has its top bit set, or after 129 records, in
    // which case the targets found so far are used.
    for (uint32_t r = 0; r < PATCH_MAX_RECORDS; r++) {
        const uint32_t t = cpu->read32(cpu, at);
        if ((int32_t)t <= 0) break;
        // The head word holds the word count in bits 24 to 30 and the byte offset from base in the
        // low 16. 0x02000010 puts the two words after it at base + 0x10 and base + 0x14, and the
        // next record starts 12 bytes on.
        const uint32_t k = (t >> 24) & 0x7Fu, off = t & 0xFFFFu;
        for (uint32_t j = 0; j < k; j++) {
            if (n >= PATCH_MAX_WORDS) return false;
            out[n].addr = base + off + 4 * j;
            values[n] = cpu->read32(cpu, at + 4 + 4 * j);
            n++;
        }
        at += 4 + 4 * k;
    }
    *count = n;
    return true;
}

const MobyFaceSet *moby_native_face_set(CPUState *cpu, uint32_t record_word, uint32_t list,
                                        uint32_t header, uint32_t keyframe, int32_t detail)
{
    const MobyGameOps &o = moby_game_ops();
    // A failed precondition here or below falls back to the unpatched list, whereas an unreadable
    // identity or a failed patched walk returns null.
    if (detail <= 0 || !(header & 0x80000000u) || !(keyframe & 0x80000000u) || !o.frame_table)
        return moby_native_face_set_static(cpu, list);
    const uint32_t patches = o.frame_table(cpu, record_word, 0, keyframe);
    if (!(patches & 0x80000000u)) return moby_native_face_set_static(cpu, list);

    uint32_t id[4];
    if (!read_identity(cpu, list, id)) return nullptr;
    // The identity is read before patches are applied, so both lookup and stored entry describe
    // the unpatched list; the keyframe tells its variants apart.
    for (int32_t i = 0; i < MOBY_FACESET_ANIMATED; i++) {
        MobyFaceSet &e = s_sets.animated[i];
        if (s_sets.animated_key[i] == keyframe && holds(e, list, id)) {
            s_sets.stats.animated_hits++;
            e.last_used = s_sets.stamp;
            return &e;
        }
    }
    s_sets.stats.animated_misses++;

    const uint32_t base = cpu->read32(cpu, header + game_profile().object_field_c + 4);
    if (!(base & 0x80000000u)) return moby_native_face_set_static(cpu, list);
    SavedWord saved[PATCH_MAX_WORDS];
    uint32_t values[PATCH_MAX_WORDS];
    uint32_t n = 0;
    if (!patch_targets(cpu, patches, base, saved, values, &n) || n == 0)
        return moby_native_face_set_static(cpu, list);

    // The span must cover both what the walk reads and what the patches write, and be staged
    // before the first write. A list at 0x80100000 of size 0x200 with a patched word at 0x800FFFF0
    // needs 0x214 bytes from that word on.
    if (subtick_view_active()) {
        uint32_t lo = list, hi = list + id[0] + 4;
        for (uint32_t i = 0; i < n; i++) {
            if (saved[i].addr < lo) lo = saved[i].addr;
            if (saved[i].addr + 4 > hi) hi = saved[i].addr + 4;
        }
        if (hi <= lo || hi - lo > STAGE_MAX_BYTES || !subtick_view_stage(lo, hi - lo))
            return moby_native_face_set_static(cpu, list);
    }

    MobyFaceSet *victim = nullptr;
    int32_t victim_index = -1;
    // Round robin from the cursor, passing over sets already used in this frame. With all 32 in
    // use the overflow serves.
    for (int32_t step = 0; step < MOBY_FACESET_ANIMATED; step++) {
        const int32_t i = (s_sets.cursor + step) % MOBY_FACESET_ANIMATED;
        if (s_sets.animated[i].faces && s_sets.animated[i].last_used == s_sets.stamp) continue;
        victim = &s_sets.animated[i];
        victim_index = i;
        s_sets.cursor = (i + 1) % MOBY_FACESET_ANIMATED;
        break;
    }
    if (!victim) victim = take_overflow();
    if (!victim) return nullptr;

    // Each word is saved just before it is written. If a word holding A is patched to B and then
    // C, the saved values are A and B, and undoing them in reverse ends at A.
    for (uint32_t i = 0; i < n; i++) {
        saved[i].value = cpu->read32(cpu, saved[i].addr);
        cpu->write32(cpu, saved[i].addr, values[i]);
    }
    // The result is checked only after the restore, so a failed walk also leaves the guest list
    // unpatched.
    const int ok = moby_native_face_set_fill(cpu, list, id, victim);
    // Restored newest first, so a word patched twice gets its first saved value back.
    for (uint32_t i = n; i-- > 0;)
        restore(cpu, &saved[i], 1);
    if (!ok) return nullptr;
    // Set only after success, so a failed walk keeps the old key beside the old faces. An overflow
    // entry has no key and is not found by later lookups.
    if (victim_index >= 0) s_sets.animated_key[victim_index] = keyframe;
    return victim;
}

// Advancing the stamp makes the entries replaceable again, so sets returned earlier must no longer
// be used. Overflow arrays stay allocated until their entry is filled again or the cache is reset.
void moby_native_face_set_frame(void)
{
    s_sets.stamp++;
    s_sets.overflow_used = 0;
}

MobyFaceSetStats moby_native_face_set_stats(void)
{
    return s_sets.stats;
}

void moby_native_face_set_reset(void)
{
    for (MobyFaceSet &e : s_sets.statics)
        free(e.faces);
    for (MobyFaceSet &e : s_sets.animated)
        free(e.faces);
    for (MobyFaceSet &e : s_sets.overflow)
        free(e.faces);
    // Clears the freed pointers, so a second reset frees nothing twice.
    memset(&s_sets, 0, sizeof s_sets);
    s_sets.stamp = 1;
    s_env = {};
}

// ---- Colours ----

static uint32_t table_word(CPUState *cpu, const uint8_t *table, uint32_t bytes, uint32_t guest,
                           uint32_t offset)
{
    // The sum is taken in 64 bits so that an offset near the top of the range cannot wrap and pass
    // the check.
    if (table && (uint64_t)offset + 4 <= bytes) {
        uint32_t w;
        memcpy(&w, table + offset, 4);
        return w;
    }
    return cpu->read32(cpu, guest + offset);
}

static uint32_t cue(uint32_t word, const int32_t far[3], int32_t factor)
{
    if (factor == 0) return word & 0xFFFFFFu;
    const int32_t r = path_depth_cue((int32_t)(word & 0xFF), far[0], factor);
    const int32_t g = path_depth_cue((int32_t)((word >> 8) & 0xFF), far[1], factor);
    const int32_t b = path_depth_cue((int32_t)((word >> 16) & 0xFF), far[2], factor);
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
}

// Spreads the three colour bytes to the x 16 scale of the far colour: 0x00804020 gives 0x200,
// 0x400 and 0x800.
static void expand_far(uint32_t w, int32_t out[3])
{
    out[0] = (int32_t)((w << 4) & 0xFF0u);
    out[1] = (int32_t)((w >> 4) & 0xFF0u);
    out[2] = (int32_t)((w >> 12) & 0xFF0u);
}

uint32_t moby_native_cue_colour(CPUState *cpu, const uint8_t *table, uint32_t table_bytes,
                                uint32_t table_guest, const uint8_t *far_table,
                                uint32_t far_bytes, uint32_t far_guest, const int32_t *far,
                                int32_t factor, uint32_t offset)
{
    const uint32_t word = table_word(cpu, table, table_bytes, table_guest, offset);
    if (factor == 0) return word & 0xFFFFFFu;
    // An explicit far colour wins over the far table, and with neither the fade goes to black.
    int32_t f[3] = {0, 0, 0};
    if (far)
        memcpy(f, far, sizeof f);
    else if (far_table || far_guest)
        expand_far(table_word(cpu, far_table, far_bytes, far_guest, offset), f);
    return cue(word, f, factor);
}

uint32_t moby_native_cue_colour_guest(CPUState *cpu, uint32_t table, uint32_t far_table,
                                      const int32_t *far, int32_t factor, uint32_t offset)
{
    return moby_native_cue_colour(cpu, nullptr, 0, table, nullptr, 0, far_table, far, factor,
                                  offset);
}

void moby_native_set_light_colour(const int32_t c[3])
{
    memcpy(s_light_colour, c, sizeof s_light_colour);
}

static int32_t clamp_i(int64_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : (int32_t)v;
}

uint32_t moby_native_lit_colour(const int32_t light[9], int32_t nx, int32_t ny, int32_t nz,
                                uint32_t colour, int glow)
{
    // The low nibble of the top byte, doubled, scales the light from 0 to 30: a top byte of 0x05
    // gives 10.
    const int64_t k = (colour >> 23) & 0x1Eu;
    int64_t l[3];
    for (int i = 0; i < 3; i++) {
        const int64_t s = (int64_t)light[3 * i] * nx + (int64_t)light[3 * i + 1] * ny +
                          (int64_t)light[3 * i + 2] * nz;
        // Each light row is reduced to a signed 16-bit range before and after scaling, so a large
        // sum saturates instead of wrapping.
        int64_t li = s > 0x7FFFFFF ? 0x7FFF : s >> 12;
        if (li < -0x8000) li = -0x8000;
        l[i] = clamp_i(li * k, -0x8000, 0x7FFF);
    }
    const int64_t intensity =
        s_light_colour[0] * l[0] + s_light_colour[1] * l[1] + s_light_colour[2] * l[2];
    int32_t e[3], ch[3], base[3];
    for (int c = 0; c < 3; c++) {
        base[c] = (int32_t)((colour >> (8 * c)) & 0xFF) * 16;
        // One intensity is added to all three channels. With no light a byte of 0x80 becomes 2048,
        // then 2040 after the 255/256 step, and ends as 127.
        const int64_t t = ((int64_t)base[c] * 4096 + intensity) >> 12;
        if (t < 0) {
            ch[c] = 0;
            e[c] = 0;
        } else if (t > 0x7FFF) {
            ch[c] = 255;
            e[c] = 0x7F7F;
        } else {
            e[c] = (int32_t)((t * 255) >> 8);
            ch[c] = e[c] > 0xFFF ? 255 : e[c] >> 4;
        }
    }
    const uint32_t result = (uint32_t)ch[0] | (uint32_t)ch[1] << 8 | (uint32_t)ch[2] << 16;
    if (!glow) return result;
    // The packed colours are compared as whole numbers, so blue weighs most; a lit result below
    // the face's own colour yields that colour.
    if ((int32_t)result < (int32_t)(colour & 0xFFFFFFu)) return colour & 0xFFFFFFu;
    if ((colour >> 28) == 0) return result;
    // Only red decides the glow: it must exceed its base by 128 per step of the top nibble. With
    // red 0x40 and nibble 2 the limit is 1280, so e[0] = 1300 gives g = 20, and 40 is added to
    // each channel.
    const int32_t g = e[0] - (int32_t)(colour >> 28) * 128 - base[0];
    if (g <= 0) return result;
    uint32_t out = 0;
    for (int c = 0; c < 3; c++) {
        const int32_t v = e[c] + 2 * g;
        out |= (uint32_t)(v >= 0x1000 ? 255 : v >> 4) << (8 * c);
    }
    return out;
}

// ---- Environment map ----

void moby_native_env_setup(CPUState *cpu)
{
    const MobyGameOps &o = moby_game_ops();
    path_read_guest_matrix(cpu, o.spec_env + MOBY_ENV_MATRIX, s_shading.env_matrix);
    s_shading.heading = cpu->read32(cpu, o.heading);
    float len2 = 0;
    for (int i = 0; i < 3; i++) {
        s_shading.light[i] = (float)(int32_t)cpu->read32(cpu, o.spec_env + MOBY_ENV_LIGHT + 4u * (uint32_t)i);
        len2 += s_shading.light[i] * s_shading.light[i];
    }
    const float len = sqrtf(len2);
    // The floor keeps a zero light vector from giving a zero divisor.
    s_shading.light_length = len < 1.0f ? 1.0f : len;
    const uint32_t w0 = cpu->read32(cpu, o.env_tex_words), w1 = cpu->read32(cpu, o.env_tex_words + 4);
    path_tpage_decode(w1 >> 16, w0 >> 16, 0, &s_shading.env_tex);
}

const MobyShading &moby_native_shading(void)
{
    return s_shading;
}

void moby_native_env_rotate(double x, double y, double z, float out[3])
{
    double ox, oy, oz;
    path_matrix_apply(s_shading.env_matrix, x, y, z, &ox, &oy, &oz);
    out[0] = (float)ox;
    out[1] = (float)oy;
    out[2] = (float)oz;
}

static double env_number(EnvSwitch s, double fallback)
{
    const char *t = env_switch_text(s);
    return t && *t ? atof(t) : fallback;
}

void moby_native_env_uv(double x, double y, double z, double bearing, int32_t *u, int32_t *v)
{
    // The switches are read at the first call and kept until moby_native_face_set_reset clears
    // them.
    if (!s_env.read) {
        s_env.read = true;
        s_env.c2 = env_number(ENV_ENV_C2, 14.5);
        s_env.azsign = env_number(ENV_ENV_AZSIGN, 1.0);
    }
    float n[3];
    moby_native_env_rotate(x, y, z, n);
    const double h = atan2(n[0], n[1]);
    const double len = sqrt((double)n[0] * n[0] + (double)n[1] * n[1] + (double)n[2] * n[2]);
    const double e = len > 0.001 ? asin(n[2] / len) : 0.0;
    // 20.371832 is 128 / 2 pi, so a full turn of the angle spans 128 texels, as do 4096 units of
    // heading.
    double raw = fmod(s_shading.heading * 0.03125 + s_env.c2 - (s_env.azsign * bearing + h) * 20.371832,
                      128.0);
    // fmod keeps the sign of its input, so negative angles are brought back into range here.
    if (raw < 0) raw += 128.0;
    // The elevation factor is 128 / pi: a level vector gives v = 64, one straight along +z gives
    // 128.
    const double uu = round(raw), vv = round(64.0 + e * 40.743664);
    *u = uu < 0 ? 0 : uu > 255 ? 255 : (int32_t)uu;
    *v = vv < 0 ? 0 : vv > 255 ? 255 : (int32_t)vv;
}
