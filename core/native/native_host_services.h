// core/native/native_host_services.h: what the native renderer uses of the program's session,
// as the table the program registers once at boot. Without a table, or for a null entry, no
// recording runs and no present thread is enabled. Any thread.
#pragma once

struct OpsIdleList;

struct NativeHostServices {
    // Whether a video recording runs (the overlays decide whether they go into it).
    int (*host_recording_active)(void);
    // Whether the present thread presents (the renderer then never repeats a present itself).
    int (*present_thread_enabled)(void);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_host_services_set_ops(const NativeHostServices *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void native_host_services_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const NativeHostServices *native_host_services(void);
