// core/native/native_host_services.cpp: the idle table of the session's services and its
// registration.
#include "core/native/native_host_services.h"
#include "core/host/base/ops_idle.h"

// Keeps one function table that starts out with the idle answers; registering copies the caller's
// table over it entry by entry, so readers get a callable pointer in both entries and need no null
// checks.
static int not_recording(void)
{
    return 0;
}

static int no_present_thread(void)
{
    return 0;
}

static const NativeHostServices IDLE = {
    .host_recording_active = not_recording,
    .present_thread_enabled = no_present_thread,
};
static NativeHostServices s_ops = IDLE; // written at boot, before the simulation starts

void native_host_services_set_ops(const NativeHostServices *ops)
{
    // Starting from IDLE again means a second registration drops entries that only the earlier
    // table had set.
    s_ops = IDLE;
    if (ops && ops->host_recording_active) s_ops.host_recording_active = ops->host_recording_active;
    if (ops && ops->present_thread_enabled)
        s_ops.present_thread_enabled = ops->present_thread_enabled;
}

void native_host_services_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, IDLE, host_recording_active);
    OPS_IDLE_NOTE(out, s_ops, IDLE, present_thread_enabled);
}

const NativeHostServices *native_host_services(void)
{
    return &s_ops;
}
