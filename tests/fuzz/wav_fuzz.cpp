// wav_fuzz: the fuzzer's bytes as a WAV file, loaded and searched for its sampler loop.
#include "core/host/base/log.h"
#include "core/packs/wav.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Writes each input over the same scratch file, since both readers take a path, then runs the
// loader and the loop search separately, so a file the loader refuses is still searched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path;
    if (path.empty()) {
        tindrel_log_parse_levels("*:error");
        path = fuzz_scratch_dir("wav_fuzz") + "/in.wav";
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    WavClip clip = {};
    if (wav_load(path.c_str(), &clip) == 0) {
        // Reading the last sample, index 19 for 10 stereo frames, touches the far end of the
        // buffer.
        volatile int16_t last = clip.frames ? clip.pcm[(size_t)clip.frames * clip.channels - 1] : 0;
        (void)last;
        wav_free(&clip);
    }
    int start = 0, length = 0;
    if (wav_read_smpl_loop(path.c_str(), &start, &length) && (start < 0 || length <= 0)) __builtin_trap();
    return 0;
}
