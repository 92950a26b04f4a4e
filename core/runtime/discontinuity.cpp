// core/runtime/discontinuity.cpp: the discontinuity subscribers and their notification.
#include "core/runtime/discontinuity.h"
#include "core/host/base/log.h"

// Keeps distinct callbacks packed at the front of one fixed table, so notifying only walks the
// filled part.
static const char TAG[] = "discontinuity";

struct Discontinuity { // simulation thread; the table only grows during a run
    DiscontinuityFn fn[DISCONTINUITY_MAX_SUBSCRIBERS];
    int count;
};
static Discontinuity s_disc;

int discontinuity_subscribe(DiscontinuityFn fn)
{
    if (!fn) return -1;
    for (int i = 0; i < s_disc.count; i++)
        if (s_disc.fn[i] == fn) return 0;
    // Tested after the duplicate scan, so a callback already present still gets 0 when all 16
    // slots are taken.
    if (s_disc.count >= DISCONTINUITY_MAX_SUBSCRIBERS) {
        tindrel_logf(TD_LOG_ERROR, TAG, "subscriber table full (%d); bump MAX_SUBSCRIBERS",
                     (int)DISCONTINUITY_MAX_SUBSCRIBERS);
        return -1;
    }
    s_disc.fn[s_disc.count++] = fn;
    return 0;
}

void discontinuity_notify(void)
{
    // The count is read again on each pass, so a callback added by a running subscriber is called
    // in this same round.
    for (int i = 0; i < s_disc.count; i++) s_disc.fn[i]();
    tindrel_logf(TD_LOG_INFO, TAG, "notified %d subscribers", s_disc.count);
}

void discontinuity_reset(void) { s_disc = Discontinuity{}; }
