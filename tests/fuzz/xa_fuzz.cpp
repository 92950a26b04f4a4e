// adpcm-decode's CD-XA reader and RefCore's XA decoder over arbitrary bytes: the channel
// (the first byte) against the subheaders, every coding and header byte of the sectors.
#include "tools/adpcm-decode/xa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    xa_decode_channel(data + 1, size - 1, data[0], nullptr);
    return 0;
}
