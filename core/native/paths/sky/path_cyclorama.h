// core/native/paths/sky/path_cyclorama.h: the sky path. The game draws its sky in one function that
// walks the sky sectors of its g_Cyclorama record and writes flat and gouraud triangles rotated
// by a camera matrix only, so the sky stays at infinity. The hook lets that function run under
// the hook runner, rebuilds the same triangles from the same records, clips them at the near
// plane, projects them with the native camera (so the sky widens with the window) and feeds them
// to the scene as sky triangles; an in-between leg redraws them with the present's camera, the
// level transition takes the whole sky from here, the frame end carries the draw environment's
// clear colour into the scene, and TINDREL_CYC_VERIFY pairs the native triangles with the game's.
// Simulation thread only (hook and pre-call on the game fiber, the rest on the host fiber).
#pragma once
#include "core/native/paths/path_walk.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct NativeCamera;

enum : int {
    CYC_MAX_TRIS = 16384,
    CYC_MAX_VERTS = 4096,
    CYC_MAX_COLOURS = 4096,
    CYC_MAX_SECTORS = 1024,
    CYC_MAX_STRIPS = 8192,
};
enum : uint32_t { CYC_SCENE_TAG = 0x60000000u };

struct CycloramaVertex {
    float x, y;        // PSX screen pixels
    uint32_t colour;   // 0xBBGGRR
    uint8_t offscreen; // 0 for every built triangle; the verification counts set ones
};
struct CycloramaTri {
    CycloramaVertex v[3];
    int32_t gouraud; // the face's colour indices are not all equal
};

// The feature row "cyclorama_native": its init writes the hook from the game profile.
const FeatureModule *cyclorama_native_module(void);
void cyclorama_native_init(const HostOptions *opts);
// 0 when the runner declined (the game's function then runs as usual), else 1.
int cyclorama_native_hook(CPUState *cpu, uint32_t addr);
// Before the game's function: the call's group and matrices; returns the standard flag (the
// call used the camera's own two matrices).
int cyclorama_native_pre_call(CPUState *cpu, uint32_t native_on, uint32_t verify_on);
// Rebuilds the triangle buffer: group < 0 every sector, else that occlusion group's sectors.
// fade 0 keeps the stored colours (unless the profile asks the build to read the fade itself).
void cyclorama_native_build(CPUState *cpu, int32_t group, const int32_t first[9],
                            const int32_t second[9], uint32_t far_colour, int32_t fade);
// The near clip at z = 1 (at most two triangles appended) and the projection of one triangle
// (at most one), both against cam.
void cyclorama_native_clip_tri(const ClipVertex v[3], int32_t gouraud, const NativeCamera *cam);
void cyclorama_native_project_tri(const ClipVertex v[3], int32_t gouraud, const NativeCamera *cam);
// Appends the buffer to the current scene (the background colour even when isolated out).
void cyclorama_native_feed(CPUState *cpu);
// The in-between leg at alpha in [0, 1]; interpolate false snaps (a camera cut).
void cyclorama_native_inter(CPUState *cpu, float alpha, int interpolate);
// The whole sky with the camera's matrices and the game's fade, at most max triangles as nine
// words {x0, x1, x2, y0, y1, y2 (f32), colour0, colour1, colour2}; the number copied.
int cyclorama_native_tris(CPUState *cpu, uint32_t *out, int max);
// The frame end's step: the current draw environment's background clear into the scene.
void cyclorama_native_clear_from_drawenv(void);
// TINDREL_CYC_VERIFY.
int cyclorama_native_verify_enabled(void);

// Format 0 sky sector words, as the build reads them (the portal previews' domes read them too).
// The vertex of one vertex word against the sector's base (x, y, z).
void cyclorama_native_vertex_word(uint32_t word, int32_t bx, int32_t by, int32_t bz, double out[3]);
// The three indices of a face word (vertex or colour word: the same bit positions).
void cyclorama_native_face_word(uint32_t word, uint32_t out[3]);

// The buffer as the last build left it (tests, the verification).
const CycloramaTri *cyclorama_native_buffer(int *count);
// Tests: forgets the capture, the buffer, the once-per-process lines and the cached switches.
void cyclorama_native_reset_for_test(void);
