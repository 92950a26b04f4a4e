// adpcm-decode's VAG reader and RefCore's decoder over arbitrary bytes: the header's size
// against the file, every block's flags and filters.
#include "tools/adpcm-decode/vag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VagFile vag;
    char err[160];
    if (vag_parse(data, size, &vag, err, sizeof err) == 0) vag_decode(vag);
    return 0;
}
