// core/platform/held_file.cpp: regular files read by offset under a read lease (F_SETLEASE),
// and whether their pages are cached (mincore).
#include "core/platform/held_file.h"
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int plat_held_open(const char *path, uint64_t *size)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    *size = (uint64_t)st.st_size;
    return fd;
}

int plat_held_hold(int fd)
{
    // Taking a lease makes this process the owner of its break notice, SIGIO by default, whose
    // default action ends the process. The notice goes as SIGURG (ignored unless handled)
    // should a break come before the owner is cleared, and to nobody after.
    if (fcntl(fd, F_SETSIG, SIGURG) != 0) return -1;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return -1;
    if (fcntl(fd, F_SETOWN, 0) != 0) {
        const int e = errno;
        fcntl(fd, F_SETLEASE, F_UNLCK);
        errno = e;
        return -1;
    }
    return 0;
}

int plat_held_in_memory(int fd, uint64_t size)
{
    if (size == 0) return 1;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || size > SIZE_MAX - (size_t)page) return 0;
    const size_t pages = (size_t)((size + (uint64_t)page - 1) / (uint64_t)page);
    // A mapping only to ask which pages are cached: nothing reads it, so a file cut meanwhile
    // raises no SIGBUS.
    void *map = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 0;
    unsigned char small[2048];
    unsigned char *vec = pages <= sizeof small ? small : (unsigned char *)malloc(pages);
    int resident = 0;
    if (vec && mincore(map, (size_t)size, vec) == 0) {
        resident = 1;
        for (size_t i = 0; i < pages && resident; i++) resident = vec[i] & 1;
    }
    if (vec != small) free(vec);
    munmap(map, (size_t)size);
    return resident;
}

int plat_held_read(int fd, uint64_t offset, void *dst, size_t n, size_t *got)
{
    size_t done = 0;
    int rc = 0;
    errno = 0;
    while (done < n) {
        const ssize_t r = pread(fd, (char *)dst + done, n - done, (off_t)(offset + done));
        if (r > 0) {
            done += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = 0;
        rc = -1;
        break;
    }
    if (got) *got = done;
    return rc;
}

void plat_held_close(int fd)
{
    if (fd < 0) return;
    const int e = errno;
    close(fd); // the lease ends with the descriptor
    errno = e;
}
