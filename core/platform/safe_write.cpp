// core/platform/safe_write.cpp: whole-file replacement through an exclusive temporary, fsync
// and rename.
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Replaces a file by building its new contents in a temporary beside it and renaming that over the
// target. plat_safe_open resolves the target and creates the temporary, the caller writes to the
// stream or hands over pieces, then plat_safe_commit puts it in place or plat_safe_abort removes
// it. PlatSafeFile carries the state between these calls: a non-null f means a temporary is open.
// Errors travel in errno, so cleanup paths save it before calls that could overwrite it.
static int copy_path(char *out, size_t size, const char *s)
{
    const size_t n = strlen(s);
    if (n + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, s, n + 1);
    return 0;
}

int plat_safe_target(const char *path, char *out, size_t size)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    char cur[PLAT_SAFE_PATH_MAX];
    if (copy_path(cur, sizeof cur, path) != 0) return -1;
    for (int hops = 0;; hops++) {
        struct stat st;
        // A path that lstat cannot find is accepted as the target, which lets a new file be
        // created, also through a link whose destination does not exist yet.
        if (lstat(cur, &st) != 0 || !S_ISLNK(st.st_mode)) return copy_path(out, size, cur);
        // Eight links have been followed by now, so a ninth, or a loop, ends here.
        if (hops == 8) {
            errno = ELOOP;
            return -1;
        }
        char link[PLAT_SAFE_PATH_MAX];
        const ssize_t n = readlink(cur, link, sizeof link - 1);
        if (n < 0) return -1;
        link[n] = 0;
        if (link[0] == '/') {
            if (copy_path(cur, sizeof cur, link) != 0) return -1;
            continue;
        }
        // A relative link is read from the folder that holds it.
        char *slash = strrchr(cur, '/');
        // The folder part stays, slash included: for /a/b/link holding ../c, keep is 5 and cur
        // becomes /a/b/../c. Without a slash the link's text replaces cur whole.
        const size_t keep = slash ? (size_t)(slash - cur) + 1 : 0;
        if (keep + (size_t)n + 1 > sizeof cur) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(cur + keep, link, (size_t)n + 1);
    }
}

static void folder_of(const char *path, char *out, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        copy_path(out, size, ".");
    } else if (slash == path) {
        copy_path(out, size, "/");
    } else {
        const size_t n = (size_t)(slash - path);
        if (n + 1 > size) {
            out[0] = 0;
            return;
        }
        memcpy(out, path, n);
        out[n] = 0;
    }
}

int plat_safe_open(PlatSafeFile *sf, const char *path)
{
    sf->f = nullptr;
    sf->tmp[0] = 0;
    if (plat_safe_target(path, sf->target, sizeof sf->target) != 0) return -1;
    const size_t n = strlen(sf->target);
    static const char SUFFIX[] = ".tmp-XXXXXX";
    // sizeof SUFFIX is 12 with its terminator, so a target of up to 4084 characters fits.
    if (n + sizeof SUFFIX > sizeof sf->tmp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sf->tmp, sf->target, n);
    memcpy(sf->tmp + n, SUFFIX, sizeof SUFFIX);
    // mkostemp creates with O_EXCL: an existing name, a planted link among them, is never opened.
    const int fd = mkostemp(sf->tmp, O_CLOEXEC);
    if (fd < 0) {
        sf->tmp[0] = 0;
        return -1;
    }
    struct stat st;
    // mkostemp creates the file with mode 0600, and the rename would carry that over to the
    // target. fchmod is not subject to the umask, so the mode chosen here is exact.
    const mode_t mode = stat(sf->target, &st) == 0 && S_ISREG(st.st_mode)
                            ? (st.st_mode & 07777)
                            : (mode_t)0644;
    if (fchmod(fd, mode) != 0 || !(sf->f = fdopen(fd, "wb"))) {
        const int e = errno;
        close(fd);
        unlink(sf->tmp);
        sf->tmp[0] = 0;
        errno = e;
        return -1;
    }
    return 0;
}

void plat_safe_abort(PlatSafeFile *sf)
{
    if (!sf->f) return;
    const int e = errno;
    fclose(sf->f);
    sf->f = nullptr;
    unlink(sf->tmp);
    sf->tmp[0] = 0;
    errno = e;
}

int plat_safe_commit(PlatSafeFile *sf)
{
    if (!sf->f) {
        errno = EBADF;
        return -1;
    }
    FILE *f = sf->f;
    // The order matters: ferror catches an earlier failed write, fflush hands the stream's buffer
    // to the kernel, and fsync puts it on the disk before the rename can expose the new file.
    int failed = ferror(f) != 0 || fflush(f) != 0 || fsync(fileno(f)) != 0;
    int e = failed ? (errno ? errno : EIO) : 0;
    // Cleared before fclose, so a later plat_safe_abort does nothing.
    sf->f = nullptr;
    if (fclose(f) != 0 && !failed) {
        failed = 1;
        e = errno;
    }
    if (!failed && rename(sf->tmp, sf->target) != 0) {
        failed = 1;
        e = errno;
    }
    if (failed) {
        unlink(sf->tmp);
        sf->tmp[0] = 0;
        errno = e;
        return -1;
    }
    sf->tmp[0] = 0;
    char dir[PLAT_SAFE_PATH_MAX];
    folder_of(sf->target, dir, sizeof dir);
    // The rename is done; a folder that cannot be flushed (a file system without it) costs only
    // durability, so it does not turn the write into a failure.
    if (dir[0]) {
        const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return 0;
}

int plat_safe_write_file(const char *path, const void *data, size_t size)
{
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path) != 0) return -1;
    if (size && fwrite(data, 1, size, sf.f) != size) {
        plat_safe_abort(&sf);
        return -1;
    }
    return plat_safe_commit(&sf);
}

int plat_safe_write_pieces(PlatSafeFile *sf, const PlatPiece *pieces, int count, size_t *written)
{
    *written = 0;
    if (!sf->f) {
        errno = EBADF;
        return -1;
    }
    if (count > PLAT_PIECES_MAX) {
        errno = EINVAL;
        return -1;
    }
    // writev bypasses the stream, so bytes still buffered there must go out first to keep their
    // place.
    if (fflush(sf->f) != 0) return -1;
    const int fd = fileno(sf->f);
    struct iovec iov[PLAT_PIECES_MAX];
    int n = 0;
    // Empty pieces are dropped, so a writev result of 0 below means no progress, not an empty
    // request.
    for (int i = 0; i < count; i++)
        if (pieces[i].size) iov[n++] = {const_cast<void *>(pieces[i].data), pieces[i].size};
    for (int first = 0; first < n;) {
        const ssize_t got = writev(fd, iov + first, n - first);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return -1;
        }
        *written += (size_t)got;
        // A short write leaves the rest of one piece and the pieces after it.
        for (size_t left = (size_t)got; left;) {
            // With pieces of 10 and 20 bytes and 15 written, the first pass uses up piece one, the
            // second takes 5, and the next writev starts at byte 5 of piece two.
            const size_t take = left < iov[first].iov_len ? left : iov[first].iov_len;
            iov[first].iov_base = (char *)iov[first].iov_base + take;
            iov[first].iov_len -= take;
            left -= take;
            if (!iov[first].iov_len) first++;
        }
        while (first < n && !iov[first].iov_len) first++;
    }
    return 0;
}

int plat_safe_temp_dir(const char *prefix, char *out, size_t size)
{
    const size_t n = strlen(prefix);
    if (n + 7 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, prefix, n);
    memcpy(out + n, "XXXXXX", 7);
    if (!mkdtemp(out)) return -1;
    // mkdtemp makes the folder 0700; this opens it to other users for reading.
    if (chmod(out, 0755) != 0) {
        const int e = errno;
        rmdir(out);
        errno = e;
        return -1;
    }
    return 0;
}
