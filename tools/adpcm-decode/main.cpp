// tools/adpcm-decode: "adpcm-decode --vag FILE" writes the samples RefCore's SPU decoder makes
// of a mono VAG file, "adpcm-decode --xa FILE --channel N" the values RefCore's XA decoder
// makes of one channel of raw 2352-byte CD-XA sectors (before the interpolator, each sector at
// its own rate), to standard output as signed 16-bit little-endian PCM.
#include "tools/adpcm-decode/vag.h"
#include "tools/adpcm-decode/xa.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Reads a whole input file into memory, decodes it and writes the samples to standard output,
// taking the VAG or the XA path from the arguments. Messages go to standard error because standard
// output carries the PCM. Bad arguments end in exit code 2; a file that cannot be read or parsed,
// or output that cannot be written, ends in 1.
static int usage(void)
{
    fprintf(stderr, "usage: adpcm-decode --vag FILE | --xa FILE --channel N   (s16le on "
                    "standard output)\n");
    return 2;
}

static int read_file(const char *path, std::vector<uint8_t> *file)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "adpcm-decode: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file->insert(file->end(), buf, buf + n);
    // fread gives 0 both at the end of the file and on an error, so the error flag decides, and it
    // must be read before fclose ends the stream.
    const int read_failed = ferror(f);
    fclose(f);
    if (read_failed) {
        fprintf(stderr, "adpcm-decode: cannot read %s\n", path);
        return -1;
    }
    return 0;
}

static int write_pcm(const std::vector<int16_t> &pcm)
{
    std::vector<uint8_t> le(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        le[i * 2] = (uint8_t)(pcm[i] & 0xFF);
        // The unsigned cast keeps the sign out of the shift: -2 is 0xFFFE and goes out as FE FF.
        le[i * 2 + 1] = (uint8_t)((uint16_t)pcm[i] >> 8);
    }
    if (fwrite(le.data(), 1, le.size(), stdout) != le.size() || fflush(stdout) != 0) {
        fprintf(stderr, "adpcm-decode: writing standard output failed\n");
        return 1;
    }
    return 0;
}

static int decode_xa(const char *path, const char *channel_text)
{
    char *end = nullptr;
    const long channel = strtol(channel_text, &end, 10);
    // An empty text leaves *end at the terminator just as a good number does, so it needs its own
    // test; "3x" stops at the x and is refused. The limit of 255 fits the single sector byte the
    // channel is compared with.
    if (!*channel_text || *end || channel < 0 || channel > 255) return usage();
    std::vector<uint8_t> file;
    if (read_file(path, &file) != 0) return 1;
    if (file.size() % 2352 != 0)
        fprintf(stderr, "adpcm-decode: %s: %zu bytes past the last whole sector ignored\n", path,
                file.size() % 2352);
    int sectors = 0;
    const std::vector<int16_t> pcm = xa_decode_channel(file.data(), file.size(), (int)channel,
                                                       &sectors);
    // Finding no sector is only a warning; the empty result still goes through write_pcm.
    if (sectors == 0)
        fprintf(stderr, "adpcm-decode: %s: no audio sector on channel %ld\n", path, channel);
    return write_pcm(pcm);
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--xa") == 0 && strcmp(argv[3], "--channel") == 0)
        return decode_xa(argv[2], argv[4]);
    if (argc != 3 || strcmp(argv[1], "--vag") != 0) return usage();
    const char *path = argv[2];
    std::vector<uint8_t> file;
    if (read_file(path, &file) != 0) return 1;
    // vag.data will point into file, so file must stay alive and unchanged until vag_decode has
    // run.
    VagFile vag;
    char err[160];
    if (vag_parse(file.data(), file.size(), &vag, err, sizeof err) != 0) {
        fprintf(stderr, "adpcm-decode: %s: %s\n", path, err);
        return 1;
    }
    if (vag.data_len < vag.data_bytes)
        fprintf(stderr, "adpcm-decode: %s: the header names %u data bytes, the file holds %zu\n",
                path, vag.data_bytes, vag.data_len);
    return write_pcm(vag_decode(vag));
}
