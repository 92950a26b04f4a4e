// Holds the disc cache's loader before its second chunk. A test that links disc_loader_hold.cpp
// with -Wl,--wrap=madvise sees the loader wait at its pull of the second chunk (one
// MADV_POPULATE_READ over the image's mapping, which the CD emulation reads) until
// disc_loader_release().
#pragma once

void disc_loader_release(void);
