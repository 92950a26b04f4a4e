// savestate_bench: a whole savestate file (5,247,264 bytes) saved and loaded, against memcpy of
// the same bytes, against a plain write of them in the same folder and a plain read of the state
// file itself (goal: at least 0.9x the plain file; a load reads RAM, VRAM and SPU RAM straight into
// the machine), the save also against the safe writer's write of the same bytes (the
// temporary flushed to the disk and renamed over the file, which every save of a user's file
// takes and a plain write does not); a snapshot captured and restored speculatively against
// memcpy of its bytes (goal: at least 0.8x; VRAM unchanged between, so neither copied nor
// restored); a run-ahead tick's capture and restore after a 320 x 240 picture was read back into
// VRAM, against memcpy of the snapshot's bytes twice (what they copied when VRAM was copied
// whole); the rewind keyframe step over 600 level frames (goal: mean at most 1% of a VBL, 167 us,
// and a keyframe frame at most 1 ms). Best of several runs each; a write over a file starts once
// the old file's data is on the disk.
//   savestate_bench [FOLDER]      the files go to FOLDER (default $TMPDIR or /tmp)
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include "core/platform/safe_write.h"
#include "core/runtime/memory.h"
#include "core/runtime/refcore_sound_pads.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/rewind.h"
#include "core/runtime/savestate.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_gpu.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const size_t FILE_BYTES = 5247264;
static const size_t SNAPSHOT_BYTES = 528 + 0x200000 + 1024 + 2504 + 32 + 3084 + 0x100000;
static const int RUNS = 7;

static double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class F> static double best(F f)
{
    double b = 1e30;
    for (int i = 0; i < RUNS; i++) {
        const double t0 = now_s();
        f();
        b = std::min(b, now_s() - t0);
    }
    return b;
}

// The written file's data put on the disk before the next write is timed: the truncate of a
// plain write and the rename over a state both wait for the old file's pages still being
// written back, which measures the disk and the previous run rather than the write.
static void settle(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f || plat_fsync_stream(f) != 0) abort();
    fclose(f);
}

// As best, each run after an untimed prep.
template <class P, class F> static double best_after(P prep, F f)
{
    double b = 1e30;
    for (int i = 0; i < RUNS; i++) {
        prep();
        const double t0 = now_s();
        f();
        b = std::min(b, now_s() - t0);
    }
    return b;
}

// As best, each run starting with the file named by path (if any) settled.
template <class F> static double best_settled(const std::string &path, F f)
{
    double b = 1e30;
    for (int i = 0; i < RUNS; i++) {
        FILE *old = fopen(path.c_str(), "rb");
        if (old) {
            fclose(old);
            settle(path);
        }
        const double t0 = now_s();
        f();
        b = std::min(b, now_s() - t0);
    }
    return b;
}

static double memcpy_s(size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    return best([&] {
        memcpy(b.data(), a.data(), bytes);
        a[bytes / 2] = b[bytes / 3]; // keeps the copy observable
    });
}

int main(int argc, char **argv)
{
    tindrel_log_parse_levels("savestate:warn,discontinuity:warn,rewind:warn");
    const char *tmp = getenv("TMPDIR");
    const std::string dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const std::string state = dir + "/savestate_bench.state", plain = dir + "/savestate_bench.bin";
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    // The program's SPU, so a load reads and restores its 2 MiB of SPU RAM, which holds a bank
    // of 4 KiB samples (in zeroed SPU RAM no sample ends: each voice's range would be looked
    // for through all of it).
    sdk_spu_set_ops(refcore_spu_ops());
    std::vector<uint8_t> bank(SDK_SPU_RAM_BYTES, 0);
    for (size_t a = 4096 - 16; a < bank.size(); a += 4096) bank[a + 1] = 1; // the end flag
    if (sdk_spu_ram_load(bank.data(), (int)bank.size()) != 0) abort();
    for (uint32_t i = 0; i < PSX_RAM_BYTES; i++) psx_ram_base()[i] = (uint8_t)(i * 131);

    const double copy_file = memcpy_s(FILE_BYTES);
    std::vector<uint8_t> bytes(FILE_BYTES, 7);
    // Both writes replace a file of the same size, as a save over an occupied slot does.
    FILE *first = fopen(plain.c_str(), "wb");
    if (!first || fwrite(bytes.data(), 1, bytes.size(), first) != bytes.size()) abort();
    fclose(first);
    tindrel_vbl.store(1); // a state of frame 1 saved at the run's first VBL
    if (savestate_save_file(state.c_str(), cpu, 1) != 0) abort();
    const double plain_write = best_settled(plain, [&] {
        FILE *f = fopen(plain.c_str(), "wb");
        if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
        fclose(f);
    });
    const double safe_write = best_settled(plain, [&] {
        if (plat_safe_write_file(plain.c_str(), bytes.data(), bytes.size()) != 0) abort();
    });
    const double save = best_settled(state, [&] {
        if (savestate_save_file(state.c_str(), cpu, 1) != 0) abort();
    });
    // The plain read takes the state file itself (its pages as the load finds them) unbuffered
    // to a page boundary, as a load reads into the machine's page-aligned RAM, VRAM and SPU RAM:
    // on some CPUs the kernel's copy to a buffer 16 bytes past a page start (where a large
    // malloc block begins) is ten times slower, which would flatter the load.
    uint8_t *aligned = (uint8_t *)aligned_alloc(4096, (FILE_BYTES + 4095) / 4096 * 4096);
    if (!aligned) abort();
    memset(aligned, 7, FILE_BYTES);
    // The two alternate, the fastest of 25 each, so a busy machine slows both alike.
    double plain_read = 1e30, load = 1e30;
    for (int round = 0; round < 25; round++) {
        double t0 = now_s();
        FILE *f = fopen(state.c_str(), "rb");
        if (!f) abort();
        setvbuf(f, nullptr, _IONBF, 0);
        if (fread(aligned, 1, FILE_BYTES, f) < 5u << 20) abort(); // no game extra here
        fclose(f);
        plain_read = std::min(plain_read, now_s() - t0);
        t0 = now_s();
        if (savestate_load_file(state.c_str(), cpu, nullptr) != 0) abort();
        load = std::min(load, now_s() - t0);
    }
    free(aligned);
    remove(state.c_str());
    remove(plain.c_str());

    const double copy_snap = memcpy_s(SNAPSHOT_BYTES);
    StateSnapshot *s = savestate_mem_new();
    if (!s) abort();
    const double capture = best([&] {
        if (savestate_mem_save(s, cpu, 1) != 0) abort();
    });
    const double restore = best([&] {
        if (savestate_mem_load(s, cpu, nullptr, 1) != 0) abort();
    });
    // The display read-back writes the picture of every drawn frame between two captures.
    std::vector<uint32_t> picture(320 * 240);
    uint32_t shade = 0;
    const double tick = best_after(
        [&] {
            std::fill(picture.begin(), picture.end(), 0xFF000000u | ++shade * 0x010305u);
            GR_CopyRGBAFramebufferToVRAM(picture.data(), 0, 0, 320, 240, 0, 0);
        },
        [&] {
            if (savestate_mem_save(s, cpu, 1) != 0 || savestate_mem_load(s, cpu, nullptr, 1) != 0)
                abort();
        });
    savestate_mem_free(s);

    // 600 level frames: a keyframe every 60, the frames between them preparing the next
    // keyframe's slot. Each pass starts from a new window, so every keyframe goes to a slot
    // never used before; the best pass counts for each figure.
    double total = 1e30, worst_key = 1e30;
    for (int run = 0; run < RUNS; run++) {
        rewind_configure(30);
        double pass = 0, worst = 0;
        for (uint32_t f = 1; f <= 600; f++) {
            const double t0 = now_s();
            rewind_keyframe(cpu, f, 1, f);
            const double dt = now_s() - t0;
            pass += dt;
            if (f % 60 == 1) worst = std::max(worst, dt);
        }
        rewind_configure(0);
        total = std::min(total, pass);
        worst_key = std::min(worst_key, worst);
    }
    const double vbl_s = 37609.0 / 2250000.0;

    printf("file save: %.2f ms; vs memcpy %.2f ms: %.2fx; vs plain write %.2f ms: %.2fx (goal >= 0.9); "
           "vs the safe writer %.2f ms: %.2fx\n",
           save * 1e3, copy_file * 1e3, copy_file / save, plain_write * 1e3, plain_write / save,
           safe_write * 1e3, safe_write / save);
    printf("file load: %.2f ms; vs memcpy %.2f ms: %.2fx; vs plain read %.2f ms: %.2fx (goal >= 0.9)\n",
           load * 1e3, copy_file * 1e3, copy_file / load, plain_read * 1e3, plain_read / load);
    printf("snapshot capture: %.3f ms vs memcpy %.3f ms: %.2fx (goal >= 0.8)\n", capture * 1e3,
           copy_snap * 1e3, copy_snap / capture);
    printf("speculative restore: %.3f ms vs memcpy %.3f ms: %.2fx (goal >= 0.8)\n", restore * 1e3,
           copy_snap * 1e3, copy_snap / restore);
    printf("run-ahead tick, capture and restore after a 320x240 picture read back: %.3f ms vs "
           "memcpy of the snapshot twice %.3f ms: %.2fx\n",
           tick * 1e3, 2 * copy_snap * 1e3, 2 * copy_snap / tick);
    printf("rewind keyframe step over 600 frames: mean %.1f us = %.3f%% of a VBL (goal <= 1%%); "
           "keyframe frame at most %.3f ms (goal <= 1 ms)\n",
           total / 600 * 1e6, total / 600 / vbl_s * 100, worst_key * 1e3);
    printf("savestate_bench: save %.2fx (%.2fx of the safe writer) and load %.2fx of a plain file, "
           "capture %.2fx and restore %.2fx of memcpy, keyframe step %.3f%% of a VBL\n",
           plain_write / save, safe_write / save, plain_read / load, copy_snap / capture, copy_snap / restore,
           total / 600 / vbl_s * 100);
    return 0;
}
