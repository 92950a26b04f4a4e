// core/mods/mod_ui_guard.h: the thread's hook label, the id of the mod whose override or present
// hook runs on this thread. It names the culprit of a call refused outside a UI section and is
// stamped on the texts a hook queues. Any thread; each thread has its own label.
#pragma once

// Labels point at mod ids held in the registry's records, which stay in place for the run.
extern constinit thread_local const char *mod_hook_label __attribute__((tls_model("initial-exec")));
// In line: every override call sets and restores it.
static inline void mod_hook_label_set(const char *label) { mod_hook_label = label; }
static inline const char *mod_hook_label_get(void) { return mod_hook_label; }
