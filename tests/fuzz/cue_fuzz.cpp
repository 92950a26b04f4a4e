// cue_fuzz: a cue sheet from the fuzzer's bytes, beside a small valid image "a.bin" and a
// second one "b.bin", through both cue parsers: the resolution of the --disc text and
// ISOReader::Open. Inputs holding '/' are skipped so every name stays inside the scratch folder.
#include "core/disc/disc.h"
#include "core/disc/iso_reader.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

static void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

// An image of 18 plain blocks: zeros, a volume descriptor at block 16 whose root is block 17.
static std::string tiny_image(void)
{
    std::string img(18 * 2048, '\0');
    char *pvd = &img[16 * 2048];
    pvd[0] = 1;
    memcpy(pvd + 1, "CD001", 5);
    pvd[158] = 17;
    pvd[166 + 1] = 0x08; // root size 2048
    return img;
}

static std::string scratch_dir(void)
{
    static std::string dir;
    if (dir.empty()) {
        dir = (fs::temp_directory_path() / ("td-fuzz-cue-" + std::to_string(getpid()))).string();
        fs::create_directories(dir);
        write_file(dir + "/a.bin", tiny_image());
        write_file(dir + "/b.bin", tiny_image());
        atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
    }
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memchr(data, '/', size)) return 0;
    const std::string dir = scratch_dir();
    const std::string cue = dir + "/g.cue";
    write_file(cue, std::string(reinterpret_cast<const char *>(data), size));
    char path[4096], tried[4096], small[8];
    disc_resolve_image_path(cue.c_str(), path, sizeof path, tried, sizeof tried);
    disc_resolve_image_path(cue.c_str(), small, sizeof small, small, sizeof small);
    ISOReader r;
    if (r.Open(cue)) r.ListDirectory("");
    return 0;
}
