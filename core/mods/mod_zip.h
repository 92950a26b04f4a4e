// core/mods/mod_zip.h: zipped mods, unpacked once per archive digest into the mods folder's
// ".unpacked" folder. Boot thread (or the tool mode's).
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    MOD_ZIP_MAX_ENTRIES = 65536,
};
// Bytes an archive may write in all (counted as written).
static const uint64_t MOD_ZIP_MAX_BYTES = 1ull << 30;

// "<mods_folder>/<id>.zip" into "<mods_folder>/.unpacked/<id>" unless its digest file already
// names the archive and the target holds "mod.toml". 1 when the target now holds the mod, 0
// when the archive was skipped (each reason logged under "mods", an unreadable file silently).
int mod_zip_unpack(const char *mods_folder, const char *id);

// Extracts an archive in memory into a fresh folder that replaces target only when complete
// (a stopped archive leaves nothing behind). *files receives the file entries written.
// 0, or -1 with the archive's skip line (named by id).
int mod_zip_extract_memory(const void *data, size_t size, const char *id, const char *target,
                           int *files);
