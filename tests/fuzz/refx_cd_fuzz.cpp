// refx_cd_fuzz: byte 0 chooses the input. 0: the rest is a cue sheet's text. Otherwise the rest
// is a disc image, plain 2048-byte sectors when byte 0 is 2, else raw ones (padded to whole
// sectors, at least to the root directory's sector 22), that LIBCD opens from memory and
// searches for files and directories.
#include "refcore/refx_cd.h"
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    if (data[0] == 0) {
        char name[256];
        int track, mode, sector_size;
        RefX_CD_ParseCueText((const char *)data + 1, size - 1, name, sizeof name, &track, &mode,
                             &sector_size);
        return 0;
    }
    const size_t sector = data[0] == 2 ? 2048 : CD_RAW_SECTOR_BYTES;
    const size_t frames = (size - 1) / sector + 23;
    static std::vector<uint8_t> image;
    image.assign(frames * sector, 0);
    // The input fills the image from the root directory's sector on.
    memcpy(image.data() + 22 * sector, data + 1, size - 1 < (frames - 22) * sector ? size - 1 : 0);
    RefX_CDFS_Init_Mem(image.data(), image.size(), 0, (int)sector);
    CdInit();
    for (const char *path : {"\\SYSTEM.CNF;1", "\\DATA\\A.TXT;1", "\\A\\B\\C\\D;1", "\\"}) {
        CdlFILE f;
        CdSearchFile(&f, path);
    }
    return 0;
}
