// core/platform/fs.h: the executable's own path, per-user folders, folder creation and the
// few descriptor calls the logger needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Full path of the running executable into buf (NUL-terminated). 0, or -1 (errno set; ERANGE
// when it does not fit).
int plat_exe_path(char *buf, size_t size);

// The per-user configuration base ($XDG_CONFIG_HOME, else $HOME/.config) and data base
// ($XDG_DATA_HOME, else $HOME/.local/share), without the program's own folder. 0, or -1 when
// neither the variable nor HOME is set (errno ENOENT) or the path does not fit (ERANGE).
int plat_user_config_base(char *buf, size_t size);
int plat_user_data_base(char *buf, size_t size);

// Creates one directory (mode 0755); an existing directory is success. 0 or -1.
int plat_mkdir(const char *path);
// Creates the directory and its missing parents. 0 or -1.
int plat_mkdir_p(const char *path);
// 1 when path names an existing directory, else 0.
int plat_is_dir(const char *path);
// 1 when path names an existing regular file, else 0.
int plat_is_file(const char *path);
// 1 when the descriptor is a terminal.
int plat_isatty(int fd);
// Opens path for writing (created mode 0644, truncated) as a stdio stream; a symbolic link at
// path is refused (errno ELOOP), never followed. Null on failure (errno set).
FILE *plat_fopen_write_nofollow(const char *path);
// The same, created mode 0600 (a file only its owner reads: dumps in a shared folder).
FILE *plat_fopen_write_private(const char *path);
// Renames src over dst atomically (same file system). 0 or -1.
int plat_rename(const char *src, const char *dst);

// Opens path (created mode 0644 when missing) and takes an exclusive advisory lock on it,
// waiting while another process or descriptor holds it. The descriptor, or -1 (errno set).
int plat_lock_file(const char *path);
// The same without waiting: the descriptor, or -1 with errno EWOULDBLOCK while another process
// or descriptor holds the lock (other errno values: the file or the lock could not be had).
// The lock ends with the descriptor, so a process that dies holds none.
int plat_try_lock_file(const char *path);
// Opens path (created mode 0644 when missing) and takes a shared advisory lock on it, waiting
// while a descriptor holds it exclusively; any number of shared holders meet. The descriptor,
// or -1 (errno set). Release with plat_unlock_file.
int plat_lock_file_shared(const char *path);
// Replaces the locked file's contents with text (what the holder tells later comers). 0 or -1.
int plat_lock_file_note(int fd, const char *text);
// Releases the lock and closes the descriptor; harmless for -1.
void plat_unlock_file(int fd);
// Removes the lock file at path while still holding it, then releases and closes, so no file
// is left behind; harmless for -1. Only for a descriptor the two calls above returned for path.
void plat_unlock_remove_file(const char *path, int fd);
// Flushes the stream and then the file's data to the disk (fflush, fsync). 0 or -1 (errno).
int plat_fsync_stream(FILE *f);
// Flushes a folder's entries (a rename done in it) to the disk. 0 or -1 (errno).
int plat_fsync_dir(const char *path);

// Opens path for binary reading as a stdio stream only when it names a regular file (a
// symbolic link is followed). A FIFO, device, socket or folder is refused without waiting for
// a writer (errno EINVAL). Null on failure (errno set).
FILE *plat_fopen_read_regular(const char *path);

// The step a whole-file read failed at.
enum PlatReadFail {
    PLAT_READ_OK,
    PLAT_READ_OPEN,      // plat_fopen_read_regular failed (errno kept: EINVAL not a regular file)
    PLAT_READ_TOO_LARGE, // over max_bytes
    PLAT_READ_SEEK,      // the length could not be had
    PLAT_READ_NO_MEMORY,
    PLAT_READ_SHORT,     // fewer bytes than the length
};
// Reads a regular file (plat_fopen_read_regular's rule) whole into a malloc'd buffer with one
// NUL byte after its end, so text parses in place; an empty file gives a buffer of size 0.
// *size is the file's length once known (also on TOO_LARGE and NO_MEMORY). Null on failure,
// with *fail naming the step (fail may be null).
uint8_t *plat_read_whole_file(const char *path, size_t max_bytes, size_t *size, PlatReadFail *fail);
