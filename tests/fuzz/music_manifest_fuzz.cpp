// music_manifest_fuzz: the fuzzer's bytes as a music manifest, read line by line as the music
// overrides read theirs (lines of up to 1100 bytes). A parsed name fits its buffer and holds no
// space.
#include "core/packs/musicwav.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *)data, size);
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        if (end - from > 1099) end = from + 1099;
        const std::string line = text.substr(from, end - from);
        from = end;
        int track = 0;
        char name[1024];
        if (!musicwav_parse_manifest_line(line.c_str(), &track, name, sizeof name)) continue;
        const size_t n = strnlen(name, sizeof name);
        if (n == 0 || n >= sizeof name || strchr(name, ' ')) __builtin_trap();
    }
    return 0;
}
