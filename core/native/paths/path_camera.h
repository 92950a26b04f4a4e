// core/native/paths/path_camera.h: the render paths' shared geometry kit: the game camera's
// snapshot, the console's 4.12 fixed-point matrices, the projection (a plain perspective divide
// and a form that repeats the geometry processor's saturating divide), the game's sine table,
// texture-page words, depth cue and colour blends, the screen winding, and the FOV census.
// Everything is pure apart from the census counters and the guest reads; the guest reads go
// through the CPU context's memory callbacks (so a sub-tick present reads its staged view) and
// belong to the simulation thread. The census may be counted from any thread.
#pragma once
#include <atomic>
#include <cstdint>

struct CPUState;

// One snapshot of the game camera per use.
struct NativeCamera {
    int32_t matrix[9];           // row-major, sign-extended 4.12
    double pos[3];               // the game camera's world position
    double eff_pos[3];           // this present's interpolated position, else pos
    uint32_t interpolated;       // 1 when eff_pos came from interpolation
    double ofx, ofy;             // screen offsets in pixels
    double h;                    // projection-plane distance in pixels
    double fov_factor;           // scale on top of h (1: the console's projection)
    double eff_h;                // h x fov_factor
    float stretch;               // the native display's horizontal widen factor
    float left_bound, right_bound; // the widened range of the 512-pixel screen
    uint32_t stretched;          // stretch > 1.0001 or fov_factor < 1
};

struct CameraBasis {
    float position[3]; // the effective position
    float rows[3][3];  // the matrix rows, each of unit length (a row shorter than 1e-6 as it is)
    uint32_t valid;    // 1 once written
};

struct ProjectedVertex {
    double sx, sy;    // screen position
    double x, y, z;   // the camera-space point before any clamping
    uint32_t saturated;
};

struct TexPageInfo {
    int32_t tpage_x, tpage_y; // pixels
    int32_t clut_x, clut_y;   // pixels
    int32_t bpp;              // 4, 8, 16; 32 for a texture the host supplies (the raw case)
    int32_t abr;              // blend mode
    int32_t colour_mode;
    int32_t raw;              // -1 unless the raw case
};

// ---- Camera ----

// The first call of the process reads TINDREL_FOV_CENSUS and, when on, registers the census
// report at exit. Simulation thread.
void path_camera_snapshot(CPUState *cpu, NativeCamera *out);
// The copy with effective H = H and FOV factor 1: the console's own projection, for consumers
// that must match the game's primitives.
void path_camera_copy(const NativeCamera *src, NativeCamera *dst);
void path_camera_basis(const NativeCamera *cam, CameraBasis *out);

// ---- Guest matrices and fixed point ----

// The five words of a console MATRIX at addr, unpacked as path_matrix_from_words does.
void path_read_guest_matrix(CPUState *cpu, uint32_t addr, int32_t out[9]);
void path_matrix_from_words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                            int32_t out[9]);
// (m x v) x 2^-12 in doubles.
void path_matrix_apply(const int32_t m[9], double x, double y, double z, double *ox, double *oy,
                       double *oz);
// C = (A B) >> 12 per element, 64-bit products, arithmetic shift; c may alias a or b.
void path_matrix_mul(const int32_t a[9], const int32_t b[9], int32_t c[9]);

// ---- Projection ----

// The plain perspective divide of m x p + t (t null: zero) with the camera's effective H; a
// point on the camera plane divides by 1. sx and sy are always written; saturated (when given)
// is 1 outside the 16-bit range, at z' <= 0 or where H >= 2 z'. The camera-space z'.
double path_project(const int32_t m[9], const double t[3], double x, double y, double z, double ofx,
                    double ofy, const NativeCamera *cam, double *sx, double *sy,
                    int32_t *saturated);
// The geometry processor's saturating divide carried into the widened projection, for a
// camera-space point; with clamp_screen, sx and sy are kept to [-1024, 1023].
void path_project_clamped(double x, double y, double z, double ofx, double ofy,
                          const NativeCamera *cam, int clamp_screen, ProjectedVertex *out);
// m x p x 2^-12 + t (t null: zero), then path_project_clamped.
void path_project_transform(const int32_t m[9], const double t[3], double x, double y, double z,
                            double ofx, double ofy, const NativeCamera *cam, int clamp_screen,
                            ProjectedVertex *out);
// The camera's matrix on (p[1], p[2], p[0]), its offsets, no screen clamp.
void path_camera_project(const NativeCamera *cam, const double p[3], ProjectedVertex *out);

// ---- Colours ----

// The console's depth-cue step on one channel: c the 8-bit near channel, f the far channel with
// four fraction bits (the far-colour register form, channel x 16), ir0 the 4.12 factor. 0..255.
int32_t path_depth_cue(int32_t c, int32_t f, int32_t ir0);
// Per channel of 0xBBGGRR: a + (b - a) t 2^-12 + 0.5 truncated, clamped to 0..255; top byte 0.
uint32_t path_rgb_lerp412(uint32_t a, uint32_t b, int32_t t);
// The game's far (fog) colour as 0xBBGGRR (8-bit channels); 0 when the profile has none.
uint32_t path_guest_far_colour(CPUState *cpu);

// ---- The game's sine table (256 steps a turn; cos i = entry i + 64) ----

// Interpolated between entries; without a table sin 0 and cos 4096.
void path_guest_sincos(CPUState *cpu, double angle, double *sin_out, double *cos_out);
// The same, each rounded half away from zero.
void path_guest_sincos_rounded(CPUState *cpu, double angle, int32_t *sin_out, int32_t *cos_out);
// The pairs (T[a], T[a+64]) for the angles in bits 16-23, 8-15 and 0-7, in that order.
void path_guest_sincos3(CPUState *cpu, uint32_t packed, int32_t out[6]);
// The turn from angle a to b: false (outputs 1, 0) when a equals b or sin^2 + cos^2 of a is
// below 1.
bool path_guest_angle_delta(CPUState *cpu, double a, double b, double *cos_out, double *sin_out);
// out = M x Ry x Rx x Rz from the three (sin, cos) pairs of path_guest_sincos3.
void path_rotation_from_angles(const int32_t m[9], const int32_t sincos[6], int32_t out[9]);

// ---- Texture words ----

// flags bit 0: a colour mode 3 page is a texture the host supplies (the raw case).
void path_tpage_decode(uint32_t tpage, uint32_t clut, uint32_t flags, TexPageInfo *out);
// Modes 0-2 give 1-3; mode 3 gives 2 when flag is 1, else 4.
int32_t path_tpage_bpp(uint32_t mode, int32_t flag);

// ---- Screen geometry ----

// Twice the signed area; with round = 1 the coordinates are first rounded, ties to even.
double path_winding2d(double x0, double y0, double x1, double y1, double x2, double y2, int round);

// ---- FOV census ----

// Five pairs (count, count under the effective H), then four single counters; the report's
// names in order. The projections and the particle, terrain and moby paths count here.
struct FovCensus {
    std::atomic<uint32_t> raw_sat, raw_sat_eff;
    std::atomic<uint32_t> gte_sat, gte_sat_eff;
    std::atomic<uint32_t> part_cap, part_cap_eff;
    std::atomic<uint32_t> moby_near, moby_near_eff;
    std::atomic<uint32_t> terrain_unr, terrain_unr_eff;
    std::atomic<uint32_t> sxy_bound, bb_untagged, reveal_admitted, reveal_spec_solo;
};
enum : int { FOV_CENSUS_COUNTERS = 14 };
extern FovCensus fov_census;
// Set by the first camera snapshot of the process; nothing counts while it is 0.
extern std::atomic<int> fov_census_on;

// Adds 1 while the census is on. Any thread.
inline void fov_census_count(std::atomic<uint32_t> &counter)
{
    if (fov_census_on.load(std::memory_order_relaxed))
        counter.fetch_add(1, std::memory_order_relaxed);
}
// The report line "[fov-census] raw_sat=N/effN ..." to stderr (the exit handler's line).
void fov_census_report(void);
