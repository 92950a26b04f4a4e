// bench/game_models_bench.cpp: two ratios (lower is better). The moby face walk over a stream of
// 8,192 textured 20-byte records through the context's read callbacks against memcpy of the
// stream's bytes; kelto_object_key for 4,096 objects at the class-rank worst case (the records
// between 11,264 and 22,528 bytes below the primitive buffer's end, all of one class, outside the
// slot state) against a plain loop reading the same class words.
#include "bench/bench_pair.h"
#include "core/native/game_objects.h"
#include "core/native/paths/game_models.h"
#include "core/runtime/memory.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const uint32_t STREAM = 0x80100000u, RECORDS = 8192, RECORD_BYTES = 20;
const uint32_t TOP = 0x80180000u, OBJECTS = 4096, OBJECT_BYTES = 88;

volatile uint32_t s_sink;

} // namespace

int main()
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    for (uint32_t i = 0; i < RECORDS; i++) {
        const uint32_t at = STREAM + 4 + RECORD_BYTES * i;
        psx_write32(cpu, at, (i & 0x1FF) << 22 | 2u);
        psx_write32(cpu, at + 4, 0x00102030u);
        psx_write32(cpu, at + 8, 0x00030201u);
        psx_write32(cpu, at + 12, 0x00D50403u);
        psx_write32(cpu, at + 16, 0x08070605u);
    }
    std::vector<ModelFaceItem> items(RECORDS);
    std::vector<uint8_t> copy(RECORDS * RECORD_BYTES);
    const uint8_t *stream = (const uint8_t *)psx_guest_ptr(STREAM + 4);
    double t_walk = 0, t_copy = 0;
    bench_best_pair(
        20,
        [&] {
            FaceWalkResult r;
            s_sink = (uint32_t)kelto_walk_face_stream(cpu, STREAM, RECORDS * RECORD_BYTES, items.data(), RECORDS, &r);
        },
        [&] {
            memcpy(copy.data(), stream, copy.size());
            s_sink = copy[s_sink % copy.size()];
        },
        &t_walk, &t_copy);
    printf("moby face walk, %u textured records: %.3f ms, %.2fx the time of memcpy of the stream (%.3f ms)\n",
           RECORDS, t_walk * 1e3, t_walk / t_copy, t_copy * 1e3);

    psx_write32(cpu, 0x800756FCu, TOP);
    for (uint32_t d = OBJECT_BYTES; d <= 2 * 11264u; d += OBJECT_BYTES) psx_write16(cpu, TOP - d + 54, 7);
    std::vector<uint32_t> objects(OBJECTS);
    for (uint32_t i = 0; i < OBJECTS; i++) objects[i] = TOP - 11264 - OBJECT_BYTES * (1 + i % 128);
    double t_key = 0, t_loop = 0;
    bench_best_pair(
        3,
        [&] {
            uint32_t sum = 0;
            for (uint32_t a : objects) sum += kelto_object_key(a);
            s_sink = sum;
        },
        [&] {
            uint32_t sum = 0;
            for (uint32_t a : objects)
                for (uint32_t p = a + OBJECT_BYTES; p < TOP; p += OBJECT_BYTES)
                    sum += *(const uint16_t *)psx_guest_ptr(p + 54) == 7;
            s_sink = sum;
        },
        &t_key, &t_loop);
    printf("object keys, %u objects at the class-rank worst case: %.3f ms, %.2fx the time of a plain loop "
           "over the same class words (%.3f ms)\n",
           OBJECTS, t_key * 1e3, t_key / t_loop, t_loop * 1e3);
    return 0;
}
