// core/host/app/ops_registry.h: every table of functions the program registers at boot with an
// idle fallback, and the listing of the entries still idle once boot is done.
#pragma once
#include "core/host/base/ops_idle.h"
#include <cstddef>

// The tables, lowest layer first; *count receives their number. Static storage.
const OpsTable *ops_registry_tables(size_t *count);
// Logs every idle entry at debug level under "ops" (one line per table, then the totals).
// Main thread, once the boot has registered the tables and before the first frame.
void ops_registry_log_idle(void);
