// td_decal.glsl: the receiving-ground test of the two shadow-decal programs. A decal fragment
// finds the ground the opaque prepass left at its pixel, rebuilds that ground's camera and
// world points from the prepass depth, and is kept only where the decal lies on it.
// Include after tindrel_psx_common.glsl.
#ifndef TD_DECAL_GLSL
#define TD_DECAL_GLSL

// The decal's push values (both programs fill one from their own push block).
struct TdDecal {
    vec3 col0, col1, col2;   // camera-to-world rotation columns, 4.12
    float cam_pos_up;        // the camera's world height
    float ofx, ofy, h;       // screen offset and projection distance
    float ground_up;         // world height of the receiving ground
    float wall_height;
    float steep_nup;
    float mode;              // 0 depth clip, 1 platform and slope clip, 2-8 debug views
    float band;
    float plat_eps, plat_slack;
    float uax, ubx, vay, vby; // console screen position -> prepass uv
    float pvw, pvh;          // prepass size in texels
    float fax, fbx, fay, fby; // fragment position -> console screen position
};

const int TD_DECAL_DRAW = 0;
const int TD_DECAL_DISCARD = 1;
const int TD_DECAL_DEBUG = 2;

// Texels the prepass left at its far quad (a view depth of about 4e6) hold no world triangle.
const float TD_DECAL_NO_GROUND_VZ = 2.0e6;

float td_decal_view_z(sampler2D opaque_depth, ivec2 tx)
{
    return 1.0 / max(1.0 - texelFetch(opaque_depth, tx, 0).r, 1e-9);
}

vec3 td_decal_camera_point(TdDecal d, vec2 s, float view_z)
{
    return vec3((s.x - d.ofx) * view_z / d.h, (s.y - d.ofy) * view_z / d.h, view_z);
}

// World axes in the order (V2, -V0, -V1): z is up.
vec3 td_decal_world(TdDecal d, vec3 p)
{
    vec3 v = vec3(dot(d.col0, p), dot(d.col1, p), dot(d.col2, p));
    return vec3(v.z, -v.x, -v.y);
}

// Console screen position of a prepass texel's centre.
vec2 td_decal_texel_screen(TdDecal d, ivec2 tx)
{
    vec2 n = (vec2(tx) + 0.5) / vec2(d.pvw, d.pvh);
    return vec2((n.x - d.ubx) / d.uax, (n.y - d.vby) / d.vay);
}

// TD_DECAL_DRAW, TD_DECAL_DISCARD, or TD_DECAL_DEBUG with the debug view in debug_colour.
// depth_affine: the decal's own window depth is (v - 1) / v rather than the stored depth.
int td_decal_test(sampler2D opaque_depth, TdDecal d, vec4 frag_coord, bool depth_affine,
                  out vec4 debug_colour)
{
    debug_colour = vec4(0.0);
    vec2 sOwn = vec2(d.fax * frag_coord.x + d.fbx, d.fay * frag_coord.y + d.fby);
    ivec2 last = ivec2(d.pvw - 1.0, d.pvh - 1.0);
    vec2 uv = clamp(vec2(d.uax * sOwn.x + d.ubx, d.vay * sOwn.y + d.vby), 0.0, 1.0);
    ivec2 tx = min(ivec2(uv * vec2(d.pvw, d.pvh)), last);

    float viewZ = td_decal_view_z(opaque_depth, tx);
    int mode = int(d.mode);
    // Where no ground was drawn there is nothing to clip the decal to: it is drawn whole, as
    // the console draws it.
    if (mode <= 1 && viewZ >= TD_DECAL_NO_GROUND_VZ)
        return TD_DECAL_DRAW;
    vec3 point = td_decal_camera_point(d, sOwn, viewZ);
    float worldUp = d.cam_pos_up - dot(d.col1, point) / 4096.0;
    float height = worldUp - d.ground_up;

    // Slope from the texel and its right and lower neighbours (kept inside the image: at the
    // edge the neighbour is the texel itself and the ground counts as flat).
    ivec2 tr = min(tx + ivec2(1, 0), last);
    ivec2 tb = min(tx + ivec2(0, 1), last);
    float z0 = viewZ;
    float zx = td_decal_view_z(opaque_depth, tr);
    float zy = td_decal_view_z(opaque_depth, tb);
    vec2 s0 = td_decal_texel_screen(d, tx);
    vec3 P0 = td_decal_world(d, td_decal_camera_point(d, s0, z0));
    vec3 Px = td_decal_world(d, td_decal_camera_point(d, td_decal_texel_screen(d, tr), zx));
    vec3 Py = td_decal_world(d, td_decal_camera_point(d, td_decal_texel_screen(d, tb), zy));
    vec3 N = cross(Px - P0, Py - P0);
    float len = length(N);
    float nup = len <= 1e-6 ? 1.0 : abs(N.z) / len;

    float own = td_own_depth(frag_coord.z, depth_affine);
    if (mode == 0)
        return viewZ + d.band < own ? TD_DECAL_DISCARD : TD_DECAL_DRAW;
    if (mode == 1) {
        if (viewZ + d.plat_slack < own && height > d.plat_eps)
            return TD_DECAL_DISCARD;
        if (d.steep_nup > 0.0) {
            if (nup < d.steep_nup)
                return TD_DECAL_DISCARD;
            float flat01 = clamp((nup - d.steep_nup) / (0.9 - d.steep_nup), 0.0, 1.0);
            return height > d.wall_height * flat01 ? TD_DECAL_DISCARD : TD_DECAL_DRAW;
        }
        return height > d.wall_height ? TD_DECAL_DISCARD : TD_DECAL_DRAW;
    }

    vec3 view = vec3(0.0);
    if (mode == 2) {
        view = vec3(nup, height / 1024.0, -height / 1024.0);
    } else if (mode == 3) {
        float d0 = texelFetch(opaque_depth, tx, 0).r;
        view = vec3(abs(texelFetch(opaque_depth, tr, 0).r - d0) * 100.0,
                    abs(texelFetch(opaque_depth, tb, 0).r - d0) * 100.0, nup);
    } else if (mode == 4) {
        view = vec3(abs(s0 - sOwn) / 4.0, 0.0);
    } else if (mode == 5) {
        view = len <= 1e-6 ? vec3(0.0, 0.0, 1.0) : abs(N / len);
    } else if (mode == 6) {
        vec3 down = Py - P0;
        view = length(down) <= 1e-6 ? vec3(0.0) : abs(normalize(down));
    } else if (mode == 7) {
        view = vec3(viewZ / 8192.0, (zx - z0) / 64.0 + 0.5, (zy - z0) / 64.0 + 0.5);
    } else if (mode == 8) {
        view = vec3(any(greaterThanEqual(abs(s0 - sOwn), vec2(1.0))) ? 1.0 : 0.0, 0.0, 0.0);
    } else {
        return TD_DECAL_DRAW;
    }
    debug_colour = vec4(0.4 * clamp(view, 0.0, 1.0), 1.0);
    return TD_DECAL_DEBUG;
}

#endif
