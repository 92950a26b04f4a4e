// Holds the disc cache's loader before its second chunk. A test that links disc_loader_hold.cpp
// with -Wl,--wrap=madvise sees the loader wait at its pull of the second chunk (one
// MADV_POPULATE_READ over the image's mapping, which the CD emulation reads) until
// disc_loader_release().
#pragma once
#include <cstdint>
#include <string>

void disc_loader_release(void);

// Writes dir/disc.bin, a raw image of 3,700 sectors of 2,352 bytes (a little over one chunk of
// the cache) whose byte i of sector s is pattern(s, i); its path.
std::string disc_loader_image(const std::string &dir, uint8_t (*pattern)(int sector, int i));
