// core/host/base/ops_idle.cpp: the listing of the tables' idle entries after boot.
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include <cstring>

static const char TAG[] = "ops";
// Names per line: a log line holds 1023 bytes, the settings services' 72 names about 1,330.
enum { LINE_NAMES_BYTES = 900 };

// Logs the table's names from *next on, as many as one line holds; *next moves past them.
static void log_line(const char *table, const OpsIdleList *list, int *next)
{
    char names[LINE_NAMES_BYTES + 1];
    size_t used = 0;
    int e = *next;
    for (; e < list->count; e++) {
        const size_t len = strlen(list->names[e]);
        const size_t sep = used ? 1 : 0;
        // A name longer than a whole line still goes alone on its line, cut.
        if (used && used + sep + len > LINE_NAMES_BYTES) break;
        if (sep) names[used++] = ' ';
        const size_t take = len < LINE_NAMES_BYTES - used ? len : LINE_NAMES_BYTES - used;
        memcpy(names + used, list->names[e], take);
        used += take;
    }
    names[used] = '\0';
    *next = e;
    tindrel_logf(TD_LOG_DEBUG, TAG, "idle: %s: %s", table, names);
}

void ops_idle_log(const OpsTable *tables, size_t count)
{
    if (!tindrel_log_enabled(TD_LOG_DEBUG, TAG)) return;
    int entries = 0, with_idle = 0;
    for (size_t i = 0; i < count; i++) {
        OpsIdleList list = {};
        tables[i].idle_entries(&list);
        if (list.count == 0) continue;
        for (int next = 0; next < list.count;)
            log_line(tables[i].name, &list, &next);
        entries += list.count;
        with_idle++;
    }
    tindrel_logf(TD_LOG_DEBUG, TAG, "idle entries: %d in %d of %zu tables", entries, with_idle,
                 count);
}
