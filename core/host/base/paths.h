// core/host/base/paths.h: where the program keeps what it writes (portable folders beside the
// executable, or the per-user folders), and the version text. Main and simulation threads.
#pragma once
#include <cstddef>

// Directory of the running executable. 0 or -1.
int paths_exe_dir(char *buf, size_t size);
// "dir/name" (no second separator when dir ends in one; "" dir gives "/name").
void paths_join(char *buf, size_t size, const char *dir, const char *name);
// 1 when name is a file name of one folder (as a mod's manifest gives one), never a path: no
// separator and no "..".
int paths_plain_name(const char *name);
// Per-user base: the variable's folder, else HOME joined with fallback, then "tindrel" below
// it; created when create is set. 0 or -1 with a log line.
int paths_user_base(char *buf, size_t size, int create, const char *var, const char *fallback);
// The per-user configuration folder ($XDG_CONFIG_HOME/tindrel).
int paths_user_config_base(char *buf, size_t size, int create);
// The per-user data folder ($XDG_DATA_HOME/tindrel).
int paths_user_data_base(char *buf, size_t size, int create);

// Portable request: negative automatic, 0 off, positive on; forgets the cached decision.
void paths_set_portable(int value);
// The portable decision (0 or 1), made once by the probe unless the request is off.
int paths_portable(void);
// Tries to create ".tindrel-write-probe" beside the executable; caches and returns 0 or 1.
int paths_portable_probe(void);
// Tests only: -1 runs the real probe; 0 or 1 is the probe's answer without touching the disk
// (tests run as root, so a read-only folder cannot be made). Also forgets the decision.
void paths_set_probe_result_for_test(int result);

// The directory of a kind ("cards", "states", "logs", "cache"); created when asked. 0 or -1.
int paths_dir_for(const char *kind, char *buf, size_t size, int create);
// The directory of a kind users may keep beside the program ("library", "mods", "assets",
// "bk2", "screenshots"): a writable folder of that name beside the executable wins. 0 or -1.
int paths_writable_dir_for(const char *kind, char *buf, size_t size, int create);

// "v0.4.1".
const char *tindrel_version(void);
int tindrel_build_is_release(void);
int tindrel_build_is_shared(void);
