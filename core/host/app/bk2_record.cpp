// core/host/app/bk2_record.cpp: recording the run's input log as a ".bk2" movie: where in the
// log the recording began, each change of player 1's buttons, and at the end (or at a state
// discontinuity) the archive and its ".args" sidecar.
#include "core/host/app/bk2.h"
#include "core/host/app/inputlog.h"
#include "core/host/base/log.h"
#include "core/runtime/cd.h"
#include "core/runtime/discontinuity.h"
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "bk2-record";

struct Bk2Recording {          // simulation thread
    char *path;                // owned copies
    char *args_text;
    int64_t start;             // input-log count when the recording began
    int recording;
    uint16_t last_buttons;
};
static Bk2Recording s_rec;

static int64_t frames_recorded(void)
{
    const int64_t n = (int64_t)inputlog_count() - s_rec.start;
    return n > 0 ? n : 0;
}

static void on_discontinuity(void)
{
    if (!s_rec.recording) return;
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "guest state replaced (savestate load) at frame %lld — finalizing movie here; "
                 "frames after the load are NOT recorded",
                 (long long)frames_recorded());
    bk2_finalize();
}

int bk2_record_begin(const char *path, const char *args_text)
{
    if (s_rec.recording) {
        tindrel_logf(TD_LOG_ERROR, TAG, "begin called twice");
        return -1;
    }
    discontinuity_subscribe(on_discontinuity);
    char *p = path ? strdup(path) : nullptr;
    if (!p) {
        tindrel_logf(TD_LOG_ERROR, TAG, "out of memory at begin");
        return -1;
    }
    char *args = nullptr;
    if (args_text && !(args = strdup(args_text)))
        tindrel_logf(TD_LOG_ERROR, TAG, "out of memory copying args sidecar; skipping it");
    s_rec.path = p;
    s_rec.args_text = args;
    s_rec.start = inputlog_count();
    s_rec.recording = 1;
    s_rec.last_buttons = 0xFFFF;
    tindrel_logf(TD_LOG_INFO, TAG, "recording to %s", p);
    return 0;
}

void bk2_record_frame(uint16_t buttons, int64_t index)
{
    if (!s_rec.recording || buttons == s_rec.last_buttons) return;
    const uint16_t before = s_rec.last_buttons;
    char press[BK2_BUTTONS + 1], release[BK2_BUTTONS + 1];
    bk2_button_list(press, sizeof press, (uint16_t)(before & ~buttons), 0);
    bk2_button_list(release, sizeof release, (uint16_t)(~before & buttons), 0);
    tindrel_logf(TD_LOG_INFO, TAG, "frame %lld: press=[%s] release=[%s] bits=0x%04x",
                 (long long)(index - s_rec.start), press, release, buttons);
    s_rec.last_buttons = buttons;
}

// The argument text to path + ".args" through the safe writer: 0 or -1 (logged).
static int write_sidecar(const char *path, const char *text)
{
    const size_t path_len = strlen(path);
    char *name = (char *)malloc(path_len + sizeof ".args");
    if (!name) {
        tindrel_logf(TD_LOG_ERROR, TAG, "out of memory building .args path");
        return -1;
    }
    memcpy(name, path, path_len);
    memcpy(name + path_len, ".args", sizeof ".args");
    PlatSafeFile sf;
    int rc = -1;
    if (plat_safe_open(&sf, name) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open %s for write: %s", name, strerror(errno));
    } else {
        const size_t len = strlen(text);
        // A write that stops short, or a commit that cannot finish it, leaves no sidecar.
        const bool whole = fwrite(text, 1, len, sf.f) == len;
        if (!whole) plat_safe_abort(&sf);
        if (!whole || plat_safe_commit(&sf) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "short write on %s", name);
        } else {
            tindrel_logf(TD_LOG_INFO, TAG, "wrote args sidecar %s", name);
            rc = 0;
        }
    }
    free(name);
    return rc;
}

int bk2_finalize(void)
{
    if (!s_rec.recording) return -1;
    const int64_t frames = frames_recorded();
    // The log's entries are consecutive: the first recorded one and the frames after it.
    const InputLogEntry *first = frames > 0 ? inputlog_entry((int)s_rec.start) : nullptr;
    const Bk2Recording rec = s_rec;
    s_rec = Bk2Recording{};    // cleared first: a discontinuity during the write finds nothing
    int rc = bk2_write(rec.path, first ? first->port : nullptr, first ? frames : 0,
                       cdsched_load_delay());
    if (rc == 0 && rec.args_text) rc = write_sidecar(rec.path, rec.args_text);
    free(rec.path);
    free(rec.args_text);
    return rc;
}

int bk2_finalize_if_recording(void) { return s_rec.recording ? bk2_finalize() : 0; }

int bk2_recording(void) { return s_rec.recording; }

void bk2_record_reset(void)
{
    free(s_rec.path);
    free(s_rec.args_text);
    s_rec = Bk2Recording{};
}
