// core/platform/fs.cpp: executable path from /proc/self/exe, XDG folders, mkdir.
#include "core/platform/fs.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int plat_exe_path(char *buf, size_t size)
{
    if (!buf || size < 2) {
        errno = ERANGE;
        return -1;
    }
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) return -1;
    // readlink cuts a long path silently and adds no NUL, so a result that fills the buffer counts
    // as too long: with size 16, a 15-byte path fits and a 16-byte one gives ERANGE.
    if ((size_t)n >= size) {
        errno = ERANGE;
        return -1;
    }
    buf[n] = 0;
    return 0;
}

static int user_base(char *buf, size_t size, const char *var, const char *home_rel)
{
    const char *v = getenv(var);
    int n;
    // A variable that is set but empty counts as unset, and HOME is then tried.
    if (v && *v) {
        n = snprintf(buf, size, "%s", v);
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) {
            errno = ENOENT;
            return -1;
        }
        n = snprintf(buf, size, "%s/%s", home, home_rel);
    }
    // snprintf returns the length the whole text needs, not what it stored, so a value of size or
    // more means the path was cut.
    if (n < 0 || (size_t)n >= size) {
        errno = ERANGE;
        return -1;
    }
    return 0;
}

int plat_user_config_base(char *buf, size_t size)
{
    return user_base(buf, size, "XDG_CONFIG_HOME", ".config");
}

int plat_user_data_base(char *buf, size_t size)
{
    return user_base(buf, size, "XDG_DATA_HOME", ".local/share");
}

int plat_mkdir(const char *path)
{
    if (mkdir(path, 0755) == 0) return 0;
    // mkdir also reports EEXIST when a plain file has the name, so success needs the directory
    // test too.
    if (errno == EEXIST && plat_is_dir(path)) return 0;
    return -1;
}

int plat_mkdir_p(const char *path)
{
    char tmp[4096];
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof tmp) {
        errno = len ? ERANGE : ENOENT;
        return -1;
    }
    memcpy(tmp, path, len + 1);
    // Each slash is turned into a NUL for a moment to make the parent before it: "/a/b" makes
    // "/a", then the call after the loop makes "/a/b". Starting at 1 keeps the root slash from
    // leaving an empty path.
    for (size_t i = 1; i < len; i++) {
        if (tmp[i] != '/') continue;
        tmp[i] = 0;
        if (plat_mkdir(tmp) != 0) return -1;
        tmp[i] = '/';
    }
    return plat_mkdir(tmp);
}

int plat_is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int plat_is_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int plat_isatty(int fd) { return isatty(fd) ? 1 : 0; }

int plat_rename(const char *src, const char *dst) { return rename(src, dst); }

static FILE *open_write_nofollow(const char *path, mode_t mode)
{
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        // close may change errno, so the reason fdopen failed is kept across it.
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

FILE *plat_fopen_write_nofollow(const char *path)
{
    return open_write_nofollow(path, 0644);
}

FILE *plat_fopen_write_private(const char *path)
{
    return open_write_nofollow(path, 0600);
}

// A holder removes its lock file before it lets go, so a lock taken on a descriptor opened
// just before that removal guards a file no one else can open: the path must still name the
// locked file, else the open is tried again on the new one.
static int lock_path(const char *path, int how)
{
    for (int tries = 0; tries < 64; tries++) {
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return -1;
        while (flock(fd, how) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            close(fd);
            errno = e == EAGAIN ? EWOULDBLOCK : e;
            return -1;
        }
        struct stat held, named;
        // Device and inode together identify a file. If a waiter opened inode 10 and the holder
        // unlinked it before letting go, the path is now missing or names another inode, so this
        // lock is dropped and the next try opens the path again.
        if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    // On Linux EAGAIN equals EWOULDBLOCK, so a caller of plat_try_lock_file sees 64 lost rounds as
    // a held lock.
    errno = EAGAIN;
    return -1;
}

int plat_lock_file(const char *path)
{
    return lock_path(path, LOCK_EX);
}

int plat_lock_file_shared(const char *path)
{
    return lock_path(path, LOCK_SH);
}

int plat_try_lock_file(const char *path)
{
    return lock_path(path, LOCK_EX | LOCK_NB);
}

int plat_lock_file_note(int fd, const char *text)
{
    if (fd < 0 || !text) {
        errno = EBADF;
        return -1;
    }
    if (ftruncate(fd, 0) != 0) return -1;
    const size_t n = strlen(text);
    size_t done = 0;
    while (done < n) {
        // The explicit offset makes the note start at byte 0 whatever the descriptor's position,
        // so a second note replaces the first.
        const ssize_t w = pwrite(fd, text + done, n - done, (off_t)done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += (size_t)w;
    }
    return 0;
}

void plat_unlock_file(int fd)
{
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

void plat_unlock_remove_file(const char *path, int fd)
{
    if (fd < 0) return;
    // The name must go while the lock is held. Unlocked first, another process could lock this
    // file and pass the check in lock_path, then lose the name, and a third could lock a new file
    // beside it.
    if (path) unlink(path);
    flock(fd, LOCK_UN);
    close(fd);
}

int plat_fsync_stream(FILE *f)
{
    // fsync reaches only what the kernel already has, so stdio's buffer is handed over first.
    if (!f || fflush(f) != 0) return -1;
    return fsync(fileno(f));
}

int plat_fsync_dir(const char *path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = fsync(fd);
    const int e = errno;
    close(fd);
    errno = e;
    return rc;
}

FILE *plat_fopen_read_regular(const char *path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int e = 0;
    // The type is checked on the open descriptor, not the path, so the file tested is the one read
    // even if the path is renamed meanwhile.
    if (fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
    FILE *f = e ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (!e) e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

uint8_t *plat_read_whole_file(const char *path, size_t max_bytes, size_t *size, PlatReadFail *fail)
{
    PlatReadFail why = PLAT_READ_OK;
    uint8_t *data = nullptr;
    *size = 0;
    FILE *f = plat_fopen_read_regular(path);
    if (!f) {
        why = PLAT_READ_OPEN;
    } else {
        long len = -1;
        if (fseek(f, 0, SEEK_END) == 0) len = ftell(f);
        if (len >= 0) *size = (size_t)len;
        // The steps run in order and the first failure names the cause. The limit is tested before
        // malloc, and the extra byte holds the NUL and keeps an empty file's request at 1 byte. A
        // file that shrinks after ftell ends as PLAT_READ_SHORT.
        if (len < 0 || fseek(f, 0, SEEK_SET) != 0) why = PLAT_READ_SEEK;
        else if ((size_t)len > max_bytes) why = PLAT_READ_TOO_LARGE;
        else if (!(data = (uint8_t *)malloc((size_t)len + 1))) why = PLAT_READ_NO_MEMORY;
        else if (fread(data, 1, (size_t)len, f) != (size_t)len) why = PLAT_READ_SHORT;
        else data[len] = 0;
        const int e = errno;
        fclose(f);
        errno = e;
        if (why != PLAT_READ_OK) {
            free(data);
            data = nullptr;
        }
    }
    if (fail) *fail = why;
    return data;
}
