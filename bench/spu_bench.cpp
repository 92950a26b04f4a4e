// bench/spu_bench.cpp: RefCore's SPU, each figure against a reference measured in the same run:
//  - ADPCM decoding of a 64 MiB VAG file's blocks against ffmpeg decoding the same file to
//    /dev/null (goal: at least 1.0x ffmpeg's rate);
//  - RefX_SPU_Tick(735) with capture on and 24 voices playing, as a share of the console's VBL
//    period (goal: at most 2%);
//  - the SPU RAM blob save against memcpy of the same 2 MiB (goal: at least 0.5x);
//  - the CD-XA pump reading, decoding, interpolating and queueing one stereo 37,800 Hz sector,
//    against the 53.3 ms the sector plays (goal: at most 0.5%);
//  - the envelope tick of 24 active voices for one VBL (735 samples, capture held), as a share
//    of the console's VBL period (goal: at most 1%).
// Runs on OpenAL's loopback device; set ALSOFT_DRIVERS=null and SDL_AUDIODRIVER=dummy.
#include "refcore/refx.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"
#include <AL/al.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char **environ;

static double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

static std::vector<uint8_t> random_blocks(size_t n)
{
    std::mt19937 rng(1);
    std::vector<uint8_t> b(n * 16);
    for (size_t k = 0; k < n; k++) {
        b[k * 16] = (uint8_t)((1 + rng() % 4) << 4 | rng() % 13);
        b[k * 16 + 1] = k == n - 1 ? 1 : 0;
        for (int i = 2; i < 16; i++) b[k * 16 + i] = (uint8_t)rng();
    }
    return b;
}

// Seconds ffmpeg takes to decode the file to /dev/null, or -1.
static double time_ffmpeg(const std::string &path)
{
    const char *argv[] = {"ffmpeg", "-v", "error", "-f", "vag", "-i", path.c_str(),
                          "-f", "s16le", "-y", "/dev/null", nullptr};
    const auto t = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, (char *const *)argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds_since(t);
}

static void bench_decode(void)
{
    const size_t blocks = (64u << 20) / 16;
    const std::vector<uint8_t> data = random_blocks(blocks);
    const std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                             "/tindrel-spu-bench.vag";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    uint8_t header[48] = {'V', 'A', 'G', 'p', 0, 0, 0, 0x20};
    const uint32_t size = (uint32_t)data.size();
    for (int i = 0; i < 4; i++) header[12 + i] = (uint8_t)(size >> (24 - 8 * i));
    header[18] = 0xAC, header[19] = 0x44;
    fwrite(header, 1, sizeof header, f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::vector<int16_t> out(blocks * 28);
    double ours = 1e18, theirs;
    for (int round = 0; round < 3; round++) {
        const auto t = std::chrono::steady_clock::now();
        const int n = RefX_SPU_DecodeADPCM(data.data(), (int)data.size(), out.data(), nullptr, nullptr);
        const double s = seconds_since(t);
        if (n != (int)(blocks * 28)) printf("decode: %d samples?\n", n);
        if (s < ours) ours = s;
    }
    theirs = time_ffmpeg(path); // tens of seconds: once
    if (theirs < 0) theirs = 1e18;
    remove(path.c_str());
    const double msps = blocks * 28 / ours / 1e6;
    if (theirs >= 1e17) {
        printf("ADPCM decode: %.1f Msamples/s; ffmpeg did not run (no reference)\n", msps);
        return;
    }
    const double ratio = theirs / ours;
    printf("ADPCM decode of 64 MiB: %.3f s (%.1f Msamples/s); ffmpeg: %.3f s; ratio %.2fx "
           "(goal >= 1.0x) %s\n",
           ours, msps, theirs, ratio, ratio >= 1.0 ? "OK" : "UNDER");
}

static void bench_tick(void)
{
    g_RefX_AudioCapture = 1;
    if (RefX_SPUAL_InitSound() != 1 || !RefX_SPUAL_IsCapturing()) {
        printf("tick: no loopback device\n");
        return;
    }
    // 24 voices playing looped samples at assorted pitches, envelopes in sustain.
    uint8_t *ram = RefX_SPU_GetRAM(nullptr);
    const std::vector<uint8_t> sample = random_blocks(200);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        const uint32_t addr = 0x2000 + (uint32_t)i * 0x4000;
        memcpy(ram + addr, sample.data(), sample.size());
        ram[addr + sample.size() - 15] = 3; // end and repeat
        SpuVoice *v = RefX_SPU_GetVoice(i);
        v->attributes.addr = v->attributes.loop_addr = addr;
        v->attributes.pitch = (uint16_t)(2048 + i * 300);
        v->adsr_phase = 3;
        v->remaining = -1;
        v->env_level = 0x4000;
        v->env_increment = 0x100;
        v->env_step = -8;
        v->env_decreasing = 1;
        RefX_SPUAL_UploadVoice(v, 0);
        alSourcef(v->al_source, AL_PITCH, v->attributes.pitch / 4096.0f);
        alSourcePlay(v->al_source);
    }
    std::vector<int16_t> drain(4096 * 2);
    const int vbls = 600;
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < vbls; i++) {
        RefX_SPU_Tick(735);
        RefX_SPUAL_ReadCapture(drain.data(), 4096);
    }
    const double per_vbl = seconds_since(t) / vbls;
    const double period = 37609.0 / 2250000.0; // the console's NTSC VBL, seconds
    const double share = per_vbl / period * 100.0;
    printf("RefX_SPU_Tick(735), capture on, 24 voices: %.1f us per VBL; %.2f%% of the %.3f ms VBL "
           "(goal <= 2%%) %s\n",
           per_vbl * 1e6, share, period * 1e3, share <= 2.0 ? "OK" : "OVER");
    RefX_SPUAL_ShutdownSound();
}

static void bench_ram_blob(void)
{
    std::vector<uint8_t> dst(SPU_RAM_BLOB_BYTES), src(SPU_RAM_BLOB_BYTES, 0x5A);
    const int rounds = 400;
    double save = 1e18, copy = 1e18;
    for (int pass = 0; pass < 5; pass++) {
        auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++) RefX_SPU_SaveRAM(dst.data(), SPU_RAM_BLOB_BYTES);
        const double s = seconds_since(t) / rounds;
        t = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++) {
            memcpy(dst.data(), src.data(), SPU_RAM_BLOB_BYTES);
            __asm__ volatile("" ::: "memory");
        }
        const double c = seconds_since(t) / rounds;
        if (s < save) save = s;
        if (c < copy) copy = c;
    }
    const double ratio = copy / save;
    printf("SPU RAM blob save: %.1f us; memcpy of 2 MiB: %.1f us; ratio %.2fx (goal >= 0.5x) %s\n",
           save * 1e6, copy * 1e6, ratio, ratio >= 0.5 ? "OK" : "UNDER");
}

// Stereo 37,800 Hz sectors of random sound groups (filters 0-3, shifts 0-12).
static std::vector<uint8_t> xa_image(int sectors)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> img((size_t)sectors * 2352, 0);
    for (int k = 0; k < sectors; k++) {
        uint8_t *s = &img[(size_t)k * 2352];
        s[16] = 1, s[18] = 0x64, s[19] = 0x01;
        for (int g = 0; g < 18; g++) {
            uint8_t *group = s + 24 + g * 128;
            for (int i = 0; i < 16; i++) group[i] = (uint8_t)((rng() % 4) << 4 | rng() % 13);
            for (int i = 16; i < 128; i++) group[i] = (uint8_t)rng();
        }
    }
    return img;
}

static void bench_xa_pump(void)
{
    g_RefX_AudioCapture = 1;
    if (RefX_SPUAL_InitSound() != 1) {
        printf("XA pump: no sound device\n");
        return;
    }
    const std::vector<uint8_t> img = xa_image(6);
    RefX_CDFS_Init_Mem(img.data(), img.size(), 1, 2352);
    const int rounds = 400;
    double best = 1e18;
    for (int pass = 0; pass < 5; pass++) {
        const auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++) {
            RefX_XA_Play(0, -1, -1); // an empty queue: six sectors go in
            RefX_XA_Stream(6);
        }
        const double per_sector = seconds_since(t) / (rounds * 6.0);
        if (per_sector < best) best = per_sector;
    }
    RefX_XA_Stop();
    RefX_CDFS_Init_Mem(nullptr, 0, 0, 0);
    const double plays = 2016.0 / 37800.0;
    const double share = best / plays * 100.0;
    printf("XA pump of one stereo sector (read, decode, interpolate, queue): %.1f us; %.3f%% of "
           "the %.1f ms it plays (goal <= 0.5%%) %s\n",
           best * 1e6, share, plays * 1e3, share <= 0.5 ? "OK" : "OVER");
    RefX_SPUAL_ShutdownSound();
}

static void bench_envelopes(void)
{
    g_RefX_AudioCapture = 1;
    if (RefX_SPUAL_InitSound() != 1) {
        printf("envelopes: no sound device\n");
        return;
    }
    // 24 voices in a slow exponential release, so every sample steps every envelope.
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        SpuVoice *v = RefX_SPU_GetVoice(i);
        v->attributes.pitch = (uint16_t)(2048 + i * 300);
        v->adsr_phase = 4;
        v->remaining = -1;
        v->env_level = 0x7FFF;
        v->env_target = 0;
        v->env_rate = (uint8_t)(0x60 + i);
        v->env_increment = (uint16_t)(0x8000 >> ((v->env_rate >> 2) - 11));
        v->env_step = -8 + (v->env_rate & 3);
        v->env_decreasing = v->env_exponential = 1;
    }
    RefX_SPUAL_HoldCapture(1);
    const int vbls = 2000;
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < vbls; i++) RefX_SPU_Tick(735);
    const double per_vbl = seconds_since(t) / vbls;
    RefX_SPUAL_HoldCapture(0);
    int active = 0;
    for (int i = 0; i < SPU_VOICE_COUNT; i++) active += RefX_SPU_GetVoice(i)->adsr_phase != 0;
    const double period = 37609.0 / 2250000.0;
    const double share = per_vbl / period * 100.0;
    printf("envelope tick of %d active voices for one VBL: %.2f us; %.3f%% of the %.3f ms VBL "
           "(goal <= 1%%) %s\n",
           active, per_vbl * 1e6, share, period * 1e3, share <= 1.0 ? "OK" : "OVER");
    RefX_SPUAL_ShutdownSound();
}

int main()
{
    bench_decode();
    bench_tick();
    bench_ram_blob();
    bench_xa_pump();
    bench_envelopes();
    return 0;
}
