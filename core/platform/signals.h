// core/platform/signals.h: the termination signals (SIGINT, SIGTERM) of an interactive run.
#pragma once

// Installs handler for SIGINT and SIGTERM (restarting interrupted calls). The handler must be
// async-signal-safe. 0, or -1 with errno.
int plat_on_terminate_signals(void (*handler)(int signo));
