// core/native/paths/moby/moby_host_tri.h: triangles the host builds itself and sends through the
// moby emitter: the calling thread's face context set for an object or for a screen anchor,
// the camera those triangles use, the projection of a camera-space point and the emission of
// one triangle from three such points. Nothing in this system calls it; per thread (the face
// context and the anchor are the calling thread's), cameras read from the moby tables.
#pragma once
#include <cstdint>

struct CPUState;
struct NativeCamera;

// Sets the face context for object: its class (u16 at the profile's class offset), depth
// offset (signed byte 71; both 0 for object 0), HUD kind (2 static HUD range, 1 HUD range, 0
// otherwise) and focus flag (world objects only); clears the anchor, the vertex key and the
// face mode.
void moby_native_face_begin(CPUState *cpu, uint32_t object);
// Anchors the following triangles on the screen: the console camera with (x, y) as its screen
// offsets; HUD kind 2, focus 0.
void moby_native_face_screen_anchor(double x, double y);
// The camera for the current face context and its screen offsets (offsets[0] x, [1] y): the
// console camera with the anchor when one is set, else the console camera for an object in
// either HUD range and the moby camera for the rest, each with its own offsets.
const NativeCamera *moby_native_pick_camera(double offsets[2]);
// Projects the camera-space point p (z the view depth) with the picked camera into *sx, *sy.
// The result is the in-view flag of a projected vertex: 1 when the point lay near or behind the
// camera and was re-projected with the screen clamp, 0 when its plain projection stands.
int moby_native_project_point(const double p[3], float *sx, float *sy);
// Projects three camera-space points into vertex items (record -1) and emits one triangle with
// their colours and (u, v) pairs (uv: u0, v0, u1, v1, u2, v2), vertex key key and face mode 0.
void moby_native_emit_points(const double p[3][3], const uint32_t colour[3], const int32_t uv[6],
                             int32_t textured, int32_t tpage_x, int32_t tpage_y, int32_t clut_x,
                             int32_t clut_y, int32_t bpp, int32_t blend, uint32_t key);
