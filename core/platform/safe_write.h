// core/platform/safe_write.h: the safe writer. A file the user keeps (savestates, cards,
// configuration, movies, the library's and the mods' records) is replaced whole or not at all:
// the bytes go to a temporary of a unique name beside it (created exclusively, so no planted
// link is followed and two instances never share one), are flushed to the disk, and the
// temporary is renamed over the file, whose folder is flushed too. A symbolic link at the
// file's path stays: the file it points to is the one replaced.
#pragma once
#include <cstddef>
#include <cstdio>

enum { PLAT_SAFE_PATH_MAX = 4096 };

struct PlatSafeFile {
    FILE *f;                          // the temporary, open for writing; null when not open
    char tmp[PLAT_SAFE_PATH_MAX];     // its path
    char target[PLAT_SAFE_PATH_MAX];  // the file it replaces (a link at the path resolved)
};

// Opens a temporary for path: "<target>.tmp-XXXXXX" beside the file path names (through up to
// eight symbolic links), mode 0644 or the existing file's. Write to sf->f, then commit or
// abort. 0, or -1 (errno set; nothing created).
int plat_safe_open(PlatSafeFile *sf, const char *path);
// Flushes the temporary to the disk, closes it, renames it over the target and flushes the
// folder. 0, or -1 (errno set): the temporary is removed and the target left as it was, also
// when a write to sf->f had failed before.
int plat_safe_commit(PlatSafeFile *sf);
// Closes and removes the temporary; the target is left as it was. Harmless when not open.
void plat_safe_abort(PlatSafeFile *sf);
// Bytes to write where they stand; a write of pieces gathers at most PLAT_PIECES_MAX.
enum { PLAT_PIECES_MAX = 64 };
struct PlatPiece {
    const void *data;
    size_t size;
};
// Writes the pieces in order to the temporary after what sf->f holds (flushed first), straight
// from where they stand (no copy through the stream's buffer). 0, or -1 (errno set; EINVAL for
// more than PLAT_PIECES_MAX pieces) with the bytes written before the failure in *written;
// then abort.
int plat_safe_write_pieces(PlatSafeFile *sf, const PlatPiece *pieces, int count, size_t *written);
// plat_safe_open, one write of size bytes, plat_safe_commit. 0 or -1 (errno set).
int plat_safe_write_file(const char *path, const void *data, size_t size);
// The file a write to path replaces: path itself, or where its symbolic links lead (relative
// links from their own folder). 0, or -1 (errno ELOOP past eight links, ENAMETOOLONG).
int plat_safe_target(const char *path, char *out, size_t size);
// Creates a new folder "<prefix>XXXXXX" (the X's made unique; mode 0755) and its path into out:
// a name no other program or planted link holds. 0, or -1 (errno set).
int plat_safe_temp_dir(const char *prefix, char *out, size_t size);
