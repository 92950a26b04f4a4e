// tools/adpcm-decode/xa.h: the audio of one channel of raw CD-XA sectors through RefCore's XA
// decoder, before the interpolator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The values of every audio sector of channel (any file) among the whole 2352-byte sectors of
// data, in order, through one decoder history: stereo frames interleaved, mono samples, each
// at its sector's own rate. 8-bit sectors give nothing. *sectors (may be null) counts the
// sectors decoded.
std::vector<int16_t> xa_decode_channel(const uint8_t *data, size_t size, int channel,
                                       int *sectors);
