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
// names the archive and the target holds "mod.toml". Declared sizes are checked before anything
// is written. 1 when the target now holds the mod, 0 when the archive was skipped (each reason
// logged under "mods" once per process, an unreadable file silently); a refusal for what the
// archive holds is remembered by its digest, so the same bytes are not unpacked again.
int mod_zip_unpack(const char *mods_folder, const char *id);

// 1 with the cause when "<mods_folder>/<id>.zip" is an archive refused for what it holds (its
// refusal remembered under its digest in ".unpacked/<id>.refused"), else 0.
int mod_zip_refusal(const char *mods_folder, const char *id, char *cause, size_t size);
// Removes the ".unpacked/<id>.partial-*" and ".old-*" folders a killed run left, when no other
// program is unpacking into that folder (one line when any went). Start of every scan.
void mod_zip_sweep_partials(const char *mods_folder);
// Extracts an archive in memory into a fresh folder that replaces target only when complete
// (a stopped archive leaves nothing behind). *files receives the file entries written.
// 0, or -1 with the archive's skip line (named by id).
int mod_zip_extract_memory(const void *data, size_t size, const char *id, const char *target,
                           int *files);
