// bk2_fuzz: the movie reader from the fuzzer's bytes. Selector byte 0: the rest is a ".bk2"
// archive opened in memory; 1: an "Input Log.txt" text; 2: one player field.
#include "core/host/app/bk2.h"
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const char *text = (const char *)data + 1;
    const size_t len = size - 1;
    Bk2Movie m;
    switch (data[0] % 3) {
    case 0:
        bk2_load_buffer(text, len, "fuzz.bk2", &m);
        bk2_free(&m);
        break;
    case 1:
        bk2_parse_input_log(text, len, &m);
        bk2_free(&m);
        break;
    case 2: {
        PadFrame f;
        bk2_parse_pad(text, len, &f);
        break;
    }
    }
    return 0;
}
