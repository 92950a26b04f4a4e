// psx_key_contest.glsl: the key contest of the scene draw for a material: whether the fragment
// loses against the keys the key passes left (then the stock program discards it; a material
// should too). Include after tindrel_psx_material.glsl. Bound: the key targets 1, 2 and 3 as
// sampled depth at sets 2, 4 and 5, target 4's colour (the object rank image) at set 6.
#ifndef PSX_KEY_CONTEST_GLSL
#define PSX_KEY_CONTEST_GLSL
#include "tindrel_psx_material.glsl"

layout(set = 2, binding = 0) uniform sampler2D td_key_terrain;
layout(set = 4, binding = 0) uniform sampler2D td_key_object;
layout(set = 5, binding = 0) uniform sampler2D td_key_actor;
layout(set = 6, binding = 0) uniform sampler2D td_key_rank;

float td_key_from_stored(float s)
{
    return s < 0.999999 ? 4096.0 * s / max(1.0 - s, 1e-9) : 1e30;
}

// The 128-unit depth bucket of a key, widened with the depth as the console's key slots are.
float td_key_bucket(float t)
{
    return floor((t + (t + 4096.0) * (t + 4096.0) * exp2(-35.0)) / 128.0);
}

// Small positive values are slot-coded keys rather than depths.
bool td_pkey_is(float s)
{
    return s > 0.0 && s <= 4.1955e-5;
}

float td_pkey_slot(float s)
{
    return floor((s - 1e-6) / 1e-8 + 0.5);
}

// The actor key as a depth for the contest: a slot-coded actor key never wins on depth.
float td_akey_contest(float s)
{
    return td_pkey_is(s) ? 1e30 : td_key_from_stored(s);
}

bool td_aura_loses(float a, float own_key)
{
    float own_slot = floor(own_key / 128.0);
    if (td_pkey_is(a))
        return td_pkey_slot(a) <= own_slot;
    return td_key_bucket(td_key_from_stored(a)) <= own_slot;
}

// tkey, akey, mkey: the terrain, actor and moby keys at the pixel; own: the fragment's view
// depth; koff: its key offset (> 0 a keyed fragment).
bool td_key_loses(float tkey, float akey, float mkey, float own, float koff, bool actor,
                  bool truescope, bool slot_contest)
{
    if (koff > 0.0) {
        float band = koff - 0.5 - 64.0;
        if (slot_contest) {
            float bucket = td_key_bucket(tkey);
            float mine = floor((koff - 0.5) / 128.0);
            if (actor ? bucket <= mine : bucket < mine)
                return true;
        } else if (tkey < band) {
            return true;
        }
        if ((actor || !truescope) && akey < band && (!truescope || akey < own - 64.0))
            return true;
        return truescope && !actor && mkey < own + 1024.0;
    }
    return tkey < own - 64.0 || (!truescope && akey < own - 64.0) || mkey < own + 1024.0;
}

// e: the moby rank texel (rank low and high byte, order, view depth / 32640); rank: the
// fragment's (rank, order).
bool td_rank_loses(vec4 e, vec2 rank, float own)
{
    float irank = round(255.0 * e.r) + 256.0 * round(255.0 * e.g);
    float iord = round(255.0 * e.b);
    if (abs(iord - rank.y) >= 0.5 || irank <= rank.x + 0.5)
        return false;
    return abs(32640.0 * e.a - own) < 384.0;
}

// The moby rank texel that td_rank_loses reads back: rank (0..65534) low and high byte, order
// (0..255), view depth / 32640.
vec4 td_rank_texel(vec2 rank, float vz)
{
    uint r = uint(clamp(rank.x, 0.0, 65534.0));
    uint o = uint(clamp(rank.y, 0.0, 255.0));
    return vec4(float(r & 255u) / 255.0, float(r >> 8) / 255.0, float(o) / 255.0,
                clamp(vz / 32640.0, 0.0, 1.0));
}

// The fragment's own view depth from its window depth z.
float td_own_depth(float z, bool depth_affine)
{
    return depth_affine ? 1.0 / max(1.0 - z, 1e-9) : td_stored_vz(z, 1e-9);
}

// The whole key test of a scene fragment: ranked fragments (rank.x > 0.5) against the moby
// rank image, keyed ones (|koff| > 0.25) against the aura or the three key images.
bool td_key_test_loses(sampler2D actorkey, sampler2D hpkey, sampler2D mobykey,
                       sampler2D mobyrank, vec4 frag_coord, float koff, vec2 rank,
                       bool depth_affine, bool truescope, bool slot_contest)
{
    ivec2 pixel = ivec2(frag_coord.xy);
    float own = td_own_depth(frag_coord.z, depth_affine);
    if (rank.x > 0.5)
        return td_rank_loses(texelFetch(mobyrank, pixel, 0), rank, own);
    if (abs(koff) <= 0.25)
        return false;
    float a = texelFetch(actorkey, pixel, 0).r;
    if (rank.x < -1.5)
        return td_aura_loses(a, koff - 0.5);
    float tkey = td_key_from_stored(texelFetch(hpkey, pixel, 0).r);
    float mkey = td_key_from_stored(texelFetch(mobykey, pixel, 0).r);
    return td_key_loses(tkey, td_akey_contest(a), mkey, own, koff, rank.x < -0.5, truescope,
                        slot_contest);
}


#ifndef TD_MATERIAL_VERTEX
// 1 when the fragment loses the contest (discard it).
bool td_material_key_loses()
{
    return td_key_test_loses(td_key_actor, td_key_terrain, td_key_object, td_key_rank, gl_FragCoord, vKoff,
                             vRank, false, true, false);
}
#endif

#endif
