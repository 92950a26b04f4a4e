// core/host/app/frame_movie.cpp: movie playback and recording around the frame loop's input
// phase: the set-up before the first pass, the row of each due VBL, the recorder after each
// tick, the end of the run.
#include "core/host/app/frame_movie.h"
#include "core/host/app/bk2.h"
#include "core/host/app/input.h"
#include "core/host/app/inputlog.h"
#include "core/host/app/padstate.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/runtime/cd.h"
#include "core/runtime/mods_state.h"
#include "core/ui/freecam.h"

static const char TAG[] = "bk2";

struct FrameMovie {         // simulation thread
    Bk2Movie movie;         // loaded for playback (frame_count 0: none)
    int playing;            // a movie was loaded for this run
    int stop_on_end;        // --bk2-stop-on-end
    int64_t offset;         // row = frame - offset
    uint32_t row_frame;     // the frame of the last row read
    int64_t row;            // that row (outside 0..frame_count-1: the movie does not drive)
    uint16_t last_buttons;  // the last button word handed to the latch, for the change log
    int recorded;           // input-log entries handed to the recorder
};
static FrameMovie s_fm;

static int start_playback(const HostOptions *o)
{
    freecam_set_movie_lock(1);
    Bk2Movie m;
    if (bk2_load(o->bk2, &m) != 0) return 3;
    const int run_delay = cdsched_load_delay();
    if (m.load_delay != run_delay) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s was recorded with a load delay of %d VBL(s); this run uses %d. Pass "
                     "--load-delay %d to replay it.",
                     o->bk2, m.load_delay, run_delay, m.load_delay);
        bk2_free(&m);
        return 3;
    }
    // A movie without an offset of its own replays on the frames it was recorded on.
    const int64_t offset = o->bk2_frame_offset_set ? o->bk2_frame_offset : 0;
    tindrel_logf(TD_LOG_INFO, TAG,
                 "loaded %lld frames from %s, first input at bk2-frame=%lld, tindrel_frame=%lld "
                 "→ bk2-frame=tindrel_frame-(%lld)%s",
                 (long long)m.frame_count, o->bk2, (long long)m.first_input_frame,
                 (long long)(m.first_input_frame + offset), (long long)offset,
                 o->bk2_frame_offset_set ? " (explicit)" : "");
    s_fm.movie = m;
    s_fm.playing = 1;
    s_fm.offset = offset;
    s_fm.stop_on_end = o->bk2_stop_on_end;
    s_fm.row = -1;
    s_fm.last_buttons = 0xFFFF;
    return 0;
}

int frame_movie_setup(const HostOptions *o)
{
    if (o->bk2_record && *o->bk2_record) {
        if (bk2_record_begin(o->bk2_record, o->bk2_args_text) != 0) return 3;
        freecam_set_movie_lock(1);
        s_fm.recorded = inputlog_count();
    }
    const bool typed = o->load_delay >= 0;
    const int delay = typed ? o->load_delay : kelto_default_load_delay;
    cdsched_set_load_delay(delay);
    tindrel_logf(TD_LOG_INFO, "cd", "load delay: %d VBL(s) per level load%s", delay,
                 typed ? " (--load-delay)" : " (game default)");
    if (o->bk2 && *o->bk2 && start_playback(o) != 0) {
        frame_movie_reset();   // a run that never started records nothing
        return 3;
    }
    return 0;
}

int frame_movie_row(uint32_t frame)
{
    if (!s_fm.playing) return 0;
    const Bk2Movie &m = s_fm.movie;
    const int64_t row = (int64_t)frame - s_fm.offset;
    s_fm.row_frame = frame;
    s_fm.row = row;
    const bool within = row >= 0 && row < m.frame_count;
    if (row >= m.frame_count && s_fm.stop_on_end) return 1;
    PadFrame pad = {0xFFFF, {0x80, 0x80, 0x80, 0x80}};
    if (within) pad = m.p1[row];
    input_pad0_latch_set(pad.buttons, pad.sticks);
    mods_state()->mods_set_movie_state(1, row, m.frame_count, within ? 1 : 0);
    if (pad.buttons != s_fm.last_buttons) {
        char press[128], release[128];
        bk2_button_list(press, sizeof press, (uint16_t)(s_fm.last_buttons & ~pad.buttons), 1);
        bk2_button_list(release, sizeof release, (uint16_t)(~s_fm.last_buttons & pad.buttons), 1);
        tindrel_logf(TD_LOG_INFO, TAG,
                     "tindrel_frame=%u bk2_frame=%lld press=[%s] release=[%s] bits=0x%04X", frame,
                     (long long)row, press, release, pad.buttons);
        s_fm.last_buttons = pad.buttons;
    }
    return 0;
}

int frame_movie_reread(uint32_t frame)
{
    return s_fm.playing && frame != s_fm.row_frame ? frame_movie_row(frame) : 0;
}

void frame_movie_stage(void)
{
    const Bk2Movie &m = s_fm.movie;
    if (!s_fm.playing || m.second_player != 2 || s_fm.row < 0 || s_fm.row >= m.frame_count) return;
    padstate_set(1, m.p2[s_fm.row].buttons, m.p2[s_fm.row].sticks);
}

int frame_movie_playing(void) { return s_fm.playing; }

void frame_movie_after_vbl(void)
{
    if (!bk2_recording()) return;
    const int count = inputlog_count();
    if (s_fm.recorded > count) s_fm.recorded = count;   // a rewind cut the log back
    for (int i = s_fm.recorded; i < count; i++) bk2_record_frame(inputlog_entry(i)->port[0].buttons, i);
    s_fm.recorded = count;
}

void frame_movie_finish(void)
{
    if (s_fm.playing) input_pad0_latch_invalidate();
    bk2_free(&s_fm.movie);
    s_fm = FrameMovie{};
    bk2_finalize_if_recording();
    freecam_set_movie_lock(0);
}

void frame_movie_reset(void)
{
    bk2_free(&s_fm.movie);
    s_fm = FrameMovie{};
    bk2_record_reset();
    freecam_set_movie_lock(0);
}
