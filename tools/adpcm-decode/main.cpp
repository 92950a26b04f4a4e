// tools/adpcm-decode: "adpcm-decode --vag FILE" writes the samples RefCore's SPU decoder makes
// of a mono VAG file to standard output as signed 16-bit little-endian PCM.
#include "tools/adpcm-decode/vag.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

static int usage(void)
{
    fprintf(stderr, "usage: adpcm-decode --vag FILE   (s16le samples on standard output)\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "--vag") != 0) return usage();
    const char *path = argv[2];
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "adpcm-decode: cannot open %s: %s\n", path, strerror(errno));
        return 1;
    }
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
    const int read_failed = ferror(f);
    fclose(f);
    if (read_failed) {
        fprintf(stderr, "adpcm-decode: cannot read %s\n", path);
        return 1;
    }
    VagFile vag;
    char err[160];
    if (vag_parse(file.data(), file.size(), &vag, err, sizeof err) != 0) {
        fprintf(stderr, "adpcm-decode: %s: %s\n", path, err);
        return 1;
    }
    if (vag.data_len < vag.data_bytes)
        fprintf(stderr, "adpcm-decode: %s: the header names %u data bytes, the file holds %zu\n",
                path, vag.data_bytes, vag.data_len);
    const std::vector<int16_t> pcm = vag_decode(vag);
    std::vector<uint8_t> le(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        le[i * 2] = (uint8_t)(pcm[i] & 0xFF);
        le[i * 2 + 1] = (uint8_t)((uint16_t)pcm[i] >> 8);
    }
    if (fwrite(le.data(), 1, le.size(), stdout) != le.size() || fflush(stdout) != 0) {
        fprintf(stderr, "adpcm-decode: writing standard output failed\n");
        return 1;
    }
    return 0;
}
