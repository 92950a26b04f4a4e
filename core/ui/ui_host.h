// core/ui/ui_host.h: what the overlays and tools need of the program (core/host/app), as one
// table the program registers at boot. Until then, and for a null entry, the idle entries hold:
// a request is logged and dropped. Simulation thread.
#pragma once

struct UiHostOps {
    // Arms the title-screen boot into a level (the host's skip-to-level).
    void (*kelto_skip_to_level)(int level);
};

// Registers the table (null: all idle); null entries take the idle ones.
void ui_host_set_ops(const UiHostOps *ops);
// The table in force, every entry filled.
const UiHostOps *ui_host(void);
