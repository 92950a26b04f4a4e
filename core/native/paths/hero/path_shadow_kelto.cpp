// core/native/paths/hero/path_shadow_kelto.cpp: the hero-shadow path: hook, fan build, feed,
// in-between leg, dump, verification and the decal reconstruction lines.
#include "core/native/paths/hero/path_shadow_kelto.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/hero/path_shadow.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rebuilds the hero's ground shadow from game memory as a triangle fan and, on request, measures
// it against the packets the game itself produced. The hook lets the game routine run first, then
// captures its packets, builds the fan into one shared list and feeds that list to the native
// scene; the in-between leg repeats only the build and the feed. A build begins by emptying the
// list, so one that stops early leaves nothing to feed. The switches are read on first use and
// then cached.
struct Switches {
    int read;
    int player;
    double bias;
};

Switches s_sw;
HeroShadowTri s_tris[HERO_SHADOW_MAX_TRIS];
int32_t s_tri_count;
// Kept outside the build so that tests can read them back. A build that returns early leaves the
// previous values here, although the triangle count is already 0.
int32_t s_rim_r[HERO_SHADOW_RIM], s_rim_h[HERO_SHADOW_RIM];
int s_dump_done, s_lines;
uint32_t s_decal_count;

SrendState s_state;
const SrendDesc KELTO_DESC = {.path = RP_SHADOW,
                              .span = "shadow.srend",
                              .srend = shadow_kelto_native_srend,
                              .verify_enabled = shadow_native_verify_enabled,
                              .state = &s_state};
// The zero entry ends the list, so it has to stay last.
FeatureHook s_hooks[2] = {{HERO_SHADOW_HOOK, shadow_kelto_native_hook, 0}, {0, nullptr, 0}};
const FeatureModule KELTO_MODULE = {"shadow_kelto_native", nullptr, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}
uint32_t rd8(CPUState *cpu, uint32_t addr)
{
    return cpu->read8(cpu, addr) & 0xFFu;
}

// Accepts the cached RAM window with its mirrors, 8 MB from 0x80000000. Null and uncached
// addresses fail, which is what stops a pointer walk at an empty link. Only the start address is
// tested, not the length of what is read from it.
bool in_ram(uint32_t addr)
{
    return addr >= 0x80000000u && addr <= 0x807FFFFFu;
}

void read_switches(void)
{
    // The first call fixes both values for the run; only the test reset makes them be read again.
    // An unset or empty bias text gives 1.0, which leaves depths unchanged.
    if (s_sw.read) return;
    s_sw.read = 1;
    s_sw.player = env_switch_on(ENV_SHADOW_PLAYER);
    const char *b = env_switch_text(ENV_SHADOW_BIAS_KELTO);
    s_sw.bias = b && *b ? atof(b) : 1.0;
}

// Each link of the lookup is kept: the build needs just the record, while the dump prints the
// header and the word to show where a lookup stopped.
struct Keyframe {
    uint32_t header, word, record;
};

// The keyframe record of (animation, keyframe) of the hero model; record 0 when any link is
// missing or the word names an unbound stream handle.
Keyframe keyframe(CPUState *cpu, uint32_t model, uint32_t anim, uint32_t key)
{
    Keyframe k = {};
    k.header = rd32(cpu, model + 0x38u + 4u * anim);
    if (!in_ram(k.header)) return k;
    k.word = rd32(cpu, k.header + 0x24u + 4u * key);
    // Only the low 21 bits of the word go to the resolver; the full word stays in k.word for the
    // dump.
    k.record = vstream_resolve_field(k.word & 0x1FFFFFu, 1);
    return k;
}

void point_of(const float p[3], HeroShadowTri &t, int k)
{
    t.sx[k] = p[0];
    t.sy[k] = p[1];
    t.z[k] = p[2];
}

// Undoes the projection to test the published inverse matrix: the projected shadow point is
// carried back to world space and printed beside the true position. The two should agree up to
// rounding, unless the projection clamped the point.
void decal_debug(const NativeCamera &cam, const int32_t m[9], const double v[3],
                 const ShadowDecalParams &dp, const int32_t pos[3])
{
    float c[3];
    shadow_project_point(m, nullptr, cam.ofx, cam.ofy, &cam, v[0], v[1], v[2], c);
    const double z = c[2], h = cam.eff_h;
    // Screen offset back to view space: 40 pixels from the centre at depth 1024 with h 256 is 40 x
    // 1024 / 256 = 160.
    const double w[3] = {(c[0] - cam.ofx) * z / h, (c[1] - cam.ofy) * z / h, z};
    auto row = [&](int r) {
        return (dp.inverse[r][0] * w[0] + dp.inverse[r][1] * w[1] + dp.inverse[r][2] * w[2]) /
               4096.0;
    };
    // The rows come back in the order of v in the build: row 0 is camera y minus y, row 1 camera z
    // minus z, row 2 x minus camera x. Hence the plus on the first sum and the minus on the other
    // two.
    fprintf(stderr,
            "[shdecal-dbg] recon=(%.0f %.0f %.0f) truth=(%d %d %d) sxy=(%.0f %.0f) vz=%.0f\n",
            cam.pos[0] + row(2), cam.pos[1] - row(0), cam.pos[2] - row(1), pos[0], pos[1], pos[2],
            (double)c[0], (double)c[1], z);
    fprintf(stderr,
            "[shdecal-dbg] C=[%d %d %d; %d %d %d; %d %d %d] of=(%.0f %.0f) h=%.0f camy=%d gy=%d\n",
            m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], cam.ofx, cam.ofy, h,
            (int32_t)cam.pos[1], pos[1]);
}

void dump(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t sh = gp.hero_shadow, hero = kelto_hero_address;
    fprintf(stderr, "\n=== [shadow-kelto-dump f=%u] ===\n", tindrel_frame);
    fprintf(stderr,
            "  KeltoShadow: overwater=%d pos=(%d,%d,%d)  +0x08=%08X +0x0C=%08X +0x1C=%08X\n",
            (int32_t)rd32(cpu, sh + 0x24), (int32_t)rd32(cpu, sh + 0x10),
            (int32_t)rd32(cpu, sh + 0x14), (int32_t)rd32(cpu, sh + 0x18), rd32(cpu, sh + 0x08),
            rd32(cpu, sh + 0x0C), rd32(cpu, sh + 0x1C));
    // Both halfwords pack two keyframes: the low bytes choose animation and key of A, the high
    // bytes those of B.
    const uint32_t sel = cpu->read16(cpu, hero + 0x18) & 0xFFFFu,
                   key = cpu->read16(cpu, hero + 0x1E) & 0xFFFFu;
    fprintf(stderr,
            "  g_Kelto: heading(+0x0E)=%d selX(+0x18)=%04X selY(+0x1E)=%04X factor(+0x24)=%d\n",
            (int)rd8(cpu, hero + 0x0E), sel, key, (int)rd8(cpu, hero + 0x24));
    const uint32_t model = rd32(cpu, HERO_SHADOW_MODEL_POINTER);
    fprintf(stderr, "  g_Models[0]=%08X  camera pos=(%d,%d,%d)\n", model,
            (int32_t)rd32(cpu, gp.camera_position), (int32_t)rd32(cpu, gp.camera_position + 4),
            (int32_t)rd32(cpu, gp.camera_position + 8));
    if (in_ram(model)) {
        const Keyframe a = keyframe(cpu, model, sel & 0xFF, key & 0xFF);
        const Keyframe b = keyframe(cpu, model, sel >> 8, key >> 8);
        fprintf(stderr, "  nav: subA=%08X subB=%08X vdA=%08X->%08X vdB=%08X->%08X\n", a.header,
                b.header, a.word, a.record, b.word, b.record);
        fprintf(stderr, "  keyframe A words: %08X %08X   B words: %08X %08X\n",
                a.record ? rd32(cpu, a.record) : 0u, a.record ? rd32(cpu, a.record + 4) : 0u,
                b.record ? rd32(cpu, b.record) : 0u, b.record ? rd32(cpu, b.record + 4) : 0u);
    }
    fprintf(stderr, "  ring D_8006E268[0..15]:\n   ");
    for (int i = 0; i < 16; i++) {
        fprintf(stderr, " %08X", rd32(cpu, HERO_SHADOW_RING + 4u * (uint32_t)i));
        if (i == 7) fprintf(stderr, "\n   ");
    }
    fprintf(stderr, "\n  scratch 0x1F800000..0xA0 (post-call):\n");
    for (uint32_t line = 0; line < 10; line++) {
        fprintf(stderr, "    +%02X:", line * 16);
        for (uint32_t w = 0; w < 4; w++)
            fprintf(stderr, " %08X", rd32(cpu, 0x1F800000u + line * 16 + w * 4));
        fprintf(stderr, "\n");
    }
    shadow_capture_dump("shadow-kelto");
    fprintf(stderr, "=== end shadow-kelto-dump ===\n\n");
}

// Builds the fan anew, so the comparison works even when the hook fed nothing. This overwrites the
// shared list and publishes the decal block again.
void verify(CPUState *cpu)
{
    shadow_kelto_native_capture(cpu);
    int32_t g3[SHADOW_CAPTURE_MAX], ng3 = 0;
    for (int32_t j = 0; j < shadow_capture_count(); j++) {
        const DecodedPrim *p = shadow_capture_prim(j);
        // The fan is untextured and made of triangles, so other captured packets are left out. The
        // indexes keep capture order, because the comparison pairs triangles by position in the
        // list.
        if (!p->textured && p->vertex_count == 3) g3[ng3++] = j;
    }
    // Counted before the early return, so lines with nothing to compare also use up the limit.
    s_lines++;
    if (ng3 == 0 || s_tri_count == 0) {
        fprintf(stderr, "[shadow-kelto f=%u] VACUOUS native=%d G3=%d (nothing compared)\n",
                tindrel_frame, s_tri_count, ng3);
        return;
    }
    const int32_t cmp = std::min(ng3, s_tri_count);
    double sum = 0, worst = 0;
    int32_t over2 = 0, mismatch = 0;
    for (int32_t i = 0; i < cmp; i++) {
        const HeroShadowTri &t = s_tris[i];
        const DecodedPrim &p = *shadow_capture_prim(g3[i]);
        double tw = 0;
        for (int k = 0; k < 3; k++) {
            // Corner error is |dx| + |dy|, not the straight distance: 1.5 across and 1 down counts
            // as 2.5 and puts the triangle over the 2 pixel mark.
            const double e = std::fabs(t.sx[k] - p.x[k]) + std::fabs(t.sy[k] - p.y[k]);
            sum += e;
            tw = std::max(tw, e);
            if ((t.colour[k] & 0xFFFFFFu) != (p.colour[k] & 0xFFFFFFu)) mismatch++;
        }
        worst = std::max(worst, tw);
        if (tw > 2) over2++;
    }
    fprintf(stderr,
            "[shadow-kelto f=%u] native=%d G3=%d cmp=%d mean|dSXY|=%.2f worst=%.1fpx over2px=%d/%d "
            "rgbMismatch=%d\n",
            tindrel_frame, s_tri_count, ng3, cmp, sum / (3.0 * cmp), worst, over2, cmp, mismatch);
}

} // namespace

int shadow_player_enabled(void)
{
    read_switches();
    return s_sw.player;
}

double shadow_bias_kelto(void)
{
    read_switches();
    return s_sw.bias;
}

const FeatureModule *shadow_kelto_native_module(void)
{
    return &KELTO_MODULE;
}

// The runner calls this through the descriptor to execute the game's own routine. The address
// argument is ignored because the module has a single hook.
void shadow_kelto_native_srend(CPUState *cpu, uint32_t)
{
    path_module_calls()->call_required(cpu, HERO_SHADOW_HOOK);
}

void shadow_kelto_native_capture(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t sh = gp.hero_shadow, hero = kelto_hero_address;
    s_tri_count = 0;
    // A positive word at +0x24, printed as overwater by the dump, means no shadow. This comes
    // before the decal block is published, so the renderer gets no new block from this call.
    if ((int32_t)rd32(cpu, sh + 0x24) > 0) return;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    int32_t m[9];
    memcpy(m, cam.matrix, sizeof m);
    const int32_t pos[3] = {(int32_t)rd32(cpu, sh + 0x10), (int32_t)rd32(cpu, sh + 0x14),
                            (int32_t)rd32(cpu, sh + 0x18)};
    // The game's axis order for this matrix is y, z, x, with the first two taken as camera minus
    // shadow. Each difference wraps to 16 bits: 40000 becomes -25536.
    const double v[3] = {(double)(int16_t)((int32_t)cam.pos[1] - pos[1]),
                         (double)(int16_t)((int32_t)cam.pos[2] - pos[2]),
                         (double)(int16_t)(pos[0] - (int32_t)cam.pos[0])};
    double c[3];
    // The centre in view space, used below as the translation of all rim points, so that the fan
    // turns about the shadow's own position.
    path_matrix_apply(m, v[0], v[1], v[2], &c[0], &c[1], &c[2]);
    float centre[3];
    shadow_project_point(m, nullptr, cam.ofx, cam.ofy, &cam, v[0], v[1], v[2], centre);
    ShadowDecalParams dp;
    shadow_publish_decal_params(cpu, &cam, m, cam.ofx, cam.ofy, cam.eff_h, &dp);
    // The switch is tested first, so the counter moves only while debugging is on; calls 0, 64,
    // 128 and so on print.
    if (env_switch_text_fresh(ENV_SHADOW_DECAL_DEBUG) && s_decal_count++ % 64 == 0)
        decal_debug(cam, m, v, dp, pos);

    const uint32_t heading = rd8(cpu, hero + 0x0E);
    // The heading byte indexes 2-byte entries, 256 to a turn. The cosine sits 128 bytes further
    // on, which is 64 entries or a quarter turn.
    const int32_t s = shadow_sine_at(cpu, gp.sine_table + 2u * heading);
    const int32_t co = shadow_sine_at(cpu, gp.sine_table + 2u * heading + 128u);
    int32_t col0[3], col2[3], m2[9];
    // Turns columns 0 and 2 by the heading and keeps column 1, the height axis. Both are computed
    // from the unturned m; the centre was projected with m as well, since a turn about it does not
    // move it.
    shadow_rotate_columns(m, co, 0, s, col0);
    shadow_rotate_columns(m, -s, 0, co, col2);
    for (int r = 0; r < 3; r++) {
        m2[3 * r] = col0[r];
        m2[3 * r + 1] = m[3 * r + 1];
        m2[3 * r + 2] = col2[r];
    }

    const uint32_t model = rd32(cpu, HERO_SHADOW_MODEL_POINTER);
    if (!in_ram(model)) return;
    const uint32_t sel = cpu->read16(cpu, hero + 0x18) & 0xFFFFu,
                   key = cpu->read16(cpu, hero + 0x1E) & 0xFFFFu;
    const int32_t f = (int32_t)rd8(cpu, hero + 0x24);
    const Keyframe a = keyframe(cpu, model, sel & 0xFF, key & 0xFF);
    // An unbound stream handle resolves to 0: no record to read the radii from.
    if (!a.record) return;
    int32_t r[9], h[9];
    // Blends in sixteenths with integers: 80 and 96 at f = 4 give (80 x 12 + 96 x 4) >> 4 = 84.
    // With f = 0 keyframe B is not looked up, so a missing B cannot cancel the shadow.
    if (f != 0) {
        const Keyframe b = keyframe(cpu, model, sel >> 8, key >> 8);
        if (!b.record) return;
        for (int j = 0; j < 8; j++)
            r[j] = ((int32_t)rd8(cpu, a.record + j) * (16 - f) +
                    (int32_t)rd8(cpu, b.record + j) * f) >>
                   4;
    } else {
        for (int j = 0; j < 8; j++)
            r[j] = (int32_t)rd8(cpu, a.record + j);
    }
    // Heights are signed bytes from the shadow record, unlike the unsigned radii from the
    // keyframe.
    for (int j = 0; j < 8; j++)
        h[j] = (int8_t)rd8(cpu, sh + j);
    // The ninth entry repeats the first, so the midpoint after point 7 lies between 7 and 0.
    r[8] = r[0];
    h[8] = h[0];
    // Either word being nonzero shrinks radii and heights to three quarters, rounding down: 85
    // becomes 255 >> 2 = 63, and -5 becomes -4.
    const bool scale = rd32(cpu, sh + 0x08) || rd32(cpu, sh + 0x0C);
    for (int j = 0; j < 8; j++) {
        int32_t r0 = r[j], r1 = r[j + 1], h0 = h[j], h1 = h[j + 1];
        if (scale) {
            r0 = (r0 * 3) >> 2;
            r1 = (r1 * 3) >> 2;
            h0 = (h0 * 3) >> 2;
            h1 = (h1 * 3) >> 2;
        }
        // Eight stored points become sixteen: even slots hold a point, odd slots the average with
        // its neighbour, taken after the shrink.
        s_rim_r[2 * j] = r0;
        s_rim_r[2 * j + 1] = (r0 + r1) >> 1;
        s_rim_h[2 * j] = h0;
        s_rim_h[2 * j + 1] = (h0 + h1) >> 1;
    }
    float rim[HERO_SHADOW_RIM][3];
    for (int l = 0; l < HERO_SHADOW_RIM; l++) {
        const uint32_t w = rd32(cpu, HERO_SHADOW_RING + 4u * (uint32_t)l);
        // Signed halves of a ring word: the high one runs along local x, the low one along local
        // z. Word 0x00001000 with radius 80 gives x = 0 and z = 4096 x 80 / 1024 = 320.
        const double X = (int16_t)(w & 0xFFFFu), Y = (int16_t)(w >> 16);
        shadow_project_point(m2, c, cam.ofx, cam.ofy, &cam, Y * s_rim_r[l] / 1024.0,
                             4.0 * s_rim_h[l], X * s_rim_r[l] / 1024.0, rim[l]);
    }
    // Sixteen triangles fit well within the limit of 64. The modulo closes the fan, joining rim 15
    // to rim 0.
    for (int k = 0; k < HERO_SHADOW_RIM && s_tri_count < HERO_SHADOW_MAX_TRIS; k++) {
        HeroShadowTri &t = s_tris[s_tri_count++];
        point_of(centre, t, 0);
        point_of(rim[k], t, 1);
        point_of(rim[(k + 1) % HERO_SHADOW_RIM], t, 2);
        t.colour[0] = 0x608080u;
        t.colour[1] = t.colour[2] = 0;
    }
}

void shadow_kelto_native_feed(int32_t slot) { hero_shadow_feed_fan(s_tris, s_tri_count, slot); }

void hero_shadow_feed_fan(const HeroShadowTri *tris, int32_t count, int32_t slot)
{
    const double bias = shadow_bias_kelto();
    native_scene_begin_frame((int32_t)tindrel_frame);
    // A negative slot counts as 0, and 12 bits keep the slot clear of the tag's top nibble: slot 5
    // gives 0x70050001.
    native_scene_set_tag(SHADOW_KELTO_TAG | ((uint32_t)(slot < 0 ? 0 : slot) & 0xFFFu) << 16);
    for (int32_t i = 0; i < count; i++) {
        const HeroShadowTri &s = tris[i];
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++)
            t.v[k] = {s.sx[k], s.sy[k], shadow_scene_depth(s.z[k], 1.0, bias),
                      0.0f,    0.0f,    s.colour[k] | 0xFF000000u,
                      0.0f};
        t.blend = 3;
        native_scene_add_tri(&t, SCENE_CAT_SHADOW, 0);
    }
    // Clears the tag so that triangles added later do not carry it.
    native_scene_set_tag(0);
}

int shadow_kelto_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &KELTO_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    int32_t slot = 0;
    // Recorded before the switches are looked at, so the hero path has its record even when
    // nothing is drawn natively. An empty packet range means the routine drew no shadow, and
    // nothing is recorded.
    if (end > begin) slot = player_native_record_shadow();
    if (!native_on && !verify_on) return path_srend_done(&KELTO_DESC);
    if (end > begin) {
        shadow_capture_prims(cpu, begin, end);
        if (native_on && render_path_enabled(RP_SHADOW) && shadow_player_enabled()) {
            shadow_kelto_native_capture(cpu);
            if (s_tri_count > 0) shadow_kelto_native_feed(slot);
        }
    }
    if (verify_on && end > begin && tindrel_frame >= shadow_verify_frame()) {
        if (!s_dump_done) {
            s_dump_done = 1;
            dump(cpu);
        }
        if (s_lines < SHADOW_LINE_LIMIT) verify(cpu);
    }
    return path_srend_done(&KELTO_DESC);
}

// Reads the camera and the shadow record afresh, but neither runs the game routine nor records a
// call; the caller names the slot of an earlier record.
void shadow_kelto_native_inter(CPUState *cpu, int32_t slot)
{
    if (!path_should_feed(RP_SHADOW) || !shadow_player_enabled()) return;
    shadow_kelto_native_capture(cpu);
    if (s_tri_count > 0) shadow_kelto_native_feed(slot);
}

int32_t shadow_kelto_native_tri_count(void)
{
    return s_tri_count;
}

const HeroShadowTri *shadow_kelto_native_tris(void)
{
    return s_tris;
}

void shadow_kelto_native_rim(int32_t radius[HERO_SHADOW_RIM], int32_t height[HERO_SHADOW_RIM])
{
    memcpy(radius, s_rim_r, sizeof s_rim_r);
    memcpy(height, s_rim_h, sizeof s_rim_h);
}

void shadow_kelto_native_reset_for_test(void)
{
    // Forces the switches to be read again. The triangles themselves stay, hidden by the zero
    // count.
    s_sw = {};
    s_tri_count = 0;
    memset(s_rim_r, 0, sizeof s_rim_r);
    memset(s_rim_h, 0, sizeof s_rim_h);
    s_dump_done = s_lines = 0;
    s_decal_count = 0;
    s_state = {};
}
