// core/runtime/handoff.cpp: the resume side of a session handoff and the once-only report of
// a handoff this platform cannot start.
#include "core/runtime/handoff.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/savestate.h"
#include "core/runtime/vbl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Loads a saved session into the CPU state on the first frame step, or logs once that a due
// handoff cannot be done here. Arming stores the resume path and the armed frame in one static
// record, a request sets a flag in it, and the frame step acts on them. Arming must come before
// the first step for the resume to happen there.
static const char TAG[] = "handoff";

struct Handoff {              // simulation thread (the boot arms it before the loop)
    char resume[SAVESTATE_PATH_BYTES];
    int resume_done;
    uint32_t armed_frame;     // 0 = none
    int requested;
    int reported;             // the unavailability was logged, or a resume was done
};
static Handoff s_handoff;

void handoff_arm(const char *resume_path)
{
    if (resume_path && *resume_path) {
        if (strlen(resume_path) >= sizeof s_handoff.resume)
            tindrel_logf(TD_LOG_ERROR, TAG, "resume path too long; ignored");
        else
            snprintf(s_handoff.resume, sizeof s_handoff.resume, "%s", resume_path);
    }
    const int64_t at = env_switch_int(ENV_HANDOFF_AT, -1);
    if (at >= 0) {
        s_handoff.armed_frame = (uint32_t)at;
        tindrel_logf(TD_LOG_INFO, TAG, "armed at frame %u", s_handoff.armed_frame);
    }
}

void handoff_request(void) { s_handoff.requested = 1; }
uint32_t handoff_armed_frame(void) { return s_handoff.armed_frame; }

void handoff_step(CPUState *cpu)
{
    if (s_handoff.resume[0] && !s_handoff.resume_done) {
        // Marked done before the load, so a file that fails to load is not tried again on each
        // later frame.
        s_handoff.resume_done = 1;
        s_handoff.armed_frame = 0;
        s_handoff.reported = 1;
        // A local copy, so the global frame counter takes the saved frame only once the load has
        // succeeded.
        uint32_t frame = tindrel_frame;
        if (savestate_load_file(s_handoff.resume, cpu, &frame) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "resume load failed (%s) — continuing as a fresh session",
                         s_handoff.resume);
            return;
        }
        tindrel_frame = frame;
        // Reached only after a successful load; a failed one leaves the file on disk.
        remove(s_handoff.resume);
        tindrel_logf(TD_LOG_INFO, TAG, "session resumed at frame %u", frame);
        return;
    }
    // The armed frame is compared with >=, so a counter that jumps past it still triggers.
    const bool due = s_handoff.requested ||
                     (s_handoff.armed_frame && tindrel_frame >= s_handoff.armed_frame);
    if (!due || s_handoff.reported) return;
    s_handoff.reported = 1;
    s_handoff.requested = 0;
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "process handoff is POSIX-only for now (Windows rides distribution D-track)");
}

void handoff_reset(void) { s_handoff = Handoff{}; }
