// core/mods/mod_ui_guard.cpp: see mod_ui_guard.h.
#include "core/mods/mod_ui_guard.h"

constinit thread_local const char *mod_hook_label = nullptr;
