// core/disc/library.h: the disc library: one folder per distinct disc image (named by the
// first 16 hex digits of its SHA-256) holding disc.bin, the generated disc.cue, meta.toml and
// the game modules built for it. Main thread, except the copy, which runs on "tindrel-task".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct HostOptions;

struct LibraryEntry {
    std::string folder;
    std::string label;
    std::string source;
    std::string sha256;      // 64 lowercase hexadecimal digits
    int64_t last_played = 0; // seconds since 1970-01-01 UTC; 0 = never
};

// Ingests options->ingest, or picks the entry to boot when neither disc nor exe_path is set;
// booting sets options->disc to the entry's disc.cue and writes the entry's module path into
// module_path (emptied first). 0 or -1 (after its message on stderr).
int library_resolve_disc(HostOptions *options, char *module_path, size_t module_path_size);
// Names the disc for the configuration: the entry's SHA-256 and the disc id from SYSTEM.CNF.
// Buffers used only when non-null with a non-zero size. 0 when either received text, else -1.
int library_disc_identity(const char *disc, char *id, size_t id_size, char *sha, size_t sha_size);
// The library's root folder (it need not exist).
std::string library_root_dir(void);
// Reads folder/meta.toml into entry (fields absent keep their values). False when the file
// cannot be opened.
bool library_read_meta(const std::string &folder, LibraryEntry *entry);
// Writes folder/meta.toml through a temporary file renamed over it; label and source are
// escaped so no value can add keys. Silently skipped when the file cannot be written.
void library_write_meta(const std::string &folder, const std::string &label,
                        const std::string &source, const std::string &sha256,
                        int64_t last_played);
// Points options->disc at the entry and fills module_path; updates last_played. Always 0.
int library_boot_entry(HostOptions *options, const LibraryEntry &entry, char *module_path,
                       size_t module_path_size);
// Copies src to dst in 1 MiB blocks while hashing; the hex digest into hex. True when the
// destination was written whole.
bool library_copy_disc(const char *src, const char *dst, char hex[65]);
