// sfxpack_name_fuzz: the fuzzer's bytes as a pack file's name. A keyed name's key, written back
// as a key file name, must parse to the same key and pitch; a named one's name is 1..63
// characters.
#include "core/packs/sfxpack.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string name((const char *)data, strnlen((const char *)data, size));
    SfxPackName n;
    const int kind = sfxpack_parse_name(name.c_str(), &n);
    if (kind == SFXPACK_NAMED && (n.name[0] == 0 || strlen(n.name) > 63)) __builtin_trap();
    if (kind == SFXPACK_KEYED) {
        char back[128];
        if (sfxpack_key_file_name(back, sizeof back, "label", n.key, n.pitch) != 0) __builtin_trap();
        SfxPackName again;
        if (sfxpack_parse_name(back, &again) != SFXPACK_KEYED || again.key != n.key || again.pitch != n.pitch)
            __builtin_trap();
    }
    return 0;
}
