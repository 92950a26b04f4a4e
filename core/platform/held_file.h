// core/platform/held_file.h: a regular file read by offset while it is held still: writers and
// truncations by anyone else wait until it is let go, so bytes read straight into their final
// place cannot be cut or changed half-way.
#pragma once
#include <cstddef>
#include <cstdint>

// Opens path for reading only when it names a regular file (a symbolic link is followed); a
// FIFO, device, socket or folder is refused without waiting for a writer (errno EINVAL). The
// descriptor and the file's length in *size, or -1 (errno set). Closed by plat_held_close.
int plat_held_open(const char *path, uint64_t *size);
// Holds the open file still (a read lease): until plat_held_close, another opening of it for
// writing and every truncation of it wait. 0, or -1 with errno when it cannot be held: EAGAIN
// while it is open for writing, EACCES for another user's file, EINVAL or ENOLCK where the file
// system has no leases. The lease's break notice is turned off, so a waiting writer sends this
// process no signal.
int plat_held_hold(int fd);
// 1 when every page of the file's first size bytes is in memory (a read of them then copies
// and cannot meet a disk error), else 0 (also when that cannot be told). The pages are looked
// up, never touched.
int plat_held_in_memory(int fd, uint64_t size);
// Reads n bytes at offset into dst, as many calls as it takes. 0; or -1 with *got the bytes
// read before the end of the file (errno 0) or an error (errno set). got may be null.
int plat_held_read(int fd, uint64_t offset, void *dst, size_t n, size_t *got);
// Lets the file go and closes the descriptor; harmless for -1.
void plat_held_close(int fd);
