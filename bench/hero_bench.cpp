// bench/hero_bench.cpp: one ratio (lower is better). player_native_project over a two-part hero
// of 2 x 1,024 vertices and 4,000 triangles (the kit's guest image, the game's readers through
// the context's callbacks, the scene feed) against a plain loop that decodes the same vertex
// words from host memory and projects them with path_project_transform.
#include "bench/bench_pair.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/hero/path_player.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_hero.h"
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Rotation entries are fixed point with 12 fraction bits, so 4096 is 1.0.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t STREAM_A = 0x80100000u, STREAM_B = 0x80110000u;
const uint32_t MODEL = 0x80130000u, FACES = 0x80131000u, COLOURS = 0x80160000u;
enum { PART_VERTS = 1024, FACE_COUNT = 4000 };

// The plain loop's sum is stored here; the volatile write keeps the compiler from dropping that
// loop as dead code.
volatile float s_sink;

// Lays the part out as 32 columns by 32 rows, 8 units apart in the plane z = 0, so vertex i + 1 is
// the next column and i + 32 the next row.
std::vector<GfHeroVertex> grid(int32_t x0)
{
    std::vector<GfHeroVertex> v;
    for (int i = 0; i < PART_VERTS; i++) v.push_back({x0 + (i % 32) * 8, (i / 32) * 8, 0});
    return v;
}

// Takes the n bits of w from bit lo up as a two's complement number: with n = 10, raw 1020 has bit
// 9 set and gives 1020 - 1024 = -4. n must stay below 32, or the shift is undefined.
int32_t field(uint32_t w, uint32_t lo, uint32_t n)
{
    const uint32_t v = (w >> lo) & ((1u << n) - 1u);
    return (v & (1u << (n - 1))) ? (int32_t)v - (int32_t)(1u << n) : (int32_t)v;
}

} // namespace

int main()
{
    CPUState *cpu = gf_reset();
    gf_sine_table();
    gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
    // The screen offsets are 16.16 fixed point, which puts the centre at (160, 120).
    gf_gte_screen(160 << 16, 120 << 16, 256);
    gf_prim_buffer(0x80180000u, 0x801C0000u);
    const int32_t pos[3] = {4000, 0, 0};
    gf_hero(pos);
    const GfHeroHeader a = gf_hero_stream(STREAM_A, grid(0)), b = gf_hero_stream(STREAM_B, grid(-300));
    gf_hero_part(0, 1u << 14, a, a);
    gf_hero_part(1, 1u << 14, b, b);
    gf_hero_part(2, 0, {}, {});
    std::vector<GfHeroFace> faces;
    for (int f = 0; f < FACE_COUNT; f++) {
        GfHeroFace face = {};
        // Keeps v + 32 at 511 or less, inside one part's 1,024 vertices; the 4,000 faces therefore
        // repeat the same 480 triangles.
        const int v = f % 480;
        face.v[0] = v;
        face.v[1] = v + 1;
        face.v[2] = v + 32;
        face.v[3] = -1;
        face.two_sided = 1;
        faces.push_back(face);
    }
    gf_hero_faces(FACES, faces);
    gf_hero_model(0, MODEL, FACES, COLOURS, {0x00808080u});
    PlayerGameOps ops = player_game_ops();
    ops.frame_step = [](uint32_t, int32_t *) -> uint32_t { return PART_VERTS; };
    player_native_set_ops_for_test(&ops);

    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const HeroPartMatrix *part = nullptr;
    // An untimed first pass: the part transform and the counts read below come from it.
    player_native_project(cpu, 1);
    part = player_native_part_transform(0);
    // A model built only in part would do less work than the plain loop and make the ratio look
    // better than it is.
    if (!part || player_native_counts().verts != 2 * PART_VERTS || player_native_counts().tris < FACE_COUNT) {
        fprintf(stderr, "hero_bench: the model did not build (%d vertices, %d triangles)\n",
                player_native_counts().verts, player_native_counts().tris);
        return 1;
    }
    // Copied by value, so the plain loop's matrix stays fixed while the timed calls project again.
    const HeroPartMatrix body = *part;
    const uint32_t *words[2] = {(const uint32_t *)psx_guest_ptr(STREAM_A), (const uint32_t *)psx_guest_ptr(STREAM_B)};
    double path_s = 0, loop_s = 0;
    bench_best_pair(
        20,
        [&] {
            // Gives each timed call its own frame number.
            tindrel_frame++;
            player_native_project(cpu, 1);
        },
        [&] {
            float acc = 0;
            for (const uint32_t *w : words) {
                // The words hold steps from the previous vertex, so the running position restarts
                // at zero for each part.
                int32_t c[3] = {0, 0, 0};
                for (int i = 0; i < PART_VERTS; i++) {
                    c[2] += field(w[i], 21, 11);
                    // The y step is stored halved and negated: a field of -4 moves y by +8.
                    c[1] -= field(w[i], 0, 10) * 2;
                    c[0] -= field(w[i], 10, 11);
                    ProjectedVertex pv;
                    path_project_transform(body.matrix, body.translation, c[0], c[1], c[2], cam.ofx, cam.ofy, &cam,
                                           1, &pv);
                    acc += (float)pv.sx;
                }
            }
            s_sink = acc;
        },
        &path_s, &loop_s);
    printf("hero_bench: transform, walk and feed %.1f us, plain decode and projection %.1f us, ratio %.2f\n",
           path_s * 1e6, loop_s * 1e6, path_s / loop_s);
    player_native_set_ops_for_test(nullptr);
    return 0;
}
