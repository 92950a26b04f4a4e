// core/runtime/audio_dump.cpp: the VBL tick's audio dump: the capture ring drained into a raw
// s16 stereo 44,100 Hz file, so a run's sound follows emulated time.
#include "core/runtime/audio_dump.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include <cstdio>

// Each step drains whatever the capture ring holds and flushes it, once audio_dump_arm has
// switched the dump on. The file opens lazily in the first armed step, and s_dump carries the
// handle, the counters and the once-only log flags from tick to tick until audio_dump_reset.
static const char TAG[] = "audio";

enum { DRAIN_FRAMES = 4096 };

struct AudioDump { // simulation thread
    int armed;
    int failed;    // the file could not be opened: warned once, idle from then on
    FILE *file;
    uint64_t frames_written;
    uint64_t dropped_seen;
    int first_drain_logged;
    int16_t chunk[DRAIN_FRAMES * 2];
};
static AudioDump s_dump;

void audio_dump_arm(int on) { s_dump.armed = on != 0; }

// A failed open latches, so later ticks return -1 without retrying or logging; only a reset clears
// it.
static int open_file(void)
{
    if (s_dump.file) return 0;
    if (s_dump.failed) return -1;
    const char *path = env_switch_text(ENV_AUDIO_DUMP);
    if (path && *path) s_dump.file = fopen(path, "wb");
    if (!s_dump.file) {
        s_dump.failed = 1;
        tindrel_logf(TD_LOG_WARN, TAG, "TINDREL_AUDIO_DUMP: cannot open %s",
                     path && *path ? path : "(null)");
        return -1;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "dump: %s (s16 stereo 44100) vbl_now=%d", path,
                 (int)tindrel_vbl.load(std::memory_order_relaxed));
    return 0;
}

void audio_dump_step(void)
{
    if (!s_dump.armed || open_file() != 0) return;
    int n;
    uint64_t drained = 0;
    // A full chunk means more may be waiting: 5000 frames take reads of 4096 and 904.
    do {
        n = sdk_spu_read_capture(s_dump.chunk, DRAIN_FRAMES);
        if (n > 0) {
            // One frame is 4 bytes, two s16 samples.
            fwrite(s_dump.chunk, 4, (size_t)n, s_dump.file);
            drained += (uint64_t)n;
        }
    } while (n == DRAIN_FRAMES);
    s_dump.frames_written += drained;
    if (drained && !s_dump.first_drain_logged) {
        s_dump.first_drain_logged = 1;
        const int vbl = (int)tindrel_vbl.load(std::memory_order_relaxed);
        // 735 is 44100 / 60, the frames per VBL: 1470 frames first drained at VBL 10 put sample 0
        // at 8.000.
        tindrel_logf(TD_LOG_INFO, TAG, "dump: first drain %llu frames at vbl %d: sample 0 is vbl %.3f",
                     (unsigned long long)s_dump.frames_written, vbl,
                     vbl - (double)s_dump.frames_written / 735.0);
    }
    // The count is compared with the last one seen, so an unchanged loss is not logged every tick.
    uint64_t dropped = 0;
    sdk_spu_capture_stats(nullptr, &dropped);
    if (dropped != s_dump.dropped_seen) {
        s_dump.dropped_seen = dropped;
        tindrel_logf(TD_LOG_ERROR, TAG, "dump: capture ring dropped %llu frames; the file is not a timeline",
                     (unsigned long long)dropped);
    }
    fflush(s_dump.file);
}

void audio_dump_reset(void)
{
    if (s_dump.file) fclose(s_dump.file);
    // This also clears armed, so another run must arm again.
    s_dump = AudioDump{};
}
