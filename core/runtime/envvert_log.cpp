// core/runtime/envvert_log.cpp: the environment-vertex log. The first probe call reads the
// switches and creates the file; from the first frame logged on, every call appends a record
// until the frame budget is used up, and the file is closed for the rest of the run.
#include "core/runtime/envvert_log.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/log.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <cerrno>
#include <cstdio>
#include <cstring>

static const char TAG[] = "envvert";
static const uint32_t DEFAULT_FRAMES = 80;

struct EnvvertLog {
    bool configured;    // the switches were read
    FILE *file;         // null while off or once closed
    uint32_t skip;      // first frame logged
    uint32_t budget;    // frames to log
    uint32_t frames;    // frames logged so far
    bool any_frame;     // last_frame holds a logged frame
    uint32_t last_frame;
    char path[4096];
};
static EnvvertLog s_log;

static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void close_log(const char *why)
{
    if (!s_log.file) return;
    const bool flushed = fflush(s_log.file) == 0;
    const bool closed = fclose(s_log.file) == 0;
    s_log.file = nullptr;
    if (flushed && closed)
        tindrel_logf(TD_LOG_INFO, TAG, "%s: %u frame(s) logged (%s)", s_log.path, s_log.frames, why);
    else
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: writing failed at close: %s", s_log.path,
                     strerror(errno));
}

static void stop_on_error(const char *what)
{
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s failed (%s); the log stops here", s_log.path, what,
                 strerror(errno));
    fclose(s_log.file);
    s_log.file = nullptr;
}

// Writes n bytes, or stops the log with a message.
static bool write_all(const uint8_t *bytes, size_t n)
{
    if (fwrite(bytes, 1, n, s_log.file) == n) return true;
    stop_on_error("write");
    return false;
}

static void configure(void)
{
    s_log.configured = true;
    const char *path = env_switch_text(ENV_ENVVERT_LOG);
    if (!path || !*path) return;
    if ((size_t)snprintf(s_log.path, sizeof s_log.path, "%s", path) >= sizeof s_log.path) {
        tindrel_logf(TD_LOG_ERROR, TAG, "TINDREL_ENVVERT_LOG is longer than %zu bytes; no "
                     "environment-vertex log", sizeof s_log.path - 1);
        return;
    }
    s_log.skip = (uint32_t)env_switch_int(ENV_ENVVERT_LOG_SKIP, 0);
    s_log.budget = (uint32_t)env_switch_int(ENV_ENVVERT_LOG_FRAMES, DEFAULT_FRAMES);
    s_log.file = fopen(s_log.path, "wb");
    if (!s_log.file) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s; no environment-vertex log",
                     s_log.path, strerror(errno));
        return;
    }
    uint8_t header[ENVVERT_HEADER_BYTES] = {'E', 'V', 'R', 'T'};
    put32(header + 4, ENVVERT_VERSION);
    put32(header + 8, ENVVERT_RECORD_BYTES);
    if (!write_all(header, sizeof header)) return;
    tindrel_logf(TD_LOG_INFO, TAG, "logging to %s: %u frame(s) from frame %u", s_log.path,
                 s_log.budget, s_log.skip);
}

void envvert_log_reset(void)
{
    close_log("reset");
    s_log = EnvvertLog{};
}

void tindrel_envvert_probe(CPUState *cpu, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e, uint32_t f)
{
    if (!s_log.configured) configure();
    const uint32_t frame = tindrel_frame;
    if (!s_log.file || frame < s_log.skip) return;
    if (!s_log.any_frame || frame != s_log.last_frame) {
        if (s_log.frames >= s_log.budget) {
            close_log("frame budget used up");
            return;
        }
        // The finished frames reach the file even when the run ends before the budget does.
        if (s_log.any_frame && fflush(s_log.file) != 0) {
            stop_on_error("write");
            return;
        }
        s_log.frames++;
        s_log.any_frame = true;
        s_log.last_frame = frame;
    }
    uint8_t rec[ENVVERT_RECORD_BYTES] = {};
    const uint32_t words[7] = {frame, c, a, b, d, e, f};
    for (int i = 0; i < 7; i++) put32(rec + 4 * i, words[i]);
    for (uint32_t i = 0; i < ENVVERT_CAMERA_HALVES; i++)
        put16(rec + 28 + 2 * i, (uint16_t)cpu->read16(cpu, kelto_camera_matrix_b_address + 2 * i));
    write_all(rec, sizeof rec);
}
