// memcard_fuzz: the fuzzer's bytes as a memory-card file. Byte 0 chooses the file: 0 pads (or
// cuts) the rest to a whole card, so the directory and block chains are what varies; anything
// else writes the rest as it is, so sizes vary too. Every file of the directory is then read
// and written, and a file created; the card on disk must stay a whole card.
#include "core/host/base/log.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "core/runtime/memcard.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static std::string s_dir;

static void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (s_dir.empty()) {
        tindrel_log_parse_levels("memcard:error");
        s_dir = fuzz_scratch_dir("memcard-fuzz");
    }
    if (size < 1) return 0;
    const std::string card = s_dir + "/card1.mcr";
    remove((card + ".bad").c_str());
    static uint8_t image[MEMCARD_BYTES];
    if (data[0] == 0) {
        memset(image, 0, sizeof image);
        memcpy(image, data + 1, size - 1 < sizeof image ? size - 1 : sizeof image);
        write_file(card, image, sizeof image);
    } else {
        write_file(card, data + 1, size - 1);
    }
    memcard_reset();
    memcard_set_dir(s_dir.c_str());
    memcard_sdk_init();
    memcard_sdk_exist(0);
    const uint8_t *img = memcard_image(0);
    uint8_t buf[2 * MEMCARD_BLOCK_BYTES];
    for (int n = 1; n <= 15; n++) {
        char name[MEMCARD_NAME_MAX + 1] = {};
        memcpy(name, img + n * MEMCARD_FRAME_BYTES + 10, MEMCARD_NAME_MAX);
        const int32_t ofs = (int32_t)(img[n * MEMCARD_FRAME_BYTES + 4] * 97);
        memcard_sdk_read_file(0, name, buf, ofs, (int32_t)sizeof buf);
        memcard_sdk_write_file(0, name, buf, 0, MEMCARD_BLOCK_BYTES + 1);
    }
    memcard_sdk_create_file(0, "FUZZ", data[size - 1] % 17);
    memcard_sdk_write_file(0, "FUZZ", buf, 0, 16);
    FILE *f = fopen(card.c_str(), "rb");
    if (!f) abort();
    fseek(f, 0, SEEK_END);
    const long on_disk = ftell(f);
    fclose(f);
    if (on_disk != MEMCARD_BYTES) abort();
    return 0;
}
