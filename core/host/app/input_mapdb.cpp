// core/host/app/input_mapdb.cpp: the gamepad mapping databases (the one shipped beside the
// program, the user's, --controller-db) and where a gamepad's mapping came from.
#include "core/host/app/input.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/fs.h"
#include <SDL.h>
#include <cstdio>
#include <cstring>

// Hands SDL the gamepad mapping files at boot, in a fixed order, and records the path and label of
// each one that loaded in s_db. When a joystick is reported, its GUID is looked up in those files
// again, last loaded first, so that the log can name the file the mapping came from. The load has
// to run before the lookups, because they search just what it recorded. Nothing here is locked:
// both halves rely on running on one thread.
static const char TAG[] = "input";
static const char DB_NAME[] = "gamecontrollerdb.txt";
enum { DB_MAX = 4, DB_PATH_MAX = 1024, DB_LINE_MAX = 1023, GUID_HEX = 32 };

// The path is a copy, since callers build theirs in local buffers; the label is a borrowed
// pointer, here to string literals.
struct MappingDb {
    char path[DB_PATH_MAX];
    const char *label;
};
struct MappingDbs {                // main thread (boot, then the event filter)
    MappingDb db[DB_MAX];
    int count;
};
static MappingDbs s_db;

// A null or empty path is skipped without a word, so an option that was not given can be passed
// straight in. A missing or unreadable file is logged and left out of s_db.
static void load_one(const char *path, const char *label)
{
    if (!path || !*path) return;
    if (!plat_is_file(path)) {
        tindrel_logf(TD_LOG_INFO, TAG, "mappings: no %s database at %s", label, path);
        return;
    }
    const int added = SDL_GameControllerAddMappingsFromFile(path);
    if (added < 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "mappings: %s database %s failed to load: %s", label, path,
                     SDL_GetError());
        return;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "mappings: %s database %s (+%d)", label, path, added);
    // With the record full SDL still has the mappings; the file just cannot be named as a source
    // later.
    if (s_db.count == DB_MAX) return;
    MappingDb &d = s_db.db[s_db.count++];
    snprintf(d.path, sizeof d.path, "%s", path);
    d.label = label;
}

static int set_and_not_empty(const char *hint) { return hint && *hint; }

void input_load_mapping_dbs(const char *controller_db)
{
    // Starting from an empty record keeps a second call from listing files twice.
    s_db = MappingDbs{};
    char shipped[DB_PATH_MAX] = "";
    if (set_and_not_empty(SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG_FILE))) {
        tindrel_logf(TD_LOG_INFO, TAG,
                     "mappings: SDL_GAMECONTROLLERCONFIG_FILE=%s (loaded by SDL; shipped database "
                     "skipped)",
                     SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG_FILE));
    } else {
        char dir[DB_PATH_MAX];
        const int before = s_db.count;
        if (paths_exe_dir(dir, sizeof dir) == 0) {
            paths_join(shipped, sizeof shipped, dir, DB_NAME);
            load_one(shipped, "shipped");
        }
        // An unchanged count means that the copy beside the program was absent or failed to load.
        if (s_db.count == before) load_one(DB_NAME, "shipped (working directory)");
    }
    char user_dir[DB_PATH_MAX], user[DB_PATH_MAX];
    if (paths_user_config_base(user_dir, sizeof user_dir, 0) == 0) {
        paths_join(user, sizeof user, user_dir, DB_NAME);
        // The user's directory can be the program's own; the same file is then not loaded again.
        if (strcmp(user, shipped) != 0) load_one(user, "user");
    }
    // The caller's path wins over the environment switch.
    const char *named = controller_db && *controller_db ? controller_db
                                                        : env_switch_text(ENV_CONTROLLER_DB);
    // It comes last because a mapping added later replaces an earlier one for the same GUID.
    load_one(named, "--controller-db");
    if (set_and_not_empty(SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG)))
        tindrel_logf(TD_LOG_INFO, TAG,
                     "mappings: SDL_GAMECONTROLLERCONFIG is set — its inline mappings outrank every "
                     "file above");
    const int n = SDL_NumJoysticks();
    if (n <= 0) tindrel_logf(TD_LOG_INFO, TAG, "mappings: no joysticks attached");
    // Covers the pads attached before boot; later ones are reported as they are added.
    for (int i = 0; i < n; i++) input_log_pad_mapping(SDL_JoystickGetDeviceInstanceID(i));
}

// Whether a database line maps this GUID on this platform: the GUID, a comma, and no
// "platform:" field or one naming SDL's platform.
static int line_matches(const char *line, const char *guid)
{
    // Equality over 32 characters proves that the line is at least that long, so reading the
    // comma's place stays inside it.
    if (strncmp(line, guid, GUID_HEX) != 0 || line[GUID_HEX] != ',') return 0;
    const char *field = strstr(line, "platform:");
    if (!field) return 1;
    const char *platform = SDL_GetPlatform();
    const size_t n = strlen(platform);
    field += strlen("platform:");
    if (strncmp(field, platform, n) != 0) return 0;
    // The name has to end here, or a longer platform name that merely starts with this one would
    // match.
    const char end = field[n];
    return end == 0 || end == ',' || end == '\n' || end == '\r';
}

static const char *mapping_source(const char *guid)
{
    // The backward search follows the override order: a GUID listed in both the shipped and the
    // user file is credited to the user's.
    for (int d = s_db.count - 1; d >= 0; d--) {
        FILE *f = fopen(s_db.db[d].path, "r");
        if (!f) continue;
        char line[DB_LINE_MAX + 1];
        int found = 0;
        while (!found && fgets(line, sizeof line, f)) found = line_matches(line, guid);
        fclose(f);
        if (found) return s_db.db[d].label;
    }
    return "SDL's built-in database";
}

void input_log_pad_mapping(int32_t joystick_id)
{
    // SDL's device indices shift as pads come and go, so the lasting instance id is turned into
    // the current index first.
    int index = -1;
    for (int i = 0; i < SDL_NumJoysticks() && index < 0; i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == joystick_id) index = i;
    // The device may already be gone again by now; nothing is logged then.
    if (index < 0) return;
    char guid[GUID_HEX + 1];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
    const char *name = SDL_JoystickNameForIndex(index);
    if (!name) name = "?";
    // The device's own mapping: the GUID's database line, or the one SDL makes for a device it
    // knows (the program's virtual pad among them), which a lookup by GUID alone misses.
    char *mapping = SDL_GameControllerMappingForDeviceIndex(index);
    if (!mapping) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "pad %s \"%s\" has NO mapping — add a line for this GUID to the user database",
                     guid, name);
        return;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "pad %s \"%s\" mapped from %s", guid, name, mapping_source(guid));
    tindrel_logf(TD_LOG_INFO, TAG, "pad %s mapping: %.240s", guid, mapping);
    // SDL allocated the string for the caller, so it has to be freed here.
    SDL_free(mapping);
}
