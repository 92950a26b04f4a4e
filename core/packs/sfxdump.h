// core/packs/sfxdump.h: the sound-effect dump tool. It walks the sound banks of the disc's WAD
// (or of WAD entry files), decodes every sample it can locate and writes one WAV per distinct
// sample and pitch under the key file names the sound-effect packs read, with the census
// "index.txt". Main thread, once per run.
#pragma once
#include "core/host/base/game_addresses.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ISOReader;

enum { SFXDUMP_WAD_LBA = kelto_wad_info.first_sector };

// One place to take a sample from.
struct SfxDumpSource {
    std::string entry, label; // label at most 31 characters
    int def;                  // -1 when none
    uint32_t offset;          // in the bank
    int pitch;                // -1 when none
    int loop_raw;             // -1 when none
};

struct SfxDumpBank {
    std::vector<uint8_t> bytes;
    std::vector<SfxDumpSource> sources;
};

struct SfxDumpStats {
    int entries, sources, dumped, dup, no_end, failed;
};

// Where an entry is read from: the disc (its reader and the entry's byte offset in the WAD) or,
// without a reader, bytes in memory (the entry at offset 0).
struct SfxDumpInput {
    ISOReader *iso;
    uint64_t wad_offset;
    const uint8_t *data;
    size_t size;
};

// (sample key, pitch) -> the file written for it, shared by the whole run.
typedef std::map<std::pair<uint64_t, int>, std::string> SfxDumpWritten;

// 0 success, -1 refused or unable to start, 2 finished with problems.
int sfxdump_main(const char *disc, const char *dir, const char *wads);
// Bytes [offset, offset + length) of the WAD; false when a sector cannot be read.
bool sfxdump_wad_read(ISOReader *iso, uint64_t offset, uint32_t length, uint8_t *out);
// Collects an entry's banks and sources; false (logged) when a part of it cannot be read.
bool sfxdump_read_entry(const SfxDumpInput *in, const char *entry, bool cutscene, int cutscene_index,
                        std::vector<SfxDumpBank> *banks, SfxDumpStats *stats);
// Writes the WAVs of the banks' sources into dir and their lines to index (may be null).
void sfxdump_write_sources(const std::vector<SfxDumpBank> &banks, const char *dir, FILE *index,
                           SfxDumpWritten *written, SfxDumpStats *stats);
// A label as it may enter a file name: "/", "\\" and control characters become "_", ".." "__".
std::string sfxdump_safe_label(const std::string &label);
