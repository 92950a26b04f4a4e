// core/host/main.cpp: the program's entry and its start-up order.
#include "core/host/game_host.h"
#include "core/host/log.h"
#include "core/host/paths.h"
#include <cstdio>

int main(int argc, char **argv)
{
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    if (tindrel_log_open_file(nullptr) == 0)
        tindrel_logf(TD_LOG_INFO, "log", "log file: %s (build %s %s)", tindrel_log_path(),
                     __DATE__, __TIME__);
    fprintf(stderr, "tindrel: no game found — pass --disc PATH (or --exe-path), or install a disc "
                    "into the library with --ingest PATH\n");
    return 3;
}
