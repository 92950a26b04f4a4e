// core/native/paths/terrain/terrain_tunables.h: the terrain settings several terrain parts share (the
// portal plane margin, the four portal-rim values, the high-detail scale), the high-detail face
// test, and the portal-rim classification: whether a projected terrain triangle lies on the rim
// of a portal's opening (nearly in its plane, close to its outline).
// The settings are read on first use and kept (a negative high-detail scale is read again at
// each use). The rim frames are built by terrain_native_rim_prepare on the simulation thread;
// the classification reads them.
#pragma once
#include <cstdint>

struct TerrainTri;

enum : int32_t {
    PORTAL_PLANE_POINTS = 16,
    TERRAIN_RIM_PORTALS = 6,
};

// One portal handed to the terrain: its screen-space inverse-depth plane (1/z = a sx + b sy + c),
// depths, the projected outline and the outline in camera space (world units).
struct PortalPlane {
    uint32_t portal; // guest address of the portal record
    double a, b, c;
    double back_depth;
    double ot_live, ot_push;
    float min_x, min_y, max_x, max_y;
    float x[PORTAL_PLANE_POINTS], y[PORTAL_PLANE_POINTS];
    int32_t n;
    double cx[PORTAL_PLANE_POINTS], cy[PORTAL_PLANE_POINTS], cz[PORTAL_PLANE_POINTS];
    int32_t point_count;
};

float terrain_native_plane_margin(void);
double terrain_native_rim_eps(void);
double terrain_native_rim_near(void);
double terrain_native_rim_reach(void);
double terrain_native_rim_angle_cos(void);
double terrain_native_hq_scale(void);

// The high-detail face test of four view depths (a triangle passes its third again as d).
int terrain_native_hq_face(double a, double b, double c, double d, uint32_t face_flags);

// Builds the rim frames of the frame's portals (at most 6 kept) for its projection.
void terrain_native_rim_prepare(const PortalPlane *planes, int32_t count, double h, double centre_x,
                                double centre_y);
// The frame of one portal for unit normal n: origin, in-plane axes, outline in plane
// coordinates; 0 when it cannot be built.
int terrain_native_rim_frame(const PortalPlane *plane, const double n[3], double origin[3],
                             double u[3], double v[3], double outline[PORTAL_PLANE_POINTS][2]);
// The frame of prepared portal i: the plane's unit normal, the origin (outline point 0), the
// in-plane axes, the outline in (u, v) and its bounds, in world units; null when portal i had
// no valid frame.
struct TerrainRimFrame {
    int valid;
    double n[3], origin[3], u[3], v[3];
    double outline[PORTAL_PLANE_POINTS][2];
    double umin, umax, vmin, vmax;
};
const TerrainRimFrame *terrain_native_rim_frame_of(int32_t i);
// The rim verdict: 0 a rim triangle of some portal; else the smallest of the bits 1 outline,
// 2 plane, 4 angle over the portals that consider it; 0xFFFFFFFF when none does.
uint32_t terrain_native_rim_classify(const TerrainTri *tri);
// Even-odd test of (x, y) against count (x, y) pairs; 0 for count <= 0.
int terrain_native_point_in_polygon(const double (*points)[2], int32_t count, double x, double y);

// Tests: the settings are read again at their next use.
void terrain_native_tunables_reset_for_tests(void);
