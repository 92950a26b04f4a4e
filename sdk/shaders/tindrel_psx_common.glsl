// tindrel_psx_common.glsl: the console's steps every scene program shares, the built-in ones and
// a mod's: the stored-depth decode, colour quantisation, the VRAM texel fetch through a CLUT and
// the per-pixel key tests. Declares no inputs, bindings or specialization constants, so any
// program can include it; tindrel_psx_material.glsl and psx_key_contest.glsl do.
#ifndef TINDREL_PSX_COMMON_GLSL
#define TINDREL_PSX_COMMON_GLSL

// A scene depth z in [0, 1) stores the view depth vz as z = vz / (vz + 4096).
float td_stored_vz(float z, float eps)
{
    return 4096.0 * z / max(1.0 - z, eps);
}

// Colour as an 8-bit vertex colour would hold it; alpha stays as it is.
vec4 td_unorm8(vec4 c)
{
    return vec4(round(255.0 * c.rgb) / 255.0, c.a);
}

// sRGB transfer per channel, for averaging in linear light.
vec3 td_srgb_to_linear(vec3 c)
{
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThan(c, vec3(0.04045)));
}

vec3 td_linear_to_srgb(vec3 c)
{
    return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, 12.92 * c, lessThan(c, vec3(0.0031308)));
}

// --- VRAM texel fetch: the 1024 x 512 image of 16-bit words, fetched as integers ---

// One VRAM word; coordinates wrap around the 1024 x 512 image as the console's do (a texture
// page near the right edge reads on from the left).
uint vram_at(usampler2D vram, int x, int y)
{
    return texelFetch(vram, ivec2(x & 1023, y & 511), 0).r;
}

// The texel word at (u, v) of a texture page: direct for 16 bpp, else an index into the CLUT
// row (8 bpp: two texels per word, 4 bpp and anything else: four).
uint sample_word(usampler2D vram, int tpage_x, int tpage_y, int clut_x, int clut_y, int bpp,
                 int u, int v)
{
    if (bpp == 16)
        return vram_at(vram, tpage_x + u, tpage_y + v);
    if (bpp == 8) {
        uint w = vram_at(vram, tpage_x + (u >> 1), tpage_y + v);
        uint idx = (w >> (8 * (u & 1))) & 255u;
        return vram_at(vram, clut_x + int(idx), clut_y);
    }
    uint w = vram_at(vram, tpage_x + (u >> 2), tpage_y + v);
    uint nib = (w >> (4 * (u & 3))) & 15u;
    return vram_at(vram, clut_x + int(nib), clut_y);
}

float expand5(uint v)
{
    return float((v << 3) | (v >> 2)) / 255.0;
}

// Word 0 is the console's transparent black (alpha 0); the semi-transparency bit gives
// alpha 0.5, every other word alpha 1.
vec4 decode555(uint p)
{
    if (p == 0u)
        return vec4(0.0);
    return vec4(expand5(p & 31u), expand5((p >> 5) & 31u), expand5((p >> 10) & 31u),
                1.0 - 0.5 * float((p >> 15) & 1u));
}

// --- Where the console takes a pixel's texel and colour ---

// The console's rasteriser takes a pixel's texture coordinate and colour at the pixel's top-left
// corner; the rasteriser here interpolates them at the target pixel's centre. per_x and per_y
// are an attribute's changes per pixel across and down: a - 0.5 (per_x + per_y) is its value
// half a pixel up and to the left.
vec2 td_at_corner(vec2 a, vec2 per_x, vec2 per_y)
{
    return a - 0.5 * (per_x + per_y);
}

vec4 td_at_corner4(vec4 a, vec4 per_x, vec4 per_y)
{
    return a - 0.5 * (per_x + per_y);
}

// The texel a pixel shows: its corner coordinate c rounded to the nearest texel (a half rounds
// up, also when interpolation lands a hair below it). A sprite's coordinates run on past the
// page's last texel (u + width), so one reaching the page's end shows one texel per pixel. The
// texture page is 256 texels wide and high: the coordinate wraps inside it.
ivec2 td_console_texel(vec2 c)
{
    return ivec2(floor(c + 0.5 + 1.0 / 4096.0)) & 255;
}

// --- Key tests: the key passes leave per-pixel keys; a fragment that loses is discarded ---

// A key image texel back to a view depth; 0.999999 and above is "no key".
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

#endif
