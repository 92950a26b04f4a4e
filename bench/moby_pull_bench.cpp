// bench/moby_pull_bench.cpp: two ratios (lower is better). The moby vertex pull of a model of
// 255 vertices blended between two keyframes, 32,768 vertices in all, against a plain loop
// applying the same matrix and divide to the same vertices from a host array; a face-set hit
// against four guest reads through the context's read callbacks.
#include "bench/bench_pair.h"
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/runtime/memory.h"
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Guest addresses spaced so nothing overlaps: a keyframe writes 8 bytes at its key and 255 words,
// 1,020 bytes, at its stream.
const uint32_t HEADER = 0x80110000u, KEY_A = 0x80111000u, KEY_B = 0x80111100u;
const uint32_t STREAM_A = 0x80120000u, STREAM_B = 0x80130000u, LIST = 0x80140000u;
// The count goes into the top byte of a keyframe word, so 255 is the largest that fits. 32,768
// makes 128 full pulls of 255 and a last one of 128.
const int32_t VERTICES = 255, TOTAL = 32768;

// Volatile, so the compiler must keep the stores and the work that feeds them.
volatile uint32_t s_sink;

uint32_t vword(int32_t x, int32_t y, int32_t z)
{
    return ((uint32_t)z & 0x7FFu) << 21 | ((uint32_t)x & 0x7FFu) << 11 | ((uint32_t)(y / 2) & 0xFFFu);
}

void keyframe(CPUState *cpu, uint32_t key, uint32_t stream, int32_t offset, std::vector<double> *host)
{
    psx_write32(cpu, key, stream);
    psx_write32(cpu, key + 4, (uint32_t)VERTICES << 24);
    for (int32_t i = 0; i < VERTICES; i++) {
        // A grid of 64 columns: vertex 130 lands in column 2 of row 2, so x is -240 plus the
        // offset, y is 32 (128 once multiplied by 4) and z is 16.
        const int32_t x = (i % 64) * 8 - 256 + offset, y = (i / 64) * 16, z = (i % 7) * 4;
        psx_write32(cpu, stream + 4u * (uint32_t)i, vword(x, y * 4, z));
        if (host) host->insert(host->end(), {(double)x, (double)(y * 4), (double)z});
    }
}

} // namespace

int main()
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    psx_write32(cpu, HEADER + 4, 0x00010000u);
    psx_write32(cpu, HEADER + 8, (uint32_t)VERTICES);
    std::vector<double> host;
    keyframe(cpu, KEY_A, STREAM_A, 0, &host);
    // Shifted by 16 in x so the blend has two different inputs. No host copy is taken, so the
    // plain loop transforms keyframe A alone and does no blending.
    keyframe(cpu, KEY_B, STREAM_B, 16, nullptr);

    NativeCamera cam = {};
    cam.h = cam.eff_h = 256;
    cam.fov_factor = 1;
    cam.ofx = 256;
    cam.ofy = 120;
    MobyPullInput in = {};
    in.header_a = in.header_b = HEADER;
    in.keyframe_a = KEY_A;
    in.keyframe_b = KEY_B;
    in.w0 = 0x2000;
    in.scale_override = -1;
    in.pos[2] = 2000;
    in.matrix[0] = in.matrix[4] = in.matrix[8] = 4096;
    in.camera = &cam;
    std::vector<MobyProjVertex> out(VERTICES);
    std::vector<float> plain(2 * VERTICES);
    double t_pull = 0, t_plain = 0;
    bench_best_pair(
        5,
        [&] {
            // The pull's return value drives the loop, so it has to be positive for the loop to
            // end; n never exceeds the 255 entries of out.
            for (int32_t done = 0; done < TOTAL;) {
                const int32_t n = TOTAL - done < VERTICES ? TOTAL - done : VERTICES;
                done += moby_native_prim_pull(cpu, &in, out.data(), n);
            }
            s_sink = (uint32_t)out[0].sx;
        },
        [&] {
            for (int32_t done = 0; done < TOTAL;) {
                const int32_t n = TOTAL - done < VERTICES ? TOTAL - done : VERTICES;
                for (int32_t i = 0; i < n; i++) {
                    const double *p = &host[3 * (size_t)i];
                    double x, y, z;
                    path_matrix_apply(in.matrix, p[0], p[1], p[2], &x, &y, &z);
                    // Host z starts at 0, so this offset keeps the divides below away from zero.
                    z += 8000;
                    plain[2 * (size_t)i] = (float)(cam.eff_h * x / z + cam.ofx);
                    plain[2 * (size_t)i + 1] = (float)(cam.eff_h * y / z + cam.ofy);
                }
                done += n;
            }
            s_sink = (uint32_t)plain[0];
        },
        &t_pull, &t_plain);
    printf("moby vertex pull, %d blended vertices: %.3f ms, %.2fx the time of the plain loop (%.3f ms)\n",
           TOTAL, t_pull * 1e3, t_pull / t_plain, t_plain * 1e3);

    // One face: a length of 8 bytes, then its two words, the first with corners 5, 6 and 7.
    psx_write32(cpu, LIST, 8);
    psx_write32(cpu, LIST + 4, 5u << 22 | 6u << 13 | 7u << 4 | 1u);
    psx_write32(cpu, LIST + 8, 0x00202020u);
    // Called once untimed, so the timed calls find the set already built.
    moby_native_face_set_static(cpu, LIST);
    double t_hit = 0, t_reads = 0;
    bench_best_pair(
        200000,
        [&] { s_sink = (uint32_t)moby_native_face_set_static(cpu, LIST)->face_count; },
        [&] {
            uint32_t sum = 0;
            for (uint32_t k = 0; k < 4; k++) sum += cpu->read32(cpu, LIST + 4 * k);
            s_sink = sum;
        },
        &t_hit, &t_reads);
    printf("moby face-set hit: %.1f ns, %.2fx the time of four guest reads (%.1f ns)\n", t_hit * 1e9,
           t_hit / t_reads, t_reads * 1e9);
    moby_native_face_set_reset();
    return 0;
}
