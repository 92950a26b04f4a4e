// core/host/settings/config.h: the layered configuration. "tindrel.toml" beside the program and in the
// per-user configuration folder, scoped tables for the game and the disc, the menus' [saved]
// block, the environment, the movie's launch arguments and the typed flags are weighed; each
// winning file value becomes an environment variable or a flag spliced in front of the typed
// ones. All of it is main-thread state written during start-up.
#pragma once
#include <cstddef>
#include <cstdio>

enum { CONFIG_TYPE_BOOL = 0, CONFIG_TYPE_INT = 1, CONFIG_TYPE_REAL = 2, CONFIG_TYPE_ENUM = 3,
       CONFIG_TYPE_STRING = 4 };
enum { CONFIG_SCHEMA_ROWS = 64, CONFIG_PINNED_PRIORITY = 6000 };

// One bare configuration key and how it reaches the program.
struct ConfigKeyRow {
    const char *key;
    const char *flag;             // the option that carries it, or null
    const char *env;              // the environment variable, or null
    int type;                     // CONFIG_TYPE_*
    const char *const *choices;   // null-ended, for enums
    const char *alias_flag;       // a flag standing for the key with alias_value
    const char *alias_value;
    unsigned switch_mark;
};

// The schema table; *out_count = 64.
const ConfigKeyRow *config_schema(size_t *out_count);
// Row of a bare key, of a flag (its own or its alias flag), of a variable; -1 when none.
int config_key_index(const char *key);
int config_flag_index(const char *flag);
int config_env_index(const char *name);

// Scope of the [game.ID] tables; null stores "".
void config_set_game_id(const char *id);
// Identifies the running disc: fills the serial and the lower-case SHA-256 hex of the image,
// either possibly left empty. disc_path may be null.
typedef void (*ConfigDiscIdentityFn)(const char *disc_path, char *serial, size_t serial_size,
                                     char *sha, size_t sha_size);
void config_set_disc_identity_source(ConfigDiscIdentityFn fn);

// Resolves the layers for argv. argc_before_sidecar is the count cli_parse was called with:
// arguments 1..(argc - argc_before_sidecar) came from the movie's launch-arguments file.
// -1 on a refused configuration (printed), 0 when nothing is spliced, 1 when *out_argv (owned
// here, valid until config_reset) holds argv[0], the spliced flags, then argv[1..].
int config_resolve(int argc, char **argv, int argc_before_sidecar, int *out_argc,
                   char ***out_argv);
// Prints the resolution table (null = stderr).
void config_report(FILE *out);
// The winner's origin label of a schema key, or "default".
const char *config_key_origin(const char *key);
// 1 when the key's winner is pinned (environment, movie sidecar or typed flag).
int config_key_pinned(const char *key);
// The flag, or "$" and the variable, that pins the key; null when not pinned.
const char *config_key_pinned_by(const char *key);
// The file that receives the [saved] block, or "(none)".
const char *config_save_target(void);
// The origin label when this very argument text was spliced from a file, else null.
const char *config_flag_origin(const char *arg);
int config_report_requested(void);
// The option parser's note, each time it parses flag: in_effect is what the option holds when it
// is not the text it was given (a value clamped to its range), null when it took the text as
// given. The report shows the value in effect beside the winning text.
void config_note_in_effect(const char *flag, const char *in_effect);
// Frees the parsed files and clears every resolution, the [saved] store included.
void config_reset(void);

// The managed [saved] block at the end of the save target.
// Sets or replaces one stored value. 0, or -1 for a null argument, a key outside the schema,
// or a new key when 64 are stored.
int config_saved_set(const char *key, const char *value);
// Rewrites the save target through "<target>.tmp". 0, or -1 (printed).
int config_save(void);
// Empties the store and saves.
int config_saved_clear(void);
