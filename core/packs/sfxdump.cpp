// core/packs/sfxdump.cpp: see sfxdump.h.
#include "core/packs/sfxdump.h"
#include "core/disc/iso_reader.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/packs/sfxpack.h"
#include "core/packs/wav.h"
#include "refcore/refx_spu.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#define XXH_INLINE_ALL
#include <xxhash.h>

// Collects the sound samples of a disc's WAD or of loose entry files and writes each distinct one
// as a WAV, with a census line per source. sfxdump_main() runs the two walkers; they turn entries
// into banks with sfxdump_read_entry(), and sfxdump_write_sources() then cuts, hashes, decodes and
// writes every source of those banks. The map of written samples and the counters are shared by
// both walks, so a sample found on the disc is not written again for a file. A bad entry or sample
// is counted and the walk goes on.
static const char TAG[] = "sfxdump";

// An entry's first block holds VRAM_BYTES of picture data with the sound bank right behind it. A
// sound table is a map of MAP_BYTES, a 32-bit count and that many records of RECORD_BYTES.
enum {
    HEADER_BYTES = 2048,
    VRAM_BYTES = 0x80000,
    LEVEL_ENTRIES = KELTO_LEVELS,
    CUTSCENE_ENTRIES = 4,
    MAP_BYTES = 256,
    RECORD_BYTES = 20,
    LABEL_MAX = 31,
};

// Copies a byte range that may start and end inside a sector. Offset 5000 with length 3000 begins
// 904 bytes into the WAD's sector 2: 1144 bytes come from there and 1856 from sector 3. On failure
// out may already be partly filled.
bool sfxdump_wad_read(ISOReader *iso, uint64_t offset, uint32_t length, uint8_t *out)
{
    uint8_t sector[ISOReader::SECTOR_BYTES];
    uint64_t lba = (offset >> 11) + SFXDUMP_WAD_LBA;
    uint32_t skip = (uint32_t)(offset & 2047u), done = 0;
    while (done < length) {
        if (lba > 0xFFFFFFFFull || !iso->ReadSector((uint32_t)lba, sector)) return false;
        uint32_t n = ISOReader::SECTOR_BYTES - skip;
        if (n > length - done) n = length - done;
        memcpy(out + done, sector + skip, n);
        done += n;
        // Only the first sector is entered part way; the following ones are read from their start.
        skip = 0;
        lba++;
    }
    return true;
}

// Bytes [offset, offset + length) of the entry; a range outside the file or the image fails
// before anything is allocated for it.
static bool read_range(const SfxDumpInput *in, uint64_t offset, uint32_t length, std::vector<uint8_t> *out)
{
    if (!in->iso) {
        // Compared by subtraction, after offset is known to be within size, so that a huge length
        // cannot wrap around and pass.
        if (!in->data || offset > in->size || length > in->size - offset) return false;
        out->assign(in->data + offset, in->data + offset + length);
        return true;
    }
    const uint64_t at = in->wad_offset + offset;
    const uint64_t first = (at >> 11) + SFXDUMP_WAD_LBA;
    // Counted from the start of the first sector, so it includes the bytes skipped there: 904 +
    // 3000 = 3904 for offset 5000 and length 3000.
    const uint64_t span = (at & 2047u) + length;
    if (first > 0xFFFFFFFFull || span > 0xFFFFFFFFull ||
        in->iso->ReadableBytes((uint32_t)first, (uint32_t)span) < (uint32_t)span)
        return false;
    out->resize(length);
    return sfxdump_wad_read(in->iso, at, length, out->data());
}

static SfxDumpSource source(const char *entry, const std::string &label, int def, uint32_t offset, int pitch,
                            int loop_raw)
{
    return SfxDumpSource{entry, label.substr(0, LABEL_MAX), def, offset, pitch, loop_raw};
}

static void cutscene_sources(const char *entry, int k, SfxDumpBank *bank)
{
    // Cutscene entries are not searched for a sound table; their sources are fixed here. Entry 0
    // yields twelve (its own, the intro and ten titles), entry 1 two, the others one. The offsets
    // are not checked against the bank until write_one().
    static const int PITCH[CUTSCENE_ENTRIES] = {2048, 1625, 2048, 2048};
    static const uint32_t TITLE[10] = {0x3ABE0, 0x3BD00, 0x3C870, 0x3F3E0, 0x403C0,
                                       0x40A70, 0x42340, 0x44280, 0x45310, 0x45670};
    if (k >= 0 && k < CUTSCENE_ENTRIES) bank->sources.push_back(source(entry, "cutscene" + std::to_string(k), -1, 0, PITCH[k], -1));
    if (k == 0 || k == 1) bank->sources.push_back(source(entry, "intro", -1, 0x252C0, 0x800, -1));
    if (k == 0)
        for (int i = 0; i < 10; i++) bank->sources.push_back(source(entry, "title" + std::to_string(i), -1, TITLE[i], 0x800, -1));
}

// The sound table's start in the data block (the last candidate), or -1.
static long find_sound_table(const std::vector<uint8_t> &data, size_t bank_size)
{
    const size_t n = data.size();
    long found = -1;
    // A table ends less than 2048 bytes before the block's end and spans at most 260 + 20 * 255
    // bytes, so no earlier start can qualify.
    const size_t reach = 2048 + MAP_BYTES + 4 + RECORD_BYTES * 255;
    // Starts are multiples of 4. With n = 100000 the reach is 7408, so the search begins at 92592.
    // A block too short for the map and the count gives no pass at all, and the result is -1.
    for (size_t t = n > reach ? (n - reach) & ~(size_t)3 : 0; t + MAP_BYTES + 4 <= n; t += 4) {
        const uint32_t c = le32(&data[t + MAP_BYTES]);
        if (c < 1 || c > 255) continue;
        // The end follows from the count: 10 records put it at t + 256 + 4 + 200. It must lie
        // inside the block, with less than 2048 bytes after it.
        const size_t e = t + MAP_BYTES + 4 + RECORD_BYTES * (size_t)c;
        if (e > n || n - e >= 2048) continue;
        bool ok = true;
        // Each map byte has to be the number of an existing record.
        for (size_t i = 0; i < MAP_BYTES && ok; i++) ok = data[t + i] < c;
        for (uint32_t j = 0; j < c && ok; j++) {
            const uint8_t *r = &data[t + MAP_BYTES + 4 + RECORD_BYTES * j];
            const uint32_t off = le32(r);
            const uint32_t pitch = (uint32_t)r[10] | (uint32_t)r[11] << 8;
            // A sample must start inside the bank on a 16-byte ADPCM block, with a pitch from 64
            // to 0x3FFF. A single bad record rejects the whole candidate.
            ok = off < bank_size && off % 16 == 0 && pitch >= 64 && pitch <= 0x3FFF;
        }
        if (ok) found = (long)t;
    }
    return found;
}

// Appends an entry's banks: the main one, then for a level up to six speech banks. An entry
// without a sound bank returns true and is not counted. After false, banks appended before the
// error remain and the callers still write them.
bool sfxdump_read_entry(const SfxDumpInput *in, const char *entry, bool cutscene, int cutscene_index,
                        std::vector<SfxDumpBank> *banks, SfxDumpStats *stats)
{
    std::vector<uint8_t> header;
    if (!read_range(in, 0, HEADER_BYTES, &header)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot read header", entry);
        return false;
    }
    uint32_t w[20];
    for (int i = 0; i < 20; i++) w[i] = le32(&header[(size_t)i * 4]);
    // The size covers VRAM and bank together, so it must exceed the VRAM part: 0xC0000 leaves a
    // bank of 0x40000 bytes.
    if (w[1] <= VRAM_BYTES || (int32_t)w[3] <= 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s: no SRAM bank (vram_sram_size=%d) — skipped", entry, (int)w[1]);
        return true;
    }
    stats->entries++;
    SfxDumpBank bank;
    if (!read_range(in, (uint64_t)w[0] + VRAM_BYTES, w[1] - VRAM_BYTES, &bank.bytes)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot read SRAM bank", entry);
        return false;
    }
    std::vector<uint8_t> data;
    if (!read_range(in, w[2], w[3], &data)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot read Data", entry);
        return false;
    }
    if (cutscene) {
        cutscene_sources(entry, cutscene_index, &bank);
    } else {
        const long t = find_sound_table(data, bank.bytes.size());
        if (t < 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: sound table not found", entry);
            return false;
        }
        const uint32_t c = le32(&data[(size_t)t + MAP_BYTES]);
        for (uint32_t i = 0; i < c; i++) {
            // Little-endian record: the sample's offset in the bank at byte 0, the raw loop value
            // at 4, a 16-bit pitch at 10.
            const uint8_t *r = &data[(size_t)t + MAP_BYTES + 4 + RECORD_BYTES * i];
            // The game's sound names are its own content: definitions are known by number.
            bank.sources.push_back(source(entry, "def" + std::to_string(i), (int)i, le32(r),
                                          (int)((uint32_t)r[10] | (uint32_t)r[11] << 8), (int)le32(r + 4)));
        }
    }
    banks->push_back(std::move(bank));
    if (cutscene) return true;
    for (int k = 0; k < 6; k++) {
        // Offset and size pairs fill words 8 to 19, the last twelve of the twenty read above.
        const uint32_t offset = w[8 + 2 * k], size = w[9 + 2 * k];
        // Too small to hold speech; this also keeps the reads of bytes 4 to 11 below inside the
        // block.
        if ((int32_t)size <= 20) continue;
        std::vector<uint8_t> block;
        if (!read_range(in, offset, size, &block)) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot read dragon %d", entry, k);
            return false;
        }
        const int32_t start = (int32_t)le32(&block[4]), length = (int32_t)le32(&block[8]);
        // start counts from the block's own beginning. The sum is made in 64 bits, where two large
        // 32-bit values cannot overflow.
        if (length < 1 || start < 0 || (uint64_t)start + (uint64_t)length > size) {
            tindrel_logf(TD_LOG_WARN, TAG, "%s: dragon %d has no SPU data", entry, k);
            continue;
        }
        SfxDumpBank speech;
        speech.bytes.assign(block.begin() + start, block.begin() + start + length);
        // Speech has no pitch of its own: -1 becomes 44100 Hz in write_one() and "-" in the
        // census.
        speech.sources.push_back(source(entry, "speech" + std::to_string(k), -1, 0, -1, -1));
        banks->push_back(std::move(speech));
    }
    return true;
}

std::string sfxdump_safe_label(const std::string &label)
{
    std::string out;
    for (size_t i = 0; i < label.size(); i++) {
        const unsigned char c = (unsigned char)label[i];
        // Two dots in a row are replaced as a pair and a single dot is kept, so "a/b..c" becomes
        // "a_b__c" and "a...b" becomes "a__.b".
        if (c == '.' && i + 1 < label.size() && label[i + 1] == '.') {
            out += "__";
            i++;
        } else {
            out += c == '/' || c == '\\' || c < 0x20 || c == 0x7F ? '_' : (char)c;
        }
    }
    return out;
}

static void write_one(const SfxDumpBank &bank, const SfxDumpSource &src, const char *dir, FILE *index,
                      SfxDumpWritten *written, SfxDumpStats *stats)
{
    stats->sources++;
    const size_t size = bank.bytes.size();
    if (src.offset >= size) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s %s: offset 0x%x beyond bank (%zu)", src.entry.c_str(), src.label.c_str(),
                     src.offset, size);
        stats->failed++;
        return;
    }
    const uint8_t *p = bank.bytes.data() + src.offset;
    // The decoder takes an int, so the length is capped at the largest multiple of 16 that fits
    // one.
    const int avail = size - src.offset > 0x7FFFFFF0u ? 0x7FFFFFF0 : (int)(size - src.offset);
    const int l = RefX_SPU_FindSampleEnd(p, avail);
    // l should end just after the block that carries the END flag, which is bit 0 of the block's
    // second byte. For l = 64 the last block starts at 48 and its flags are at 49, which is l -
    // 15. Testing l < 16 first keeps that index from going negative.
    if (l < 16 || !(p[l - 15] & 1)) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s %s: no END flag within %d bytes", src.entry.c_str(), src.label.c_str(), avail);
        stats->no_end++;
        return;
    }
    // Hashes the encoded bytes from the start up to the end block, so the same sample has the same
    // key wherever it lies in a bank.
    const uint64_t key = XXH3_64bits(p, (size_t)l);
    // Each 16-byte block decodes to 28 samples: 64 bytes give 112.
    std::vector<int16_t> pcm((size_t)(l / 16) * 28);
    int loop_start = 0, loop_length = 0;
    const int s = RefX_SPU_DecodeSample(p, l, pcm.data(), &loop_start, &loop_length);
    const uint32_t rate = src.pitch < 1 ? 44100u : sfx_pitch_to_hz((uint32_t)src.pitch);
    const double duration_ms = rate ? (double)s * 1000.0 / rate : 0.0;

    std::string file;
    // The pitch is part of the key because it sets the WAV's rate; the same bytes at two pitches
    // make two files. Decoding comes before this lookup since a duplicate also needs its sample
    // count and loop for the census.
    const auto known = written->find({key, src.pitch});
    if (known != written->end()) {
        file = known->second;
        stats->dup++;
    } else {
        char name[128];
        if (sfxpack_key_file_name(name, sizeof name, sfxdump_safe_label(src.label).c_str(), key, src.pitch) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s", src.label.c_str());
            stats->failed++;
            return;
        }
        const std::string path = std::string(dir) + "/" + name;
        if (wav_write_pcm16(path.c_str(), pcm.data(), (uint32_t)s, rate, loop_start, loop_length) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s", name);
            stats->failed++;
            return;
        }
        file = name;
        (*written)[{key, src.pitch}] = file;
        stats->dumped++;
    }
    // Without a census file the WAVs are still written.
    if (!index) return;
    char pitch[16];
    if (src.pitch < 0) snprintf(pitch, sizeof pitch, "-");
    else snprintf(pitch, sizeof pitch, "%04x", (unsigned)src.pitch);
    fprintf(index,
            "%016llx pitch=%s entry=%s def=%d label=%s loop_raw=%d bytes=%d samples=%d loop=%d+%d duration_ms=%.1f "
            "file=%s\n",
            (unsigned long long)key, pitch, src.entry.c_str(), src.def, src.label.c_str(), src.loop_raw, l, s,
            loop_start, loop_length, duration_ms, file.c_str());
}

void sfxdump_write_sources(const std::vector<SfxDumpBank> &banks, const char *dir, FILE *index,
                           SfxDumpWritten *written, SfxDumpStats *stats)
{
    for (const SfxDumpBank &bank : banks)
        for (const SfxDumpSource &src : bank.sources) write_one(bank, src, dir, index, written, stats);
}

static bool open_disc(ISOReader *iso, const char *disc)
{
    if (iso->Open(disc)) return true;
    // Tries the same path with another extension when the named file does not open, such as
    // game.bin for game.cue. The first one that opens is used.
    for (const char *ext : {".bin", ".img", ".iso"}) {
        std::filesystem::path p(disc);
        p.replace_extension(ext);
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec) && iso->Open(p.string())) return true;
    }
    return false;
}

static int walk_disc(const char *disc, const char *dir, FILE *index, SfxDumpWritten *written, SfxDumpStats *stats)
{
    ISOReader iso;
    if (!open_disc(&iso, disc)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open disc: %s", disc);
        return -1;
    }
    uint8_t toc[ISOReader::SECTOR_BYTES];
    if (!iso.ReadSector(SFXDUMP_WAD_LBA, toc)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot read WAD header at LBA %u", (unsigned)SFXDUMP_WAD_LBA);
        return -1;
    }
    std::vector<SfxDumpBank> banks;
    for (int i = 0; i < LEVEL_ENTRIES; i++) {
        // Level entries start at byte 80 of the WAD's first sector, 16 bytes apart; the offset and
        // size at the front of each are used. A size of zero or less marks an unused slot.
        const uint8_t *e = toc + 80 + 16 * i;
        if ((int32_t)le32(e + 4) <= 0) continue;
        char name[32];
        snprintf(name, sizeof name, "level_%d", (int)kelto_level_id(i));
        const SfxDumpInput in = {&iso, le32(e), nullptr, 0};
        if (!sfxdump_read_entry(&in, name, false, 0, &banks, stats)) stats->failed++;
    }
    for (int k = 0; k < CUTSCENE_ENTRIES; k++) {
        // The four cutscene entries take 8 bytes each, at bytes 24 to 55 of the same sector.
        const uint8_t *e = toc + 24 + 8 * k;
        if ((int32_t)le32(e + 4) <= 0) continue;
        char name[32];
        snprintf(name, sizeof name, "cutscene_%d", k);
        const SfxDumpInput in = {&iso, le32(e), nullptr, 0};
        if (!sfxdump_read_entry(&in, name, true, k, &banks, stats)) stats->failed++;
    }
    // Written after the whole disc is read, levels before cutscenes, so a sample found in both is
    // named after the level's source.
    sfxdump_write_sources(banks, dir, index, written, stats);
    iso.Close();
    return 0;
}

static void walk_files(const char *wads, const char *dir, FILE *index, SfxDumpWritten *written, SfxDumpStats *stats)
{
    std::string list(wads);
    size_t from = 0;
    // Handles the last path too: comma is then the list's size, and from ends up one past it,
    // which stops the loop. Empty pieces, as in "a,,b", are skipped.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        const std::string path = list.substr(from, comma - from);
        from = comma + 1;
        if (path.empty()) continue;
        FILE *f = fopen(path.c_str(), "rb");
        std::vector<uint8_t> bytes;
        bool ok = f != nullptr;
        if (f) {
            uint8_t chunk[65536];
            for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
            ok = !ferror(f);
            fclose(f);
        }
        if (!ok) {
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot open %s", path.c_str());
            stats->failed++;
            continue;
        }
        const std::string entry = "file:" + std::filesystem::path(path).filename().string();
        // Borrows bytes, which has to outlive the reading; the banks hold copies. Each file is
        // read as a level, never as a cutscene.
        const SfxDumpInput in = {nullptr, 0, bytes.data(), bytes.size()};
        std::vector<SfxDumpBank> banks;
        if (!sfxdump_read_entry(&in, entry.c_str(), false, 0, &banks, stats)) stats->failed++;
        sfxdump_write_sources(banks, dir, index, written, stats);
    }
}

// Returns -1 for missing arguments or an unreadable disc, 2 when no entry had sound or something
// failed, else 0. The files are not walked after a disc failure.
int sfxdump_main(const char *disc, const char *dir, const char *wads)
{
    if (!dir || !*dir) {
        fprintf(stderr, "dump-sfx-pack: needs a directory\n");
        return -1;
    }
    if ((!disc || !*disc) && (!wads || !*wads)) {
        fprintf(stderr, "dump-sfx-pack: no disc and no --dump-sfx-wads: nothing to walk\n");
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The census is written beside its final name and put in place at the end.
    const std::string index_path = std::string(dir) + "/index.txt", index_tmp = index_path + ".tmp";
    FILE *index = fopen(index_tmp.c_str(), "w");
    if (index)
        fputs("# sfx pack census: one line per sample source; file = the WAV\n"
              "# carrying that hash (first source seen wins the label)\n",
              index);
    SfxDumpStats stats = {};
    SfxDumpWritten written;
    int rc = 0;
    if (disc && *disc) rc = walk_disc(disc, dir, index, &written, &stats);
    if (rc == 0 && wads && *wads) walk_files(wads, dir, index, &written, &stats);
    if (index) {
        // Buffered text may fail only at the close, so the new census replaces the old one just
        // when that succeeded; otherwise the temporary file is removed.
        const bool flushed = fclose(index) == 0;
        if (flushed) std::filesystem::rename(index_tmp, index_path, ec);
        if (!flushed || ec) std::filesystem::remove(index_tmp, ec);
    }
    if (rc != 0) return rc;
    tindrel_logf(TD_LOG_INFO, TAG, "entries=%d sources=%d dumped=%d dup=%d no_end=%d failed=%d -> %s", stats.entries,
                 stats.sources, stats.dumped, stats.dup, stats.no_end, stats.failed, dir);
    if (stats.entries == 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "no entries walked");
        return 2;
    }
    // Duplicates are expected and do not affect the result.
    return stats.no_end > 0 || stats.failed > 0 ? 2 : 0;
}
