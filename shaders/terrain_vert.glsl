// terrain_vert.glsl: the retained terrain's vertex program, shared by terrain.vert,
// terrain_anim.vert (TERRAIN_ANIM: corners and positions blended from the previous frame's) and
// terrain_near.vert (TERRAIN_NEAR: near-plane sectors, each triangle clipped at the near plane).
// Every vertex repeats its face's decisions (sector, pass, winding, admission, fog and far cull,
// near subdivision, back faces, portal rims and covers, the texture fog ladder) and the game's
// projection in double precision; a rejected vertex becomes a degenerate one.
#ifndef TERRAIN_VERT_GLSL
#define TERRAIN_VERT_GLSL

layout(constant_id = 0) const bool DEPTH_AFFINE = false;
layout(constant_id = 1) const bool AFFINE_UV = false;

layout(location = 0) in ivec4 inPos;
layout(location = 1) in uvec4 inUV;
layout(location = 2) in vec4 inColFar;
layout(location = 3) in vec4 inColNear;
layout(location = 4) in uvec4 inMat;
layout(location = 5) in uint inFaceFlags;
layout(location = 6) in ivec4 inC0;
layout(location = 7) in ivec4 inC1;
layout(location = 8) in ivec4 inC2;
#ifdef TERRAIN_ANIM
layout(location = 9) in ivec4 inPrevPos;
layout(location = 10) in ivec4 inPrevC0;
layout(location = 11) in ivec4 inPrevC1;
layout(location = 12) in ivec4 inPrevC2;
#endif
#ifdef TERRAIN_NEAR
layout(location = 9) in uvec4 inCtxAUV;
layout(location = 10) in uvec2 inCtxACol;
layout(location = 11) in uvec4 inCtxBUV;
layout(location = 12) in uvec2 inCtxBCol;
#endif

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;
layout(location = 2) flat out uvec2 vMat;
layout(location = 3) flat out float vKoff;
layout(location = 4) out float vQ;
layout(location = 5) flat out uint vHd;

layout(push_constant) uniform TerrainPC {
    vec4 cbase;
    vec4 cdims;
    ivec4 sel; // pass_sel, full_extent, mat_pass, snap: read through TV_PASS_SEL and its row
} pc;

layout(std140, set = 5, binding = 0) uniform TerrainGlobals {
    vec4 mrow0;
    vec4 mrow1;
    vec4 mrow2;
    dvec2 dcam_xy;
    dvec2 dcam_zf;
    dvec2 dof_xy;
    dvec2 dH;
    dvec2 dnear;
    dvec2 dspare;
    ivec4 fog;
    vec4 sdv[128];
    ivec4 rim_cnt;
    ivec4 tv_zero; // always 0: the index of TV_DYN
    dvec4 rim_oxyH;
    dvec4 rim_knobs;
    dvec4 rim_abc[6];
    dvec4 rim_O[6];
    dvec4 rim_U[6];
    dvec4 rim_W[6];
    dvec4 rim_nrm[6];
    dvec4 rim_bbox[6];
    dvec2 rim_pv[96];
    vec4 hd_lad;
    vec4 hd_ent[1664];
    ivec4 cov_cnt;
    dvec4 cov_margin;
    dvec4 cov_abc[6];
    vec4 cov_bbox[6];
    vec4 cov_poly[96];
};

struct TerrainSector {
    vec4 o;
    vec4 gp;
    vec4 gq;
};

layout(std140, set = 6, binding = 0) uniform TerrainSectors {
    TerrainSector sec[512];
};

// Every value that alone decides a branch or a loop's count is read with an index the compiler
// cannot resolve (tv_zero.x, always 0): lavapipe inlines such values into the program and then
// compiles it again at every pipeline bind, seconds each for this one.
#define TV_DYN(c) ((tv_zero.x + (c)) & 3)
#define TV_PASS_SEL pc.sel[TV_DYN(0)]
#define TV_FULL_EXTENT pc.sel[TV_DYN(1)]
#define TV_MAT_PASS pc.sel[TV_DYN(2)]
#define TV_SNAP pc.sel[TV_DYN(3)]
#define TV_RIM_COUNT rim_cnt[TV_DYN(0)]
#define TV_COVER_COUNT cov_cnt[TV_DYN(0)]
#define TV_FOG(c) fog[TV_DYN(c)]

bool tv_bit(uint w, int b)
{
    return ((w >> uint(b)) & 1u) != 0u;
}

dvec3 tv_sdel;

dvec3 mac_of(dvec3 c)
{
    dvec3 v = dvec3(tv_sdel.y - c.y, tv_sdel.z - c.z, c.x + tv_sdel.x);
    return dvec3(dot(dvec3(mrow0.xyz), v), dot(dvec3(mrow1.xyz), v),
                 dot(dvec3(mrow2.xyz), v)) / 4096.0LF;
}

dvec2 proj_of(dvec3 m)
{
    double z = max(m.z, 1e-9LF);
    return dvec2(dof_xy.x + m.x * dH.x / z, dof_xy.y + m.y * dH.x / z);
}

dvec2 snap_of(dvec2 s)
{
    return TV_SNAP != 0 ? floor(s) : s;
}

vec2 clip_of(dvec2 s)
{
    float nx = float(s.x) / pc.cdims.x;
    float ny = (float(s.y) - pc.cdims.z) / pc.cdims.y;
    if (TV_FULL_EXTENT != 0)
        return vec2((2.0 * nx - 1.0) / pc.cdims.w, 1.0 - 2.0 * ny);
    return vec2(pc.cbase.x + nx * pc.cbase.y, pc.cbase.z - ny * pc.cbase.w);
}

double cross2(dvec2 a, dvec2 b)
{
    return a.x * b.y - a.y * b.x;
}

// The game's near-face test on four corner depths.
bool near_canonical(double z0, double z1, double z2, double z3, bool f15, bool f16)
{
    double s0 = z0 > 0.0LF ? 4.0LF * z0 : 0.0LF;
    double s1 = z1 > 0.0LF ? 4.0LF * z1 : 0.0LF;
    double s2 = z2 > 0.0LF ? 4.0LF * z2 : 0.0LF;
    double s3 = z3 > 0.0LF ? 4.0LF * z3 : 0.0LF;
    double sum = s0 + s1 + s2 + s3;
    if (sum <= 0.0LF || f16 || sum >= 8192.0LF)
        return false;
    if (min(min(s0, s1), min(s2, s3)) < 320.0LF)
        return true;
    return !f15;
}

// The subdivided quad's nine nodes: corners 0-3, the edge midpoints 4-7, the centre 8.
dvec3 tv_node[9];
const int TV_SUB[16] = int[16](0, 4, 6, 8, 4, 1, 8, 7, 6, 8, 3, 5, 8, 7, 5, 2);
const int TV_EDGE_A[4] = int[4](0, 3, 0, 1);
const int TV_EDGE_B[4] = int[4](1, 2, 3, 2);

dvec2 hq_snap_screen(int node)
{
    dvec2 p = proj_of(tv_node[node]);
    if (TV_SNAP == 0)
        return p;
    if (node < 4 || node == 8)
        return floor(p);
    int a = TV_EDGE_A[node - 4], b = TV_EDGE_B[node - 4];
    if (tv_node[a].z < dnear.x || tv_node[b].z < dnear.x)
        return floor(p);
    dvec2 A = floor(proj_of(tv_node[a]));
    dvec2 B = floor(proj_of(tv_node[b]));
    dvec2 d = B - A;
    double len2 = dot(d, d);
    double t = len2 > 0.0LF ? clamp(dot(p - A, d) / len2, 0.0LF, 1.0LF) : 0.5LF;
    return A + t * d;
}

bool in_poly_rim(int r, int n, dvec2 p)
{
    bool inside = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        dvec2 a = rim_pv[16 * r + i], b = rim_pv[16 * r + j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
    }
    return inside;
}

double seg_dist(dvec2 p, dvec2 a, dvec2 b)
{
    dvec2 d = b - a;
    double len2 = dot(d, d);
    double t = len2 > 0.0LF ? clamp(dot(p - a, d) / len2, 0.0LF, 1.0LF) : 0.0LF;
    return length(p - (a + t * d));
}

// A face on the portal surface: the portal path draws it.
bool rim_classified(dvec2 s[3], double z[3])
{
    double H = rim_oxyH.z;
    if (H < 1.0LF)
        return false;
    int count = min(TV_RIM_COUNT, 6);
    for (int r = 0; r < count; r++) {
        dvec4 abc = rim_abc[r];
        if (abc.w == 0.0LF)
            continue;
        dvec3 V[3];
        double d[3];
        bool ok = true;
        for (int i = 0; i < 3; i++) {
            double inv = abc.x * s[i].x + abc.y * s[i].y + abc.z;
            if (!(inv > 1e-9LF)) {
                ok = false;
                break;
            }
            double vz = 16.0LF * z[i];
            V[i] = dvec3((s[i].x - rim_oxyH.x) * vz / H, (s[i].y - rim_oxyH.y) * vz / H, vz);
            d[i] = abs(vz - 1.0LF / inv);
        }
        if (!ok)
            continue;
        double dmin = min(d[0], min(d[1], d[2]));
        double dmax = max(d[0], max(d[1], d[2]));
        if (dmin > 400.0LF)
            continue;
        dvec2 uv[3];
        for (int i = 0; i < 3; i++) {
            dvec3 q = V[i] - rim_O[r].xyz;
            uv[i] = dvec2(dot(q, rim_U[r].xyz), dot(q, rim_W[r].xyz));
        }
        dvec4 bb = rim_bbox[r];
        double u0 = min(uv[0].x, min(uv[1].x, uv[2].x)), u1 = max(uv[0].x, max(uv[1].x, uv[2].x));
        double v0 = min(uv[0].y, min(uv[1].y, uv[2].y)), v1 = max(uv[0].y, max(uv[1].y, uv[2].y));
        if (u1 < bb.x - 600.0LF || u0 > bb.y + 600.0LF || v1 < bb.z - 600.0LF ||
            v0 > bb.w + 600.0LF)
            continue;
        int n = clamp(int(rim_nrm[r].w), 0, 16);
        bool touches = false;
        dvec2 mid_uv = (uv[0] + uv[1] + uv[2]) / 3.0LF;
        if (n >= 3) {
            touches = in_poly_rim(r, n, mid_uv);
            for (int i = 0; i < 3 && !touches; i++)
                touches = in_poly_rim(r, n, uv[i]);
            double reach = rim_knobs.z;
            if (!touches && reach > 0.0LF) {
                for (int i = 0; i < 3 && !touches; i++)
                    for (int e = 0, f = n - 1; e < n && !touches; f = e++)
                        touches = seg_dist(uv[i], rim_pv[16 * r + f], rim_pv[16 * r + e]) <= reach;
            }
        }
        if (!touches)
            continue;
        if (dmax > rim_knobs.x || dmin > rim_knobs.y)
            continue;
        dvec3 nrm = cross(V[1] - V[0], V[2] - V[0]);
        double len = length(nrm);
        if (len < 1e-9LF)
            continue;
        if (abs(dot(nrm / len, rim_nrm[r].xyz)) >= rim_knobs.w)
            return true;
    }
    return false;
}

// A face behind a cover polygon.
bool cover_dropped(dvec2 s[3], double z[3])
{
    int count = min(TV_COVER_COUNT, 6);
    dvec2 c = (s[0] + s[1] + s[2]) / 3.0LF;
    for (int k = 0; k < count; k++) {
        int n = int(cov_abc[k].w);
        if (n < 3)
            continue;
        n = min(n, 16);
        vec4 bb = cov_bbox[k];
        if (c.x < bb.x || c.y < bb.y || c.x > bb.z || c.y > bb.w)
            continue;
        bool inside = false;
        for (int i = 0, j = n - 1; i < n; j = i++) {
            dvec2 a = dvec2(cov_poly[16 * k + i].xy), b = dvec2(cov_poly[16 * k + j].xy);
            if ((a.y > c.y) != (b.y > c.y) && c.x < (b.x - a.x) * (c.y - a.y) / (b.y - a.y) + a.x)
                inside = !inside;
        }
        if (!inside)
            continue;
        double inv = cov_abc[k].x * c.x + cov_abc[k].y * c.y + cov_abc[k].z;
        if (!(inv > 1e-9LF))
            continue;
        if (16.0LF * (z[0] + z[1] + z[2]) / 3.0LF >= 1.0LF / inv - cov_margin.x)
            return true;
    }
    return false;
}

int dpcs_ch(int c8, int fc12, int ir0)
{
    int mac = c8 << 16;
    int ird = clamp(((fc12 << 12) - mac) >> 12, -32768, 32767);
    return clamp((mac + ir0 * ird) >> 16, 0, 255);
}

// The console's depth cue between the far and near colours, then the colour grade.
vec4 terrain_col(double z, vec4 far, vec4 near, bool fogged, int fog_ref, double fscale,
                 bool grade, vec4 gp, vec4 gq)
{
    vec4 c = far;
    if (fogged) {
        int ir0 = fog_ref - int(z * fscale);
        if (ir0 >= 4096) {
            c = near;
        } else if (ir0 > 0) {
            ivec3 f8 = ivec3(round(255.0 * far.rgb));
            ivec3 n8 = ivec3(round(255.0 * near.rgb));
            c = vec4(float(dpcs_ch(f8.r, n8.r << 4, ir0)), float(dpcs_ch(f8.g, n8.g << 4, ir0)),
                     float(dpcs_ch(f8.b, n8.b << 4, ir0)), 255.0) / 255.0;
        }
    }
    if (grade) {
        vec3 g = vec3(clamp(ivec3(gp.rgb * round(255.0 * c.rgb) + 255.0 * gq.rgb + 0.5), 0, 255));
        c = vec4(g / 255.0, c.a);
    }
    int dbg = (TV_FOG(1) >> 26) & 7;
    if ((TV_FOG(1) & (1 << 29)) != 0 && dbg == 4)
        c = near;
    if ((TV_FOG(1) & (1 << 29)) != 0 && dbg == 5)
        c = far;
    return vec4(c.rgb, 1.0);
}

void kill_vert()
{
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    vUV = vec2(0.0);
    vColor = vec4(0.0);
    vMat = uvec2(0u);
    vKoff = 0.0;
    vQ = 1.0;
    vHd = 0u;
}

vec4 unpack_rgb(uint c)
{
    return vec4(float(c & 255u), float((c >> 8) & 255u), float((c >> 16) & 255u), 255.0) / 255.0;
}

#ifdef TERRAIN_NEAR
struct ClipV {
    dvec3 m;
    vec4 col; // integer colour 0..255
    vec2 uv;
    dvec2 scr;
    bool valid;
};

ClipV cv_lerp_n(ClipV a, ClipV b, double zc)
{
    double t = clamp((zc - a.m.z) / (b.m.z - a.m.z), 0.0LF, 1.0LF);
    ClipV r;
    r.m = dvec3(mix(a.m.xy, b.m.xy, t), zc);
    r.col = floor(mix(a.col, b.col, float(t)) + 0.5);
    r.uv = mix(a.uv, b.uv, float(t));
    r.scr = dvec2(0.0LF);
    r.valid = false;
    return r;
}
#endif

void main()
{
    uint ff = inFaceFlags;
    uint vw = uint(inPos.w) & 0xFFFFu;
    int slot = int(ff & 511u);
    TerrainSector S = sec[slot];
    uint sf = floatBitsToUint(S.o.w);
    uint mat0 = inMat.x;
    bool lp = tv_bit(ff, 9);
    bool quad = tv_bit(ff, 14);
    bool hq = tv_bit(vw, 0);
    int gf = TV_FOG(1);
    bool fill = TV_PASS_SEL == 1;
#ifdef TERRAIN_NEAR
    bool near_sector = tv_bit(sf, 9);
#else
    bool near_sector = !tv_bit(sf, 9);
#endif
    // 1. Sector and pass.
    if (!tv_bit(sf, 0) || !near_sector || ((sf >> 12) & 7u) != (ff >> 29) ||
        (TV_MAT_PASS >= 0 && int(mat0 >> 24) != TV_MAT_PASS)) {
        kill_vert();
        return;
    }
    if (fill ? !(lp && tv_bit(sf, 5)) : (lp ? !tv_bit(sf, 2) : !tv_bit(sf, 1))) {
        kill_vert();
        return;
    }
    // 2. Corners in camera space.
    tv_sdel = dvec3(double(S.o.x) - dcam_xy.x, dcam_xy.y - double(S.o.y),
                    dcam_zf.x - double(S.o.z));
    vec3 qc[4] = vec3[4](vec3(inC0.xyz), vec3(inC0.w, inC1.x, inC1.y),
                         vec3(inC1.z, inC1.w, inC2.x), vec3(inC2.yzw));
    vec3 qpos = vec3(inPos.xyz);
#ifdef TERRAIN_ANIM
    float blend = float(dH.y);
    vec3 pc4[4] = vec3[4](vec3(inPrevC0.xyz), vec3(inPrevC0.w, inPrevC1.x, inPrevC1.y),
                          vec3(inPrevC1.z, inPrevC1.w, inPrevC2.x), vec3(inPrevC2.yzw));
    for (int i = 0; i < 4; i++)
        qc[i] = pc4[i] + (qc[i] - pc4[i]) * blend;
    qpos = vec3(inPrevPos.xyz) + (qpos - vec3(inPrevPos.xyz)) * blend;
#endif
    dvec3 cm[4];
    dvec2 cs[4];
    for (int i = 0; i < 4; i++) {
        cm[i] = mac_of(dvec3(qc[i]) * 0.25LF);
        cs[i] = proj_of(cm[i]);
    }
    double z0 = cm[0].z, z1 = cm[1].z, z2 = cm[2].z, z3 = cm[3].z;
    double z3p = quad ? z3 : z2;
    int nc = quad ? 4 : 3;
    double fscale = dcam_zf.y;
    int fog_ref = TV_FOG(0) + (tv_bit(ff, 10) ? 8192 : 0);
    // 3. Saturated corners for the winding test.
    bool close = false;
    for (int i = 0; i < nc; i++)
        close = close || cm[i].z < dspare.x / 8.0LF;
    dvec2 S4[4];
    for (int i = 0; i < 4; i++)
        S4[i] = close ? cs[i] : clamp(cs[i], dvec2(-1024.0LF), dvec2(1023.0LF));
    // 4. Winding.
    bool front, front2 = false;
    if (lp) {
        front = cross2(S4[1] - S4[0], S4[2] - S4[0]) > 0.0LF;
        if (quad)
            front2 = tv_bit(ff, 12) || cross2(S4[1] - S4[3], S4[2] - S4[3]) < 0.0LF;
    } else {
        dvec2 E = quad ? S4[3] : S4[2];
        double c = cross2(S4[1] - S4[0], E - S4[0]);
        if (tv_bit(ff, 13))
            c = -c;
        front = c >= 0.0LF;
        if (quad) {
            double c2 = cross2(S4[1] - S4[2], S4[3] - S4[2]);
            front2 = tv_bit(ff, 12) || (tv_bit(ff, 13) ? c2 >= 0.0LF : c2 <= 0.0LF);
        }
    }
    // 5. Low-detail admission and the far slot limit.
    if (lp && !fill) {
        if (tv_bit(sf, 4) && !tv_bit(ff, 11)) {
            kill_vert();
            return;
        }
        double slotv = (z0 + z1 + z2 + z3p) / 32.0LF;
        if ((gf & (1 << 5)) == 0 && slotv >= double(TV_FOG(2))) {
            kill_vert();
            return;
        }
        if (!((gf & (1 << 4)) != 0 && tv_bit(ff, 11))) {
            int admit = int((ff >> 19) & 31u);
            int s3 = (TV_FOG(0) >> 5) - 32;
            double a1 = slotv + double(8 * admit - s3);
            if (a1 < 0.0LF) {
                bool reach = false;
                for (int i = 0; i < nc; i++)
                    reach = reach || cm[i].z >= double(8 * (s3 - 8 * admit));
                if (a1 <= -32.0LF || !reach) {
                    kill_vert();
                    return;
                }
            }
        }
    }
    // 6. Fog cull of normal faces.
    if (!lp && (gf & (1 << 3)) != 0 && (z0 + z1 + z2 + z3p) * fscale >= 4.0LF * double(TV_FOG(0))) {
        kill_vert();
        return;
    }
    // 7. The fill pass: opaque faces wholly beyond the fog reference.
    if (fill) {
        bool beyond = ((mat0 >> 21) & 3u) == 0u;
        for (int i = 0; i < nc; i++)
            beyond = beyond && fog_ref - int(4.0LF * cm[i].z) <= 0;
        if (!beyond) {
            kill_vert();
            return;
        }
    }
    // 8. Near subdivision: one of the whole face and its four sub-quads survives.
    bool straddle = false;
#ifdef TERRAIN_NEAR
    for (int i = 0; i < nc; i++)
        straddle = straddle || cm[i].z <= 0.0LF;
#endif
    bool near = false;
    if (!lp && quad && !fill && (gf & 1) != 0 && (front || straddle) && tv_bit(ff, 17)) {
        near = (gf & (1 << 8)) != 0
                   ? max(z0, 0.0LF) + max(z1, 0.0LF) + max(z2, 0.0LF) + max(z3, 0.0LF) > 0.0LF
                   : near_canonical(z0, z1, z2, z3, tv_bit(ff, 15), tv_bit(ff, 16));
    }
    if (hq != near) {
        kill_vert();
        return;
    }
    // 9. Back faces.
    if (!near && !fill && !straddle) {
        bool cullable = lp ? (gf & (1 << 6)) != 0 : (gf & (1 << 2)) != 0;
        if (cullable && !front && !front2) {
            kill_vert();
            return;
        }
    }
    // The subdivided quad's nodes and this vertex's triangle.
    int sub = int((vw >> 1) & 3u), role = int((vw >> 3) & 3u);
    bool second = tv_bit(vw, 13);
    if (hq) {
        for (int i = 0; i < 4; i++)
            tv_node[i] = cm[i];
        tv_node[4] = (cm[0] + cm[1]) * 0.5LF;
        tv_node[5] = (cm[3] + cm[2]) * 0.5LF;
        tv_node[6] = (cm[0] + cm[3]) * 0.5LF;
        tv_node[7] = (cm[1] + cm[2]) * 0.5LF;
        tv_node[8] = (cm[0] + cm[1] + cm[2] + cm[3]) * 0.25LF;
    }
    int tri[3];
    if (hq) {
        int o = second ? 1 : 0;
        for (int i = 0; i < 3; i++)
            tri[i] = TV_SUB[4 * sub + o + i];
    } else if (!quad) {
        tri = int[3](0, 1, 2);
    } else if (lp) {
        tri = second ? int[3](1, 2, 3) : int[3](0, 1, 2);
    } else {
        tri = second ? int[3](1, 3, 2) : int[3](0, 1, 3);
    }
    bool cover_on = tv_bit(vw, 14) && TV_COVER_COUNT > 0;
    // 11. Materials and the texture fog ladder.
    uint mat = mat0, clut = inMat.y;
    vec2 uv = vec2(inUV.xy);
    bool textured = tv_bit(mat0, 23);
    bool ladder = !lp && !hq && textured && (gf & 2) != 0 && tv_bit(sf, 7);
    bool use_second = false;
    int delta = 0;
    if (ladder) {
        int t0k;
        if ((gf & (1 << 9)) != 0) {
            int irmax = 0;
            for (int i = 0; i < 4; i++)
                irmax = max(irmax, clamp(fog_ref - int((i == 3 ? z3p : cm[i].z) * fscale), 0, 4095));
            t0k = (15 - (irmax >> 8)) << 8;
        } else {
            int szsum = int(z0 * fscale) + int(z1 * fscale) + int(z2 * fscale) + int(z3p * fscale);
            t0k = ((szsum >> 7) << 5) - fog_ref + 4096;
        }
        if (t0k <= 0 && tv_bit(inMat.z, 23)) {
            use_second = true;
            mat = inMat.z;
            clut = inMat.w;
            uv = vec2(inUV.zw);
        } else if (t0k > 0) {
            delta = min(t0k >> 8, 15);
            if (delta > 0)
                clut = (clut & 0xFFFF0000u) | ((clut + uint(delta << 6)) & 0xFFFFu);
        }
    }
    // 12. HD entry, scroll and the material words.
    uint hd = 0u;
    if (hd_lad[TV_DYN(3)] != 0.0 && tv_bit(mat, 23)) {
        uint idx = clut >> 16;
        if (idx != 0u)
            hd = idx | (ladder ? 0x10000u : 0u) | ((ff >> 10) & 1u) << 17;
    }
    float scroll = 0.0;
    if (tv_bit(vw, 12)) {
        vec4 sd = sdv[(vw >> 5) & 127u];
        scroll = hq ? (sub < 2 ? sd.y : sd.z) : sd.x;
    }
    uv.y += scroll;
    uvec2 mw = uvec2(mat, (clut & 63u) * 16u | ((clut >> 6) & 511u) << 16);
    if ((gf & (1 << 29)) != 0)
        mw.y |= (ladder ? 1u << 10 : 0u) | (use_second ? 1u << 11 : 0u) | uint(delta) << 12 |
                (tv_bit(mat, 23) ? 0u : 1u << 25);
    // 13. The vertex's own point and screen position.
    dvec3 mo;
    dvec2 scr;
    if (hq) {
        int node = TV_SUB[4 * sub + role];
        mo = tv_node[node];
        scr = hq_snap_screen(node);
    } else {
        mo = mac_of(dvec3(qpos) * 0.25LF);
        scr = snap_of(proj_of(mo));
    }
    vec4 far = round(255.0 * inColFar) / 255.0;
    vec4 nearc = round(255.0 * inColNear) / 255.0;
    bool fogged = !lp && !hq;
    bool grade = lp && tv_bit(sf, 8);
    vec4 colour;
#ifdef TERRAIN_NEAR
    // Near-plane clip of this vertex's triangle; the corners other than this one take their
    // texture and colour from the context records.
    {
        int self = gl_VertexIndex % 3;
        ClipV tv[3];
        for (int k = 0; k < 3; k++) {
            int idx = tri[(self + k) % 3];
            ClipV c;
            vec2 cuv;
            vec4 cf, cn;
            if (k == 0) {
                cuv = uv - vec2(0.0, scroll);
                cf = far;
                cn = nearc;
            } else {
                uvec4 ctx = k == 1 ? inCtxAUV : inCtxBUV;
                uvec2 col = k == 1 ? inCtxACol : inCtxBCol;
                cuv = use_second ? vec2(ctx.zw) : vec2(ctx.xy);
                cf = unpack_rgb(col.x);
                cn = unpack_rgb(col.y);
            }
            cuv.y += scroll;
            c.m = hq ? tv_node[idx] : cm[idx];
            c.col = round(255.0 * terrain_col(c.m.z, cf, cn, fogged, fog_ref, fscale, grade,
                                              S.gp, S.gq));
            c.uv = cuv;
            c.valid = hq && TV_SNAP != 0;
            c.scr = c.valid ? hq_snap_screen(idx) : dvec2(0.0LF);
            tv[(self + k) % 3] = c;
        }
        ClipV outv[4];
        int n = 0;
        double zc = dnear.x;
        for (int attempt = 0; attempt < 16; attempt++) {
            n = 0;
            bool clipped = false;
            for (int e = 0; e < 3; e++) {
                ClipV a = tv[e], b = tv[(e + 1) % 3];
                bool ain = a.m.z >= zc, bin = b.m.z >= zc;
                if (ain && n < 4)
                    outv[n++] = a;
                if (ain != bin) {
                    clipped = true;
                    if (n < 4)
                        outv[n++] = cv_lerp_n(a, b, zc);
                }
            }
            bool far_out = false;
            if (clipped) {
                for (int i = 0; i < n; i++) {
                    if (outv[i].m.z == zc) {
                        dvec2 p = proj_of(outv[i].m);
                        far_out = far_out || abs(p.x - dof_xy.x) > 2048.0LF ||
                                  abs(p.y - dof_xy.y) > 2048.0LF;
                    }
                }
            }
            if (!far_out)
                break;
            zc *= 2.0LF;
        }
        if (n < 3) {
            kill_vert();
            return;
        }
        bool spare = tv_bit(vw, 15);
        if (spare && n != 4) {
            kill_vert();
            return;
        }
        int ot[3] = spare ? int[3](0, 2, 3) : int[3](0, 1, 2);
        dvec2 ts[3];
        double tz[3];
        for (int i = 0; i < 3; i++) {
            ClipV v = outv[ot[i]];
            ts[i] = v.valid ? v.scr : snap_of(proj_of(v.m));
            tz[i] = v.m.z;
        }
        if ((TV_RIM_COUNT > 0 && rim_classified(ts, tz)) || (cover_on && cover_dropped(ts, tz))) {
            kill_vert();
            return;
        }
        ClipV me = outv[ot[self]];
        mo = me.m;
        scr = ts[self];
        uv = me.uv;
        colour = me.col / 255.0;
    }
#else
    // 10. Portal rims and covers.
    if (TV_RIM_COUNT > 0 || cover_on) {
        dvec2 ts[3];
        double tz[3];
        for (int i = 0; i < 3; i++) {
            if (hq) {
                ts[i] = hq_snap_screen(tri[i]);
                tz[i] = tv_node[tri[i]].z;
            } else {
                ts[i] = snap_of(cs[tri[i]]);
                tz[i] = cm[tri[i]].z;
            }
        }
        if ((TV_RIM_COUNT > 0 && rim_classified(ts, tz)) || (cover_on && cover_dropped(ts, tz))) {
            kill_vert();
            return;
        }
    }
    // 16. Colour.
    colour = terrain_col(mo.z, far, nearc, fogged, fog_ref, fscale, grade, S.gp, S.gq);
#endif
    // 14. Key offset.
    float koff = 0.0;
    if ((gf & (1 << 7)) != 0 && !fill) {
        double k0 = z0, k1 = z1, k2 = z2, k3 = z3p;
        if (hq) {
            k0 = tv_node[TV_SUB[4 * sub]].z;
            k1 = tv_node[TV_SUB[4 * sub + 1]].z;
            k2 = tv_node[TV_SUB[4 * sub + 2]].z;
            k3 = tv_node[TV_SUB[4 * sub + 3]].z;
        }
        double ok = 4.0LF * (k0 + k1 + k2 + k3);
        if (near_canonical(k0, k1, k2, k3, !lp && tv_bit(ff, 15), !lp && tv_bit(ff, 16))) {
            koff = ((mat0 >> 21) & 3u) == 0u ? float(-(ok + 0.5LF)) : 0.0;
        } else {
            int keyslot = int((ff >> 24) & 31u);
            int slots = lp ? 64 + 8 * keyslot : 4 * keyslot;
            koff = float(ok + 128.0LF * double(slots) + 0.5LF);
        }
    }
    vMat = mw;
    vKoff = koff;
    vHd = hd;
    vec2 clip = clip_of(scr);
    // 15. The key pass writes the key-offset depth.
    if (TV_PASS_SEL == 2) {
        if (koff <= 0.25) {
            kill_vert();
            return;
        }
        float kv = max(koff - 0.5, 1.0);
        gl_Position = vec4(clip * kv, kv * kv / (kv + 4096.0), kv);
        float wq = AFFINE_UV ? 1.0 : max(16.0 * float(mo.z), 1.0);
        vUV = uv / wq;
        vQ = 1.0 / wq;
        vColor = vec4(1.0);
        return;
    }
    // 17. Position in the stored-depth encoding.
    float vzs = max(16.0 * float(mo.z), 1.0);
    float z = clamp(vzs / (vzs + 4096.0), 0.0, 0.9999);
    float vzo = max(4096.0 * z / max(1.0 - z, 1e-6), 1.0);
    float q = AFFINE_UV ? 1.0 : vzo / vzs;
    if (AFFINE_UV)
        gl_Position = vec4(clip, DEPTH_AFFINE ? (vzo - 1.0) / vzo : z, 1.0);
    else
        gl_Position = vec4(clip * vzo, DEPTH_AFFINE ? vzo - 1.0 : z * vzo, vzo);
    vUV = uv * q;
    vColor = colour * q;
    vQ = q;
}

#endif
