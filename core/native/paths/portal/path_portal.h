// core/native/paths/portal/path_portal.h: the portal path. The game's RenderPortals walks its portal
// records and, for each visible gate, calls one of three draw functions that fill the opening
// with the destination's sky. The module hooks all four, lets each run, captures every draw
// (16 a frame) with the portal it belongs to, and hands the frame's portals to the terrain as
// screen-space inverse-depth planes. The geometry here (portal search, outline and its nudge,
// projection, world and fitted planes, the OT band depth) is the console-scale geometry the game
// uses. Simulation thread only (hooks on the game fiber).
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct NativeCamera;

// The game's addresses (Keltovar's own; not from the game profile).
enum : uint32_t {
    PORTAL_RENDER_FN = kelto_portal_render_address,
    PORTAL_CLOSE_FN = kelto_portal_close_address,         // kind 0
    PORTAL_SECONDARY_FN = kelto_portal_secondary_address, // kind 1
    PORTAL_BLENDED_FN = kelto_portal_blended_address,     // kind 2
    PORTAL_COUNT_WORD = kelto_portal_count_address,
    PORTAL_TABLE = kelto_portal_table_address,         // six portal pointers (entries may be 0)
    PORTAL_CLIP_RECT = kelto_portal_clip_rect_address, // four words: bits 16-31 are y0, y1, x0, x1
    PORTAL_OT_DEPTH = kelto_portal_ot_depth_address,
    PORTAL_YAW = kelto_portal_yaw_address,
    PORTAL_PITCH = kelto_portal_pitch_address,
    PORTAL_CAMERA_ANGLES = kelto_camera_angles_address, // two words
    PORTAL_PRIM_POINTER = kelto_prim_alloc_address,
};
enum : int {
    PORTAL_TABLE_SIZE = 6,
    PORTAL_MAX_POINTS = 16,
    PORTAL_MAX_CAPTURES = 16,
    PORTAL_MAX_FOUND = 8,
};

// One captured portal draw.
struct PortalCapture {
    uint32_t portal; // the portal record, 0 when none was found
    uint32_t a0;     // the draw call's a0 (0 for a revealed portal)
    uint32_t colour; // 24-bit RGB, or 0xFFFFFFFF: taken from a0 when drawing
    uint32_t sky;    // the sky record drawn as a dome, 0 when none
    int32_t is_dome;
    int32_t kind; // 0 close, 1 secondary, 2 blended
    uint32_t ot_depth;
    uint32_t far_colour; // 24-bit RGB
    double fade;         // 0..1
    int32_t y0, y1, x0, x1;
};

// A projected outline point.
struct PortalScreenPoint {
    float sx, sy;
    double depth; // view depth
};

const FeatureModule *portal_native_module(void);
void portal_native_init(const HostOptions *opts);

// 0 when declined (the game's function runs as usual), else 1.
int portal_native_render_hook(CPUState *cpu, uint32_t addr);
int portal_native_close_hook(CPUState *cpu, uint32_t addr);
int portal_native_secondary_hook(CPUState *cpu, uint32_t addr);
int portal_native_blended_hook(CPUState *cpu, uint32_t addr);
// The per-call driver of the three draw functions: runs the guest function, then captures.
int portal_native_draw(CPUState *cpu, const char *name, uint32_t trampoline, int kind);

// Geometry at the module camera's console scale.
uint32_t portal_native_find_portal(CPUState *cpu, uint32_t a0, double sx, double sy);
// The outline as world points (x, y, z); 0 when npts is outside 3..16.
int portal_native_read_outline(CPUState *cpu, uint32_t portal, double out[][3], int nudge);
// The view depth of a world point; sx and sy its projection.
double portal_native_project_point(const NativeCamera *cam, double x, double y, double z,
                                   double *sx, double *sy);
// 0 when npts is outside 3..16 or a point has view depth <= 1.
int portal_native_project_outline(CPUState *cpu, const NativeCamera *cam, uint32_t portal,
                                  PortalScreenPoint out[PORTAL_MAX_POINTS]);
int portal_native_project_outline_raw(CPUState *cpu, const NativeCamera *cam, uint32_t portal,
                                      PortalScreenPoint out[PORTAL_MAX_POINTS]);
// The largest view depth of the outline; -1 without points.
double portal_native_max_depth(CPUState *cpu, const NativeCamera *cam, uint32_t portal, int nudge);
bool portal_native_world_plane(CPUState *cpu, const NativeCamera *cam, uint32_t portal, double *a,
                               double *b, double *c);
bool portal_native_fit_depth_plane(const PortalScreenPoint *pts, int n, double *a, double *b,
                                   double *c);
// The OT band depth of a projected outline (its mean view depth in OT steps of 128).
double portal_native_ot_band_depth(const PortalScreenPoint *pts, int n);

// The terrain's two operations: the frame's portal planes, and whether a portal surface was
// drawn in the last two frames.
int portal_native_planes(CPUState *cpu, const NativeCamera *cam, PortalPlane *out, int max);
bool portal_native_recent(void);
// The dump switch on and the frame at least TINDREL_PORTAL_FRAME.
bool portal_native_dump_active(void);
// The extended-detail display policy active and TINDREL_NOLOD_PORTAL_DOME on.
bool portal_native_nolod_dome(void);

// ---- Preview helpers ----

// A clipped dome vertex: screen position and colour channels.
struct PortalClipVertex {
    float x, y, r, g, b;
};
// View depth to scene depth: d / (d + 4096) in single precision; 1/4097 below 1.
float portal_native_zmap(double d);
// Each 8-bit channel moved toward target by fraction (truncating); fraction <= 0 the colour.
uint32_t portal_native_rgb_lerp(uint32_t colour, uint32_t target, double fraction);
// One Sutherland-Hodgman step on axis (0 x, 1 y); keep_greater keeps >= bound, else <= bound.
// out holds at least 2 x n vertices; the output count.
int portal_native_clip_axis(const PortalClipVertex *in, int n, PortalClipVertex *out, int axis,
                            float bound, int keep_greater);
// S Rx Ry Rz from the camera angle halfwords, the pitch and the yaw words, in 4.12.
void portal_native_preview_matrix(CPUState *cpu, int32_t out[9]);
// Each vertex moved by its distance along its two edges' inward normals; negative distances
// move outwards and never downwards.
void portal_native_offset_outline(const PortalScreenPoint *pts, int n, const double *dist,
                                  float *out_x, float *out_y);
// The aperture rim width: TINDREL_PORTAL_APERTURE_MARGIN (40), 0 for levels 14 and 62..64.
double portal_native_aperture_margin(CPUState *cpu, uint32_t portal);
// 8192 when ot_live >= 40960 unless TINDREL_PORTAL_SKY_OTPUSH is 0; else 0.
double portal_native_ot_push(double ot_live);
// TINDREL_PORTAL_SKY_DEPTH applied to one depth: "o" limits it to zmap(ot_live), "r" replaces
// it by min(1, zmap(matched + ot_push + TINDREL_PORTAL_SKY_EPS)); a zero source changes nothing.
float portal_native_sky_depth(float depth, double ot_live, double matched, double ot_push);

// ---- Preview drawing (scene triangles tagged 0x90000000 | kind, value the sky record) ----

struct SceneTri;
// A fill triangle: as portal mask first while no aperture was drawn, then as content.
void portal_native_emit(const SceneTri *tri);
// The flat preview: the rectangle, or the outline with its aperture, rim and depths.
void portal_native_ot_band(CPUState *cpu, uint32_t a0, int secondary, uint32_t portal,
                           uint32_t colour, uint32_t ot_value, uint32_t far, double t);
// The mask of the opening; 1 when drawn.
int portal_native_aperture(CPUState *cpu, uint32_t portal, const PortalScreenPoint *pts, int n,
                           int have_plane, double a, double b, double c);
// The band between the outline and its outward offset by dist.
void portal_native_rim(const PortalScreenPoint *pts, int n, const double *dist, uint32_t colour,
                       int category);

// The dome of a sky record clipped to the guest clip rectangle (widened to the found portal's
// outline), with its aperture; the GTE rotation words give the rotation. The OT live depth from
// the guest word when ot_from_guest, else ot_value x 128. 1 when drawn, 0 for an empty rectangle.
int portal_native_dome(CPUState *cpu, uint32_t sky, uint32_t ot_value, int ot_from_guest,
                       uint32_t far, double t);
// The dome unless TINDREL_PORTAL_REPR asks for flat previews (then 0, nothing drawn).
int portal_native_dome_gate(CPUState *cpu, uint32_t sky, uint32_t ot_value, int ot_from_guest,
                            uint32_t far, double t);
// After the game's RenderPortals at widened or no-LOD views: the portals the game culled.
void portal_native_reveal(CPUState *cpu);
// Nine 4.12 elements into the five GTE rotation words (two per word, element 8 alone).
void portal_native_install_matrix(CPUState *cpu, const int32_t m[9]);

// ---- Replay between presents (path_portal_replay.cpp) ----

// Redraws the last RenderPortals' captures with the present's camera.
void portal_native_replay(CPUState *cpu, float alpha, int interpolate);
// The present's dome matrix: previous + (current - previous) x alpha when interpolating with a
// previous matrix and no element moved by more than 1200, else the current one.
void portal_native_dome_matrix_lerp(const int32_t prev[9], int have_prev, const int32_t cur[9],
                                    float alpha, int interpolate, int32_t out[9]);
// The kind of the draw being made (the low bits of the previews' tag), which the replay sets
// per capture as the tick's draw had it.
void portal_native_set_draw_kind(int kind);
// The module camera (the replay refreshes it) and the frame's dome matrices: the current
// matrix's flag, the previous one's in *prev_flag.
NativeCamera *portal_native_camera(void);
int portal_native_dome_matrices(int32_t cur[9], int32_t prev[9], int *prev_flag);

// The frame's captures, the valid flag and the capture frame (the replay, tests).
const PortalCapture *portal_native_captures(int *count, int *valid, uint32_t *frame);
// Tests: forgets every capture, counter, flag and cached switch (the replay's too).
void portal_native_reset_for_test(void);
void portal_native_replay_reset_for_test(void);
