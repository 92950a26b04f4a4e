// tools/mkdisc/disc_image.h: an ISO 9660 data track laid out as console discs are: the
// primary volume descriptor at sector 16, its terminator at 17, the path tables at 18-21,
// the root directory at 22, and each file at the sector asked for (or after the one before);
// directories below the root take a sector each after the files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DiscFile {
    // "SYSTEM.CNF" or "S0/BANK.NSF": 8.3 upper-case letters, digits and '_', in the root or in
    // one directory below it (up to 8 of the same characters)
    std::string name;
    uint32_t lba;                // first sector; 0 = the first free sector after the files before
    std::vector<uint8_t> data;
    // Mode 2 Form 2 sectors from byte 16 on (CD_FORM2_BODY bytes each), or empty. Such a file
    // needs a fixed sector; data holds what a 2048-byte image keeps of each (bytes 24-2071).
    std::vector<uint8_t> form2;
};

enum { DISC_ROOT_LBA = 22, DISC_FIRST_FILE_LBA = 23 };

// Lays the files out and builds the track as 2048-byte sectors (iso) and the per-sector
// submode bytes for the raw image. 0, or -1 with the reason in err.
int disc_build(const std::string &volume_id, std::vector<DiscFile> files,
               std::vector<uint8_t> *iso, std::vector<uint8_t> *submodes, std::string *err);

// The raw 2352-byte image of a built track; the Form 2 files among files take their sectors.
std::vector<uint8_t> disc_raw(const std::vector<uint8_t> &iso, const std::vector<uint8_t> &submodes,
                              const std::vector<DiscFile> *files = nullptr);

// A Form 2 file from its sectors: form2 as given, data the 2048 bytes of each from byte 24.
DiscFile disc_form2_file(const std::string &name, uint32_t lba, std::vector<uint8_t> form2);

// The cue sheet of a raw image with one Mode 2 data track.
std::string disc_cue(const std::string &bin_file_name);
