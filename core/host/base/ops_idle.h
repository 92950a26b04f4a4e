// core/host/base/ops_idle.h: the one way a table of functions registered at boot says which of
// its entries still hold the idle fallback, and the listing of those entries after boot, so a
// forgotten registration shows in the log instead of failing silently.
#pragma once
#include <cstddef>

enum {
    OPS_IDLE_MAX = 128
}; // more entries than the largest table holds (the settings services: 72)
// The idle entries of one table, by entry name (static strings), in the table's order.
struct OpsIdleList {
    const char *names[OPS_IDLE_MAX];
    int count;
};
// Notes the entry as idle when it is null or still the idle table's own function.
template <typename Fn>
inline void ops_idle_note(OpsIdleList *out, const char *name, Fn entry, Fn idle)
{
    if ((!entry || entry == idle) && out->count < OPS_IDLE_MAX) out->names[out->count++] = name;
}
// The entry of the registered table against the same entry of the idle one, by its own name.
#define OPS_IDLE_NOTE(out, table, idle, entry)                                                     \
    ops_idle_note((out), #entry, (table).entry, (idle).entry)

// One registered table: its name and the owning module's function filling its idle entries.
struct OpsTable {
    const char *name;
    void (*idle_entries)(OpsIdleList *out);
};
// Logs, at debug level under tag "ops", one line "idle: <table>: <entry> <entry> ..." per table
// with an idle entry (continued on further lines of the same start when its names pass one log
// line) and a last line "idle entries: <n> in <t> of <c> tables". Main thread, after boot.
void ops_idle_log(const OpsTable *tables, size_t count);
