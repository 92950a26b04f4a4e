// core/disc/library.h: the disc library: one folder per distinct disc image (named by the
// first 16 hex digits of its SHA-256) holding disc.bin, the generated disc.cue, meta.toml and
// the game modules built for it. Main thread, except the copy, which runs as the program's task
// (on "tindrel-task" behind the progress screen, or inline).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LibraryEntry {
    std::string folder;
    std::string label;
    std::string source;
    std::string sha256;      // 64 lowercase hexadecimal digits
    int64_t last_played = 0; // seconds since 1970-01-01 UTC; 0 = never
    int64_t added = 0;       // when it was ingested, seconds since 1970; 0 = not recorded
};

// What the program asks of the library at start-up (texts borrowed for the call).
struct LibraryRequest {
    const char *ingest;   // an image to copy into the library and boot; null or "" = none
    const char *disc;     // a disc the user named; null or "" = none
    const char *exe_path; // an executable the user named; null or "" = none
    int may_choose;       // 1 when the program can show the version chooser (screens on)
    int with_module;      // 1 to fill the booted entry's module path (its folder is created)
};

enum { LIBRARY_NOTHING = 0, LIBRARY_BOOT = 1, LIBRARY_CHOOSE = 2 };

// The library's answer; the program applies it to its options and shows any window.
struct LibraryChoice {
    int kind;               // LIBRARY_*; NOTHING: a disc or exe was named, or the library is empty
    char disc[4096];        // BOOT: the entry's disc.cue
    char module_path[4096]; // BOOT: the entry's game module; without a stamp the newest one
                            // built for the entry; "" when not asked for or none
    std::vector<LibraryEntry> versions; // CHOOSE: the most recent entry first, then folder order
    LibraryEntry booted;    // BOOT: the entry chosen
};

// Entries are folders of the root, never symbolic links, whose meta.toml, disc.bin, disc.cue,
// modules, the stamp folders in it and their modules are no symbolic links either; a garbage
// meta.toml (no digest, label or source) is moved aside as meta.toml.broken (a later one as
// meta.toml.broken1 .. 99, none replaced) and rebuilt from disc.bin, with a line on stderr.
// Ingests request->ingest (a file that is no disc, by disc_check_image, is refused before
// anything is copied), or picks the entry to boot when neither disc nor exe_path is named:
// one entry, or several when the program cannot choose (the most recent, named on stderr), is
// booted; several with may_choose come back as LIBRARY_CHOOSE for the program to show. choice is
// reset first. 0, or -1 (after its message on stderr). Main thread; the copy runs through
// disc_tasks_run.
int library_resolve_disc(const LibraryRequest *request, LibraryChoice *choice);
// Names the disc for the configuration: the entry's SHA-256 and the disc id from SYSTEM.CNF.
// Buffers used only when non-null with a non-zero size. 0 when either received text, else -1.
int library_disc_identity(const char *disc, char *id, size_t id_size, char *sha, size_t sha_size);
// The library's root folder (it need not exist).
std::string library_root_dir(void);
// Reads folder/meta.toml into entry (fields absent keep their values; the first 64 KiB only).
// False when the file cannot be opened or is not a regular file of its own (a link, a FIFO).
bool library_read_meta(const std::string &folder, LibraryEntry *entry);
// Writes folder/meta.toml through a temporary file renamed over it; label and source are
// escaped so no value can add keys. A file that cannot be written is logged and left as it was.
void library_write_meta(const std::string &folder, const std::string &label,
                        const std::string &source, const std::string &sha256,
                        int64_t last_played);
// Makes choice a LIBRARY_BOOT of entry (its versions are kept), filling the module path when
// request->with_module. Always 0. The entry's last_played stays: see library_note_booted.
int library_boot_entry(const LibraryRequest *request, const LibraryEntry &entry,
                       LibraryChoice *choice);
// Stamps the booted entry of a LIBRARY_BOOT choice as played now, once its game module is
// attached: an entry that never boots never becomes the most recent. At an entry's first boot
// it tells the player that the original image is no longer needed (stderr): only a copy that
// boots may replace it. Harmless for other kinds; a failed write is logged under "library".
void library_note_booted(const LibraryChoice *choice);
// The names the chooser and the log show for entries, in their order: the label, and for a
// label that two or more of them share, the digest's first 8 digits and the date it was added
// (local time; an entry without the record dates from its disc.bin), e.g.
// "game.bin (a34eade3, added 2026-12-19)".
std::vector<std::string> library_entry_names(const std::vector<LibraryEntry> &entries);
// Copies src to dst in 1 MiB blocks while hashing; the hex digest into hex. True when the
// destination was written whole.
bool library_copy_disc(const char *src, const char *dst, char hex[65]);
