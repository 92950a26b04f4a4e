// core/native/paths/portal/path_portal_replay.cpp: the portal replay between presents. The game's portal
// functions run only on ticks; an in-between present redraws every capture of the last native
// RenderPortals with the present's camera: the rectangle re-extracted from the outline, written
// into the present's staged copy of the clip rectangle, the flat band and the dome as on a tick.
#include "core/host/base/env_switches.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Feeds the census line alone; no drawing depends on it.
struct ReplayState {
    uint32_t fires;
    uint32_t census_bucket; // frame / 100 at the last census line
    // Needed because bucket 0 is also the start value: without the flag, frames 0 to 99 would
    // print no line.
    int census_printed;
};
ReplayState s_r;

bool is_ram(uint32_t addr)
{
    return addr >= 0x80010000u && addr <= 0x801FFFFFu;
}

int32_t round_away(double v)
{
    return (int32_t)std::round(v);
}

} // namespace

// Blends entry by entry only if all nine moved by at most 1200, about 0.29 where 4096 is 1.0. One
// larger jump makes the whole matrix take the current values, so blended and unblended entries are
// not mixed. From 4000 to 4096 at alpha 0.5 the entry is 4048.
void portal_native_dome_matrix_lerp(const int32_t prev[9], int have_prev, const int32_t cur[9],
                                    float alpha, int interpolate, int32_t out[9])
{
    bool lerp = interpolate && have_prev;
    for (int i = 0; i < 9 && lerp; i++)
        lerp = std::abs(cur[i] - prev[i]) <= 1200;
    for (int i = 0; i < 9; i++)
        out[i] = lerp ? round_away(prev[i] + (double)(cur[i] - prev[i]) * alpha) : cur[i];
}

void portal_native_replay(CPUState *cpu, float alpha, int interpolate)
{
    int count = 0;
    uint32_t capframe = 0;
    const PortalCapture *caps = portal_native_captures(&count, nullptr, &capframe);
    // These tests come before the camera snapshot and the new scene frame, so a present with
    // nothing to replay changes neither.
    if (!native_owns_display() || count == 0 || !render_path_drawn_canon(RP_PORTAL)) return;
    NativeCamera *cam = portal_native_camera();
    // The loop projects each outline with this camera and takes eff_h from it, so the snapshot has
    // to come first.
    path_camera_snapshot(cpu, cam);

    s_r.fires++;
    const uint32_t frame = tindrel_frame;
    if (env_switch_on(ENV_LOAD_CENSUS) && (!s_r.census_printed || frame / 100 != s_r.census_bucket)) {
        s_r.census_printed = 1;
        s_r.census_bucket = frame / 100;
        fprintf(stderr, "[census f=%u PORTAL-REPLAY] fires=%u\n", frame, s_r.fires);
    }
    native_scene_begin_frame((int32_t)frame);

    int32_t cur[9], prev[9], dome[9];
    int prev_flag = 0;
    const int have_dome = portal_native_dome_matrices(cur, prev, &prev_flag);
    // dome is filled only here; the loop checks have_dome again before installing it.
    if (have_dome) portal_native_dome_matrix_lerp(prev, prev_flag, cur, alpha, interpolate, dome);

    // With a staged copy the rectangle goes there. Without one it is written to guest memory, so
    // the four words are saved now and put back after the loop.
    uint8_t *staged = (uint8_t *)subtick_view_stage(PORTAL_CLIP_RECT, 16);
    uint32_t saved_clip[4], saved_rot[5];
    for (int i = 0; i < 4 && !staged; i++)
        saved_clip[i] = cpu->read32(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i);
    // Installing the dome matrix overwrites exactly these five control words.
    memcpy(saved_rot, cpu->cop2_ctrl, sizeof saved_rot);

    const bool replay_dbg = env_switch_on(ENV_REPLAY_DBG) != 0;
    const bool reextract_dbg = env_switch_on(ENV_PORTAL_REEXTRACT_DBG) && frame % 20 == 0;
    const char *repr = env_switch_text(ENV_PORTAL_REPR);
    const bool flat_band = !(repr && repr[0] == 'd');
    for (int ci = 0; ci < count; ci++) {
        const PortalCapture &cap = caps[ci];
        // The order is y0, y1, x0, x1, as the clip rectangle is laid out. The captured values
        // stand when the capture has no portal or its outline projects to fewer than three points.
        int32_t rect[4] = {cap.y0, cap.y1, cap.x0, cap.x1};
        PortalScreenPoint pts[PORTAL_MAX_POINTS];
        const int n = cap.portal ? portal_native_project_outline(cpu, cam, cap.portal, pts) : 0;
        if (n > 2) {
            const double h = cam->eff_h, s = portal_native_aperture_margin(cpu, cap.portal);
            double reach = 0;
            float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
            for (int i = 0; i < n; i++) {
                // A margin of s at a given depth covers h * s / depth pixels: h 320, s 40 and
                // depth 640 make 20. Depths of 1 or less count as 1, and the widest reach over the
                // points pads all four sides.
                reach = std::max(reach, std::fabs(pts[i].depth > 1.0 ? h * s / pts[i].depth : h * s));
                x0 = std::min(x0, pts[i].sx);
                x1 = std::max(x1, pts[i].sx);
                y0 = std::min(y0, pts[i].sy);
                y1 = std::max(y1, pts[i].sy);
            }
            // Rounding outwards plus one spare pixel keeps the padded outline inside: a top edge
            // at 50.5 with a reach of 20 gives a pad of 21 and y0 = 29.
            const int32_t pad = (int32_t)std::ceil(reach) + 1;
            rect[0] = (int32_t)std::floor(y0) - pad;
            rect[1] = (int32_t)std::ceil(y1) + pad;
            rect[2] = (int32_t)std::floor(x0) - pad;
            rect[3] = (int32_t)std::ceil(x1) + pad;
        }
        for (int i = 0; i < 4; i++) {
            // The coordinate sits in the upper half of the word; the cast to unsigned comes before
            // the shift so that a negative value keeps its bits, -1 becoming 0xFFFF0000.
            const uint32_t w = (uint32_t)rect[i] << 16;
            if (staged)
                memcpy(staged + 4 * i, &w, 4);
            else
                cpu->write32(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i, w);
        }
        // The previews' tag carries the draw's kind: the tick's, so that an in-between present
        // tags each opening as the canonical one did (a revealed portal, no draw of the game's,
        // was drawn with kind 0).
        portal_native_set_draw_kind(cap.a0 ? cap.kind : 0);
        const bool dome_here = cap.is_dome && have_dome;
        if (dome_here) portal_native_install_matrix(cpu, dome);
        if (replay_dbg)
            fprintf(stderr,
                    "[replay f=%u] cap portal=%08X flat_a0=%08X skybox=%08X is_dome=%d "
                    "capturedrect=(%d,%d)-(%d,%d)\n",
                    frame, cap.portal, cap.a0, cap.sky, cap.is_dome, cap.x0, cap.y0, cap.x1, cap.y1);
        if (reextract_dbg) {
            fprintf(stderr, "[portal-reextract f=%u capframe=%u] cap %d/%d %s p=%08X rgb=%06X clip "
                            "y[%d,%d] x[%d,%d]%s\n",
                    frame, capframe, ci, count, cap.is_dome ? "DOME" : "flat", cap.portal,
                    cap.colour & 0xFFFFFFu, cap.y0, cap.y1, cap.x0, cap.x1, "");
            if (cap.is_dome) {
                int32_t m[9];
                const uint32_t *g = cpu->cop2_ctrl;
                path_matrix_from_words(g[0], g[1], g[2], g[3], g[4], m);
                // Row 0 of a pure rotation has length 4096; a blended matrix may come out somewhat
                // shorter.
                fprintf(stderr, "    |dome row0|=%.0f (≈4096?)\n",
                        std::sqrt((double)m[0] * m[0] + (double)m[1] * m[1] + (double)m[2] * m[2]));
            }
        }
        // A capture whose colour is 0xFFFFFFFF is drawn only if a0 is a RAM address; with any
        // other colour a0 is not tested.
        if (flat_band && !(cap.colour == 0xFFFFFFFFu && !is_ram(cap.a0)))
            portal_native_ot_band(cpu, cap.a0, 0, cap.portal, cap.colour, cap.ot_depth,
                                  cap.far_colour, cap.fade);
        if (cap.is_dome)
            portal_native_dome_gate(cpu, cap.sky, cap.ot_depth, 0, cap.far_colour, cap.fade);
    }

    // Undoes the matrix installs of the loop, so the game's next use of these registers finds its
    // own values.
    memcpy(cpu->cop2_ctrl, saved_rot, sizeof saved_rot);
    for (int i = 0; i < 4 && !staged; i++)
        cpu->write32(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i, saved_clip[i]);
}

void portal_native_replay_reset_for_test(void)
{
    s_r = ReplayState{};
}
