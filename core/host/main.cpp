// core/host/main.cpp: the program's entry and its start-up order.
#include "core/host/cli.h"
#include "core/host/config.h"
#include "core/host/game_host.h"
#include "core/host/log.h"
#include "core/host/paths.h"
#include <cstdio>

// Names the running disc for the [disc.SERIAL] and [disc.SHA] tables. Until the disc library
// (issue 9) installs its own identity function, the disc stays unnamed.
static void disc_identity_unknown(const char *disc_path, char *serial, size_t serial_size,
                                  char *sha, size_t sha_size)
{
    serial[0] = 0;
    sha[0] = 0;
}

int main(int argc, char **argv)
{
    HostOptions opts;
    cli_options_init(&opts);
    opts.window_title = kelto_game_title();
    config_set_game_id(kelto_game_id());
    config_set_disc_identity_source(disc_identity_unknown);
    cli_set_game_resolvers(kelto_parse_level, kelto_parse_cutscene);
    const int parsed = cli_parse(&opts, argc, argv);
    if (parsed != 0) return parsed;
    if (opts.config_report) {
        config_report(stdout);
        return 0;
    }
    if (opts.keys_report) {
        // The key-binding table comes with the key bindings (not in this build yet).
        fprintf(stderr, "tindrel: --keys-report: key bindings are not available in this build yet\n");
        return 1;
    }

    tindrel_log_configure(opts.log_json ? TD_LOG_JSON : TD_LOG_PLAIN, opts.log_level);
    if (tindrel_log_open_file(opts.log_file) == 0)
        tindrel_logf(TD_LOG_INFO, "log", "log file: %s (build %s %s)", tindrel_log_path(),
                     __DATE__, __TIME__);
    fprintf(stderr, "tindrel: no game found — pass --disc PATH (or --exe-path), or install a disc "
                    "into the library with --ingest PATH\n");
    return 3;
}
