// tests/support/guest_fixture_shadow.cpp: the kit's shadow and flame records and the fake
// packet-writing routine.
#include "tests/support/guest_fixture_shadow.h"
#include "core/host/base/game_addresses.h"
#include "core/native/game_profile.h"
#include "core/native/paths/hero/path_shadow_kelto.h"

namespace {

// Packs a test's shadow and flame values into guest memory words, at addresses taken from the
// active game profile or from fixed hero constants. Byte and halfword fields go through w8 and
// w16, which leave the rest of the word as it was; the other fields are whole words that get
// overwritten. The packet pair works in two steps: gf_packets_set stores a list in g_packets, and
// gf_packets_draw replays it through gf_poly on each call until another list is set.
std::vector<GfPacket> g_packets;

// Merges one byte into its containing word, lowest address in the lowest bits: an address ending
// in binary 10 gives shift 16.
void w8(uint32_t addr, uint8_t v)
{
    const uint32_t at = addr & ~3u, shift = 8 * (addr & 3u);
    gf_write32(at, (gf_read32(at) & ~(0xFFu << shift)) | (uint32_t)v << shift);
}
// Written as two separate bytes, low first, so a halfword may start at any address, even one that
// straddles two words.
void w16(uint32_t addr, uint16_t v)
{
    w8(addr, (uint8_t)v);
    w8(addr + 1, (uint8_t)(v >> 8));
}

} // namespace

void gf_shadow_descriptor(uint32_t w0, uint32_t w1, uint32_t list_end)
{
    const uint32_t d = game_profile().shadow_state;
    gf_write32(d, w0);
    gf_write32(d + 4, w1);
    gf_write32(d + 8, list_end);
}

uint32_t gf_shadow_uv0(uint8_t u, uint8_t v, uint16_t clut)
{
    return (uint32_t)clut << 16 | (uint32_t)v << 8 | u;
}

uint32_t gf_shadow_uv1(uint8_t u, uint8_t v, uint16_t tpage)
{
    return (uint32_t)tpage << 16 | (uint32_t)v << 8 | u;
}

void gf_shadow_list(const std::vector<GfShadowEntry> &entries)
{
    const uint32_t list = game_profile().shadow_list;
    for (size_t i = 0; i < entries.size(); i++) {
        gf_write32(list + 8u * (uint32_t)i, entries[i].object);
        // An entry takes 8 bytes. The uint16_t casts stop a negative radius from sign-extending
        // over the height: -1 fills only the low half, as 0xFFFF.
        gf_write32(list + 8u * (uint32_t)i + 4,
                   (uint32_t)(uint16_t)entries[i].height << 16 | (uint16_t)entries[i].radius);
    }
    // Replaces the list end that gf_shadow_descriptor wrote, so the later of the two calls wins.
    // Three entries give list + 24; an empty vector gives the list's own start.
    gf_write32(game_profile().shadow_state + 8, list + 8u * (uint32_t)entries.size());
}

uint32_t gf_shadow_ground(uint16_t height, uint32_t tilt_b, uint32_t tilt_a)
{
    // Each tilt is cut to six bits so that it can't spill into its neighbour: a tilt of 0x41 is
    // stored as 1.
    return (tilt_a & 0x3Fu) << 22 | (tilt_b & 0x3Fu) << 16 | height;
}

void gf_shadow_object(uint32_t addr, int32_t x, int32_t y, int32_t z, uint32_t ground)
{
    const GameProfile &gp = game_profile();
    gf_write32(addr + gp.shadow_obj_position, (uint32_t)x);
    gf_write32(addr + gp.shadow_obj_position + 4, (uint32_t)y);
    gf_write32(addr + gp.shadow_obj_position + 8, (uint32_t)z);
    gf_write32(addr + gp.shadow_obj_params, ground);
}

void gf_kelto_shadow(const GfKeltoShadow &s)
{
    const uint32_t a = game_profile().hero_shadow;
    for (uint32_t j = 0; j < 8; j++)
        w8(a + j, (uint8_t)s.height[j]);
    gf_write32(a + 0x08, s.scale_a);
    gf_write32(a + 0x0C, s.scale_b);
    for (uint32_t k = 0; k < 3; k++)
        gf_write32(a + 0x10 + 4 * k, (uint32_t)s.pos[k]);
    // The three position words end at +0x1B, so the bytes from +0x1C to +0x23 are left untouched.
    gf_write32(a + 0x24, (uint32_t)s.over_water);
}

// Sets only these fields, so the hero bytes between them keep what an earlier call or test setup
// put there.
void gf_kelto_pose(uint8_t heading, uint16_t anim, uint16_t key, uint8_t blend)
{
    w8(kelto_hero_address + 0x0E, heading);
    w16(kelto_hero_address + 0x18, anim);
    w16(kelto_hero_address + 0x1E, key);
    w8(kelto_hero_address + 0x24, blend);
}

void gf_kelto_keyframe(uint32_t model_addr, uint32_t anim, uint32_t header_addr, uint32_t key,
                       uint32_t record_addr, const uint8_t radii[8], uint32_t raw_word)
{
    // Builds the chain one link at a time: model pointer, the model's animation slot, the header's
    // key slot, then the record. Calls with the same model but other animations or keys add to it.
    gf_write32(HERO_SHADOW_MODEL_POINTER, model_addr);
    gf_write32(model_addr + 0x38 + 4 * anim, header_addr);
    // A field of 0x8000 and above is an address, halved.
    const uint32_t word = record_addr ? (record_addr & 0x1FFFFFu) >> 1 : raw_word;
    // A record at 0x80100000 becomes 0x100000, then 0x80000 once halved. Halving drops bit 0, so
    // the record address must be even, and its low 21 bits must be at least 0x10000 for the field
    // to reach 0x8000.
    gf_write32(header_addr + 0x24 + 4 * key, word);
    if (record_addr)
        for (uint32_t j = 0; j < 8; j++)
            w8(record_addr + j, radii[j]);
}

void gf_shadow_ring(const int16_t x[16], const int16_t y[16])
{
    for (uint32_t l = 0; l < 16; l++)
        gf_write32(HERO_SHADOW_RING + 4 * l, (uint32_t)(uint16_t)y[l] << 16 | (uint16_t)x[l]);
}

void gf_flame(const GfFlame &f)
{
    const GameProfile &gp = game_profile();
    const uint32_t a = gp.hero_flame;
    for (uint32_t k = 0; k < 3; k++)
        gf_write32(a + 4 * k, (uint32_t)f.pos[k]);
    gf_write32(a + 0x10, f.w1);
    gf_write32(a + 0x14, f.w2);
    gf_write32(a + 0x18, f.w1_super);
    gf_write32(a + 0x1C, f.w2_super);
    for (uint32_t i = 0; i < 8; i++) {
        w8(a + 0x20 + i, (uint8_t)f.count[i]);
        w8(a + 0x28 + i, (uint8_t)f.length[i]);
    }
    gf_write32(a + 0x98, (uint32_t)f.active);
    gf_write32(a + gp.flame_field_b, f.super_word);
    // Nine halfwords end in the middle of a word, so w16 keeps the half after the last one intact.
    for (uint32_t k = 0; k < 9; k++)
        w16(a + gp.flame_field_a + 2 * k, (uint16_t)f.attach[k]);
}

void gf_flame_strand(int strand, const std::vector<GfFlameVertex> &verts)
{
    const GameProfile &gp = game_profile();
    const uint32_t i = (uint32_t)strand;
    // Strands 0-3 and 4-7 lie in two runs with different strides; strand 5 is one flame_step_b
    // into the second run, which starts flame_step_c past the first.
    const uint32_t base = i < 4 ? gp.flame_table_a + gp.flame_step_a * i
                                : gp.flame_table_a + gp.flame_step_c + gp.flame_step_b * (i - 4);
    for (size_t k = 0; k < verts.size(); k++) {
        const GfFlameVertex &v = verts[k];
        const uint32_t at = base + 8u * (uint32_t)k;
        // X and Y are stored negated, Z as given: an x of 5 becomes 0xFFFB in the high half.
        gf_write32(at, (uint32_t)(uint16_t)(int16_t)-v.x << 16 | (uint16_t)v.z);
        gf_write32(at + 4, (uint32_t)v.angle << 16 | (uint16_t)(int16_t)-v.y);
    }
}

void gf_flame_conn(int hi, int count, uint8_t t, uint8_t n, uint8_t anchor)
{
    const GameProfile &gp = game_profile();
    // Counts start at 1, which selects the table's first word, so a count of 0 must not be passed.
    gf_write32(gp.flame_table_b + 4u * (uint32_t)(count - 1) + (hi ? gp.flame_step_d : 0u),
               (uint32_t)anchor << 24 | (uint32_t)n << 16 | (uint32_t)t << 8);
}

void gf_flame_cap_colours(int set, const uint32_t colours[4])
{
    for (uint32_t k = 0; k < 4; k++)
        gf_write32(game_profile().flame_table_c + 16u * (uint32_t)set + 4 * k, colours[k]);
}

void gf_packets_set(const std::vector<GfPacket> &packets)
{
    // Keeps a copy, so the caller's vector need not outlive the call.
    g_packets = packets;
}

void gf_packets_draw(CPUState *, uint32_t)
{
    for (const GfPacket &p : g_packets)
        gf_poly(p.flags, p.v, p.clut, p.tpage);
}
