// tools/adpcm-decode/vag.h: mono VAG files ("VAGp", big-endian header words, the console's
// ADPCM blocks from byte 48) and their decoding through RefCore's SPU decoder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum { VAG_HEADER_BYTES = 48 };

struct VagFile {
    uint32_t rate;        // Hz, from the header
    uint32_t data_bytes;  // what the header says
    const uint8_t *data;  // inside the caller's buffer
    size_t data_len;      // the data bytes the file holds, at most data_bytes
};

// 0, or -1 with a message in err (no magic, shorter than the header). A file holding fewer
// data bytes than its header says is read as far as it goes (data_len < data_bytes).
int vag_parse(const uint8_t *file, size_t size, VagFile *out, char *err, size_t err_len);
// The samples of the data up to and including the first block that ends the sample.
std::vector<int16_t> vag_decode(const VagFile &vag);
