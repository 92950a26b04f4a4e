// bench/wav_bench.cpp: the sound packs' hot paths, each against a reference measured in the same
// run:
//  - wav_load of a 60 s stereo 44100 Hz file against sox turning the same file into raw samples
//    (to /dev/null);
//  - a voice start through the sound packs' hook whose sample key is cached, against XXH3 of
//    the voice's 2560-byte sample at every start.
// One line: "wav_bench: load X ms (sox Y ms, Zx) voice_start A ns (hash B ns, Cx)".
#include "core/packs/pack_host.h"
#include "core/packs/sfxpack.h"
#include "core/packs/wav.h"
#include "bench/bench_pair.h"
#include "refcore/refx_spu.h"
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>

extern char **environ;

// Seconds sox takes to write the file's samples to /dev/null, or -1.
static double time_sox(const std::string &path)
{
    const char *argv[] = {"sox", path.c_str(), "-t", "raw", "-e", "signed", "-b", "16", "/dev/null", nullptr};
    const auto t = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, (char *const *)argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int main()
{
    const std::string dir = (std::filesystem::temp_directory_path() / "wav_bench").string();
    std::filesystem::create_directories(dir);

    // 60 s of stereo noise-free tone, written as a plain RIFF file.
    const uint32_t frames = 60 * 44100, data = frames * 4;
    std::vector<uint8_t> file(44 + data);
    auto put32 = [&file](size_t at, uint32_t v) { for (int i = 0; i < 4; i++) file[at + (size_t)i] = (uint8_t)(v >> (8 * i)); };
    memcpy(&file[0], "RIFF", 4);
    put32(4, 36 + data);
    memcpy(&file[8], "WAVEfmt ", 8);
    put32(16, 16);
    put32(20, 1 | 2u << 16);
    put32(24, 44100);
    put32(28, 44100 * 4);
    put32(32, 4 | 16u << 16);
    memcpy(&file[36], "data", 4);
    put32(40, data);
    for (uint32_t i = 0; i < frames * 2; i++) {
        const int16_t v = (int16_t)(8000.0 * sin(i * 0.01));
        memcpy(&file[44 + (size_t)i * 2], &v, 2);
    }
    const std::string wav = dir + "/long.wav";
    FILE *f = fopen(wav.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
        fprintf(stderr, "wav_bench: cannot write %s\n", wav.c_str());
        return 1;
    }
    double load = 1e30, sox = 1e30;
    for (int round = 0; round < 5; round++) {
        const auto t = std::chrono::steady_clock::now();
        WavClip clip = {};
        if (wav_load(wav.c_str(), &clip) != 0) return 1;
        wav_free(&clip);
        load = std::min(load, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        const double s = time_sox(wav);
        if (s < 0) {
            fprintf(stderr, "wav_bench: sox did not run\n");
            return 1;
        }
        sox = std::min(sox, s);
    }

    // The voice's sample in SPU RAM and a pack file for its key, so the hook replaces it.
    int size = 0;
    uint8_t *ram = RefX_SPU_GetRAM(&size);
    const uint32_t addr = 0x1010;
    for (int b = 0; b < 160; b++) {
        uint8_t *blk = ram + addr + b * 16;
        blk[0] = (uint8_t)(b * 12 / 160);
        blk[1] = b == 159 ? 1 : 0;
        for (int i = 2; i < 16; i++) blk[i] = (uint8_t)(i * 17 + b);
    }
    const uint64_t key = XXH3_64bits(ram + addr, 2560);
    const std::string pack = dir + "/pack";
    std::filesystem::remove_all(pack);
    std::filesystem::create_directories(pack);
    char name[64];
    sfxpack_key_file_name(name, sizeof name, "", key, -1);
    std::vector<int16_t> tone(4410, 1000);
    if (wav_write_pcm16((pack + "/" + name).c_str(), tone.data(), (uint32_t)tone.size(), 44100, 0, 0) != 0) return 1;
    sfxpack_set_dir(pack.c_str());
    sfxpack_init();
    RefX_SampleReplacement r = {};
    if (sfxpack_voice_hook(0, addr, 4480, 0, &r) != 1) {
        fprintf(stderr, "wav_bench: the pack does not answer\n");
        return 1;
    }
    volatile uint64_t sink = 0;
    double start = 0, hash = 0;
    bench_best_pair(
        20000, [&] { sink = sink + (uint64_t)sfxpack_voice_hook(0, addr, 4480, 0, &r); },
        [&] { sink = sink + XXH3_64bits(ram + addr, 2560); }, &start, &hash);
    sfxpack_reset();
    std::filesystem::remove_all(dir);
    printf("wav_bench: load %.1f ms (sox %.1f ms, %.2fx) voice_start %.0f ns (hash %.0f ns, %.2fx)\n", load * 1e3,
           sox * 1e3, sox / load, start * 1e9, hash * 1e9, hash / start);
    return 0;
}
