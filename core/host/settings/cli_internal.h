// core/host/settings/cli_internal.h: what the option loop, the movie's launch-arguments file and
// the usage text share: the options table's rows and the loop's reading of an option's value.
#pragma once
#include "core/host/settings/cli.h"
#include <cstddef>

// How an option takes its value.
enum {
    ARG_NONE,       // a switch
    ARG_ONE,        // the next argument, whatever it begins with
    ARG_ONE_OR_EMPTY, // the next argument; a missing one is handed over as ""
    ARG_ONOFF_OPT,  // the next argument only when it is 1, on, 0 or off
    ARG_PATH_OPT,   // the next argument only when it does not begin with "-"
};

struct CliOption;
typedef int (*CliHandler)(HostOptions *o, const CliOption *opt, const char *value);

struct CliOption {
    const char *name;
    unsigned char arity;
    // A movie's launch-arguments file may not carry this option: it loads native code or
    // chooses a path the program writes to.
    unsigned char sidecar_drop;
    size_t offset;
    CliHandler handle;
};

// The options table (every long option and -h), *count rows.
const CliOption *cli_option_table(size_t *count);
// The row of an exact option name, or null.
const CliOption *cli_find_option(const char *arg);
// How many of the arguments after index i the option takes (0 or 1).
int cli_values_taken(const CliOption *opt, int i, int argc, char **argv);
// 1 when the argument ends in a disc image's extension (.cue .bin .img .iso .chd .pbp, any case).
int cli_is_disc_image_name(const char *arg);

// Prepends the launch-arguments file of the first "--bk2 PATH" pair, without the options it may
// not carry (each dropped one named on stderr). 0 (argc/argv possibly replaced by a vector owned
// here), or -1 after its "tindrel: " line.
int cli_sidecar_prepend(int *argc, char ***argv);
// The launch-arguments text for a recording: the typed arguments without the --bk2 options,
// quoted where the reader needs it. Heap text the caller frees, or null when out of memory.
char *cli_sidecar_args_text(int argc, char **argv);
// Frees the vector and words cli_sidecar_prepend made.
void cli_sidecar_release(void);
