// core/mods/mod_select.h: where the mods folder is, which mods it holds and which of them take
// part in the run, in which order. Boot thread.
#pragma once
#include "core/host/base/containers.h"
#include "core/mods/mod_manifest.h"
#include <cstddef>
#include <cstdint>

// What the program hands the mod system of its options. Null pointers mean "not given".
struct ModsRequest {
    const char *mods_dir; // --mods-dir
    const char *mods;     // --mods
    int headless;         // --headless
    const char *game_id;  // the running game ("kelto-1")
    // Where "sdk" and "recomp/tools" are looked up; null means the program's own folder.
    const char *program_dir;
    const char *disc;         // --disc, for the disc_path service
    int render_warnings;      // the native renderer in a window: warn about render overrides
};

// One selected mod, in selection order.
struct ModSelectionRow {
    char id[MOD_ID_BYTES];
    char folder[MOD_PATH_BYTES]; // "<dir>/<id>" when it holds mod.toml, else "<dir>/.unpacked/<id>"
    uint32_t enabled;            // 1 listed, 0 loaded disabled
};

// The mods folder: the request's mods_dir, else TINDREL_MODS_DIR, else the writable "mods"
// folder of the paths module. 0, or -1 when none resolves or the path does not fit.
int mods_dir(const ModsRequest *request, char *out, size_t size);

// Appends to ids (a ModVec of ModId, initialised by the caller) every mod of the folder that
// targets game_id: folders holding "mod.toml" and "<id>.zip" archives (unpacked first), in
// directory order. Entries beginning with "." are never mods; of a folder and a zip of the same
// id the folder is used; a name of 64 or more characters (".zip" not counted) is skipped with a
// line. The number of ids appended.
int mods_scan(const char *mods_folder, const char *game_id, ModVec *ids);
// Fills row's id and folder (enabled untouched).
void mod_locate(const char *mods_folder, const char *id, ModSelectionRow *row);

// Appends the selected mods to rows (a ModVec of ModSelectionRow, initialised by the caller):
// from --mods, TINDREL_MODS or "enabled.txt", as listed, plus the unlisted ones loaded
// disabled. request may be null. Sets *from_mods_list (when non-null) to 1 when the list came
// from --mods or TINDREL_MODS. The number of rows.
int mods_select_enabled(const ModsRequest *request, const char *mods_folder, ModVec *rows,
                        int *from_mods_list);
// As mods_select_enabled, without its refusal lines: for the compile before boot, whose
// selection the boot's own repeats and reports. Boot thread.
int mods_select_quietly(const ModsRequest *request, const char *mods_folder, ModVec *rows);

// Splits the text of an "enabled.txt" into ids (ModId), skipping blank and comment lines and
// logging over-long lines and ids. The number of ids appended.
int mod_enabled_list_parse(const char *text, size_t size, ModVec *ids);
