// core/host/settings/knob_internal.h: what the settings table's operations, its built-in rows
// and its idle services share.
#pragma once
#include "core/host/settings/knob.h"

struct HostOptions;

// The 59 built-in rows, in table order.
const KnobRow *knob_builtin_rows(void);
// The value a built-in row takes from the options record at bind time (0 for rows the record
// does not carry).
double knob_bound_value(const KnobRow *row, const HostOptions *o);
// The options record the table is bound to, or null.
const HostOptions *knob_bound_options(void);
// The default window size the boot stored; 0 x 0 when none.
void knob_default_window(int *width, int *height);

// The idle services, every entry filled; and their stand-ins' state back to a fresh start.
const KnobServices *knob_idle_services(void);
void knob_idle_reset(void);
