// mod_spirv_fuzz: the acceptance of a mod's cached and prebuilt SPIR-V over files from the
// fuzzer's bytes. Byte 0: bit 0 picks the reader (0 the cache's .hash and .spv, 1 the prebuilt's
// .spv.ihash sidecar and .spv), bit 1 puts the real key in front of the key file's bytes. Byte 1
// is the key file's length; the key file's bytes follow, the rest is the .spv file, whose words
// the local-storage count also walks.
#include "core/mods/mod_shader.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char CACHE_KEY[] = "5a1f0c3e9b7d2468ace013579bdf2468ace013579bdf02468ace13579bdf0246";

static void write(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const int prebuilt = data[0] & 1, with_key = data[0] & 2;
    const size_t key_len = data[1] < size - 2 ? data[1] : size - 2;
    static char ikey[65];
    if (!ikey[0]) mod_shader_interface_key(ikey);
    const char *key = prebuilt ? ikey : CACHE_KEY;
    std::string key_file = with_key ? std::string(key) : std::string();
    key_file.append((const char *)data + 2, key_len);
    const std::string spv((const char *)data + 2 + key_len, size - 2 - key_len);
    const std::string &dir = fuzz_scratch_dir("mod_spirv_fuzz");
    const std::string spv_path = dir + "/s.frag.spv", key_path = dir + (prebuilt ? "/s.frag.spv.ihash" : "/s.frag.hash");
    write(spv_path, spv);
    write(key_path, key_file);
    std::vector<uint32_t> words((spv.size() + 3) / 4);
    if (!spv.empty()) memcpy(words.data(), spv.data(), spv.size());
    mod_spirv_local_storage_bytes(words.data(), words.size());
    words.clear();
    if (prebuilt) {
        if (mod_shader_prebuilt_read(spv_path.c_str(), key_path.c_str(), key, &words) == 0 &&
            (words.empty() || !mod_spirv_valid(words.data(), words.size())))
            abort();
    } else if (mod_shader_cache_read(spv_path.c_str(), key_path.c_str(), key, &words) &&
               (words.empty() || !mod_spirv_valid(words.data(), words.size()))) {
        abort();
    }
    return 0;
}
