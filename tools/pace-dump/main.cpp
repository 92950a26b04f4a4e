// tools/pace-dump: prints a pace log ("TDPL") as text.
//   pace-dump LOG
// Exit codes: 0 read, 1 unreadable or malformed (a message says why), 2 usage.
#include "tools/pace-dump/pace_dump.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pace-dump LOG\n");
        return 2;
    }
    // A FIFO or a device would hold the tool waiting for a writer, a folder has nothing to read.
    std::error_code ec;
    if (std::filesystem::status(argv[1], ec).type() != std::filesystem::file_type::regular &&
        !ec) {
        fprintf(stderr, "pace-dump: %s is not a regular file\n", argv[1]);
        return 1;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "pace-dump: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    const bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        fprintf(stderr, "pace-dump: cannot read %s\n", argv[1]);
        return 1;
    }
    char err[160];
    if (pace_dump_format(data.data(), data.size(), stdout, err, sizeof err) != 0) {
        fflush(stdout);
        fprintf(stderr, "pace-dump: %s: %s\n", argv[1], err);
        return 1;
    }
    return 0;
}
