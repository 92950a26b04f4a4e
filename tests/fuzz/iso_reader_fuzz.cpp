// iso_reader_fuzz: a disc image from the fuzzer's bytes, read as every tool reads it: open,
// list the root and the directories below it, read each file, and the disc id.
// Input: one mode byte (bit 0: raw 2352-byte sectors), then the image from block 16 on; the
// 16 blocks before the volume descriptor are zeros.
#include "core/disc/disc.h"
#include "core/disc/iso_reader.h"
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

static std::string scratch_dir(void)
{
    static std::string dir;
    if (dir.empty()) {
        dir = (fs::temp_directory_path() / ("td-fuzz-iso-" + std::to_string(getpid()))).string();
        fs::create_directories(dir);
        atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
    }
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const bool raw = data[0] & 1;
    const size_t sector = raw ? 2352 : 2048;
    std::string image(16 * sector, '\0');
    image.append(reinterpret_cast<const char *>(data + 1), size - 1);
    // Keep the layout the mode byte asks for: the reader decides it by the file's size.
    if (raw) image.resize((image.size() + 2351) / 2352 * 2352, '\0');
    else if (image.size() % 2352 == 0) image.push_back('\0');
    const std::string path = scratch_dir() + (raw ? "/disc.bin" : "/disc.iso");
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(image.data(), (std::streamsize)image.size());
    }

    ISOReader r;
    if (r.Open(path)) {
        static uint8_t buf[65536];
        for (const IsoDirEntry &e : r.ListDirectory("")) {
            if (!e.directory) {
                r.ReadFile(e.name, buf, e.size < sizeof buf ? e.size : sizeof buf);
                continue;
            }
            for (const IsoDirEntry &sub : r.ListDirectory(e.name))
                r.ReadFile(e.name + "/" + sub.name, buf, sub.size < sizeof buf ? sub.size : sizeof buf);
        }
    }
    size_t n = 0;
    free(disc_read_file(path.c_str(), "SYSTEM.CNF", &n));
    char id[16];
    disc_read_boot_id(path.c_str(), id, sizeof id);
    return 0;
}
