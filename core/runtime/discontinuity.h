// core/runtime/discontinuity.h: the notification that the guest state was replaced (a file
// load, a non-speculative snapshot restore), for everything that keeps history across frames.
// Simulation thread.
#pragma once

enum { DISCONTINUITY_MAX_SUBSCRIBERS = 16 };

typedef void (*DiscontinuityFn)(void);
// Adds a subscriber: 0 (also when it is already in the table), or -1 for a null callback or a
// full table (logged).
int discontinuity_subscribe(DiscontinuityFn fn);
// Calls every subscriber in subscription order, then logs the count.
void discontinuity_notify(void);
// Back to no subscribers (tests, a second run in one process).
void discontinuity_reset(void);
