// core/native/paths/effects/path_dormant.cpp: what the dormant effect paths share: the census range,
// the capture into items, the census head, the polygon and line feeds, the owner's tracked pair.
#include "core/native/paths/effects/path_dormant.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gathers drawing packets from a guest buffer into caller-owned items, then turns those items into
// scene triangles. A capture decodes each packet and clears the rest of its item; a prediction can
// then add depth, owner and screen pivot, and the feeds apply any turn, scale and offset as they
// read the vertices. Lines must be decoded to two end points before they can be fed. The remaining
// helpers check an owner's snapshots, measure angle steps, test visibility and print census
// output.
struct Capture {
    DormantItem *items;
    int *count;
    int cap;
};

// Clearing the item leaves transformed at 0 and the offsets at zero, so an item nobody changes is
// fed at its captured position.
int take_item(void *user, const DecodedPrim *prim)
{
    Capture &c = *(Capture *)user;
    if (*c.count >= c.cap) return 0;
    DormantItem &it = c.items[(*c.count)++];
    memset(&it, 0, sizeof it);
    it.prim = *prim;
    // The mask accepts flat and shaded single lines, such as 0x42 and 0x52, and leaves out
    // polylines such as 0x48, whose packets have no fixed end.
    if ((prim->code & 0xE8u) == 0x40u) dormant_line_decode(&it.prim);
    if (prim->textured && prim->semi) it.blend = path_tpage_bpp((prim->tpage >> 5) & 3u, 1);
    return 1;
}

// The vertex k of an item: turned and scaled about the predicted screen point, then moved.
void item_point(const DormantItem &it, int k, float out[2])
{
    // Subtracting the pivot first makes it the fixed point of the turn and scale. An offset of (3,
    // 0) turned 90 degrees at scale 2 becomes (0, 6).
    double x = it.prim.x[k], y = it.prim.y[k];
    if (it.transformed) {
        const double dx = x - it.screen[0], dy = y - it.screen[1];
        x = it.screen[0] + (dx * it.turn_cos - dy * it.turn_sin) * it.scale;
        y = it.screen[1] + (dx * it.turn_sin + dy * it.turn_cos) * it.scale;
    }
    // The second end of a klass 1 line has its own offset, so the two ends can move independently.
    const double *off =
        k == 1 && it.klass == 1 && it.prim.vertex_count == 2 ? it.offset2 : it.offset;
    out[0] = (float)(x + off[0]);
    out[1] = (float)(y + off[1]);
}

} // namespace

void dormant_line_decode(DecodedPrim *p)
{
    p->gouraud = (p->code & 0x10) != 0;
    p->semi = (p->code & 0x02) != 0;
    p->vertex_count = 2;
    // A shaded line carries a second colour word before its second point, which moves that point
    // from word 3 to word 4. A flat line reuses its first colour for both ends.
    const uint32_t xy0 = p->raw[2], c1 = p->gouraud ? p->raw[3] : p->raw[1],
                   xy1 = p->gouraud ? p->raw[4] : p->raw[3];
    p->colour[0] = p->raw[1] & 0xFFFFFFu;
    p->colour[1] = c1 & 0xFFFFFFu;
    // Each half is sign-extended from 16 bits, so 0x0014FFF6 gives x = -10 and y = 20.
    p->x[0] = (float)(int16_t)(xy0 & 0xFFFFu);
    p->y[0] = (float)(int16_t)(xy0 >> 16);
    p->x[1] = (float)(int16_t)(xy1 & 0xFFFFu);
    p->y[1] = (float)(int16_t)(xy1 >> 16);
}

// The switch holds one frame or an inclusive range: "120" matches only frame 120, and "120-180"
// matches both ends too. Unset or empty text matches nothing.
bool dormant_census_due(EnvSwitch sw, uint32_t frame)
{
    const char *t = env_switch_text(sw);
    if (!t || !*t) return false;
    char *end = nullptr;
    const long first = strtol(t, &end, 10);
    long last = first;
    if (end && *end == '-') last = strtol(end + 1, nullptr, 10);
    return (long)frame >= first && (long)frame <= last;
}

// Appends after the items already counted, so several ranges can share one array, and returns just
// the number added. The walk's packet limit is the room left.
int dormant_capture(CPUState *cpu, uint32_t begin, uint32_t end, uint32_t max_tag_len,
                    int32_t max_raw_words, DormantItem *items, int *count, int cap,
                    uint32_t *code_hist, uint32_t *len_hist)
{
    const int before = *count;
    if (before >= cap) return 0;
    Capture c = {items, count, cap};
    PrimWalkOptions opt = {};
    opt.max_tag_len = max_tag_len;
    opt.max_raw_words = max_raw_words;
    opt.max_packets = cap - before;
    opt.code_hist = code_hist;
    opt.len_hist = len_hist;
    path_prim_walk(cpu, begin, end, &opt, take_item, &c);
    return *count - before;
}

// Prints no line end, so the caller can add to the line and must finish it.
void dormant_census_head(const char *head, const char *name, uint32_t begin, uint32_t end,
                         const DormantItem *items, int count)
{
    uint32_t codes[256] = {};
    for (int i = 0; i < count; i++)
        codes[items[i].prim.code]++;
    fprintf(stderr, "[%s f=%u%s%s] polybuf [%08X,%08X) %u bytes prims=%d codes:", head,
            tindrel_frame, name ? " " : "", name ? name : "", begin, end, end - begin, count);
    for (int c = 0; c < 256; c++)
        if (codes[c]) fprintf(stderr, " %02X:%u", c, codes[c]);
}

// Returns the number of triangles added: 2 for a quad, 1 for a triangle, and 0 for other shapes,
// including lines. All vertices share the item's single depth.
uint32_t dormant_feed_poly(const DormantItem &it)
{
    const int n = it.prim.vertex_count;
    if (n != 3 && n != 4) return 0;
    SceneVertex v[4];
    for (int k = 0; k < n; k++) {
        float p[2];
        item_point(it, k, p);
        v[k] = {p[0],
                p[1],
                it.depth,
                (float)it.prim.u[k],
                (float)it.prim.v[k],
                it.prim.colour[k] | 0xFF000000u,
                0};
    }
    SceneTri t;
    memset(&t, 0, sizeof t);
    if (it.prim.textured) {
        TexPageInfo ti;
        path_tpage_decode(it.prim.tpage, it.prim.clut, 0, &ti);
        t.textured = 1;
        t.tpage_x = ti.tpage_x;
        t.tpage_y = ti.tpage_y;
        t.clut_x = ti.clut_x;
        t.clut_y = ti.clut_y;
        t.bpp = ti.bpp;
    }
    t.blend = it.blend;
    if (n == 4) {
        particle_add_quad_tris(&t, v);
        return 2;
    }
    t.v[0] = v[0];
    t.v[1] = v[1];
    t.v[2] = v[2];
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    return 1;
}

// A line has no area, so particle_band widens it into four corners, the first two taking the near
// colour. The blend comes from the caller, not from the item.
uint32_t dormant_feed_line(const DormantItem &it, int32_t blend, int far_colour)
{
    float h[2], t[2], c[4][2];
    item_point(it, 0, h);
    item_point(it, 1, t);
    particle_band(h, t, c);
    const uint32_t near_rgb = it.prim.colour[0] | 0xFF000000u,
                   far_rgb = (far_colour ? it.prim.colour[1] : it.prim.colour[0]) | 0xFF000000u;
    SceneVertex v[4];
    for (int k = 0; k < 4; k++)
        v[k] = {c[k][0], c[k][1], it.depth, 0, 0, k < 2 ? near_rgb : far_rgb, 0};
    SceneTri tri;
    memset(&tri, 0, sizeof tri);
    tri.blend = blend;
    particle_add_quad_tris(&tri, v);
    return 2;
}

const InterpRecord *dormant_owner_pair(uint32_t owner, uint32_t need)
{
    const InterpRecord *r = interp_obj_find(owner);
    if (!r || !r->pair_valid || r->previous_time_ns == 0 ||
        r->previous_time_ns >= r->current_time_ns)
        return nullptr;
    // Snapshots more than one and a half ticks apart are refused, as a tick was probably missed:
    // with a 40 ms period, 60 ms passes and 61 ms does not.
    const int64_t period = canon_tick_period_ns();
    if (r->current_time_ns - r->previous_time_ns > period + period / 2) return nullptr;
    return r->length >= need ? r : nullptr;
}

// Takes the shorter way round a 256-step circle: from 250 to 10 the raw difference is -240, which
// becomes 16.
double dormant_angle_step(double a, double b)
{
    double d = std::fmod(b - a, 256.0);
    if (d > 128) d -= 256;
    if (d < -128) d += 256;
    return d;
}

// The flag belongs to the caller and keeps fn from being registered twice. Until the switch is on,
// each call tests it again.
void dormant_arm_report(EnvSwitch sw, int *armed, void (*fn)(void))
{
    if (*armed || !env_switch_on(sw)) return;
    *armed = 1;
    atexit(fn);
}

int32_t dormant_mode_blend(const DecodedPrim &mode)
{
    const uint32_t cmd = mode.raw_count > 1 ? mode.raw[1] : 0;
    return path_tpage_bpp((cmd >> 5) & 3u, 1);
}

// The screen point stored here is the pivot that item_point turns and scales about.
void dormant_take_prediction(DormantItem *it, const DormantPrediction &p)
{
    it->paired = 1;
    it->depth = it->tick_depth = p.depth;
    it->owner = p.owner;
    it->owner_state = p.state;
    memcpy(it->owner_pos, p.pos, sizeof p.pos);
    it->screen[0] = p.screen[0];
    it->screen[1] = p.screen[1];
}

// Near is included and far is not. With Z = 1000 and no margins, |X| must be below 750 and |Y|
// below about 333. The casts let margins passed as unsigned values act as negative ones.
bool dormant_in_view(double X, double Y, double Z, uint32_t near, uint32_t far, uint32_t margin_x,
                     uint32_t margin_y)
{
    if (Z < (int32_t)near || Z >= (int32_t)far) return false;
    return 4 * std::fabs(X) - 3 * Z - (int32_t)margin_x < 0 &&
           3 * std::fabs(Y) - Z - (int32_t)margin_y < 0;
}

// The helpers here keep no state between calls, so only the individual paths need resetting.
void dormant_paths_reset_for_test(void)
{
    glow_native_reset_for_test();
    glint_native_reset_for_test();
    zap_native_reset_for_test();
    tracers_native_reset_for_test();
    particles_native_reset_for_test();
}
