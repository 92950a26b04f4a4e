// texpack_name_fuzz: the fuzzer's bytes as a texture-pack file's name. A taken name is shorter
// than 96 characters and ends in ".png"; a named entry's name is the file name without it; a
// keyed one's numbers, written back as a key file name, read back the same.
#include "core/packs/texpack.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string name((const char *)data, strnlen((const char *)data, size));
    TexPackName n;
    if (!texpack_parse_name(name.c_str(), &n)) return 0;
    if (name.size() >= TEXPACK_NAME_MAX || name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0)
        __builtin_trap();
    if (n.named) {
        if (name.compare(0, name.size() - 4, n.name) != 0 || strlen(n.name) != name.size() - 4) __builtin_trap();
        return 0;
    }
    if (name != n.name) __builtin_trap();
    char back[160];
    const int len = snprintf(back, sizeof back, "l-%016llx-%dx%d+%dx%d-%016llx-%dbpp.png", (unsigned long long)n.thash, n.x,
                             n.y, n.w, n.h, (unsigned long long)n.phash, n.bpp);
    if (len >= TEXPACK_NAME_MAX) return 0;
    TexPackName again;
    if (texpack_parse_name(back, &again) != 1 || again.named || again.thash != n.thash || again.phash != n.phash ||
        again.x != n.x || again.y != n.y || again.w != n.w || again.h != n.h || again.bpp != n.bpp)
        __builtin_trap();
    return 0;
}
