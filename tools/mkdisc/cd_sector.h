// tools/mkdisc/cd_sector.h: raw 2352-byte CD-ROM XA Mode 2 Form 1 sectors: sync, header,
// subheader, 2048 bytes of user data, EDC and the P and Q parity of the error correction.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    CD_SECTOR_RAW = 2352,
    CD_SECTOR_DATA = 2048,
    CD_SECTOR_DATA_OFFSET = 24,      // sync 12, header 4, subheader 8
    CD_SUBMODE_DATA = 0x08,
    CD_SUBMODE_LAST = 0x89,          // end of record and of file, data
    CD_FORM2_DATA = 2324,            // user data of a Mode 2 Form 2 sector
    CD_FORM2_BODY = 2336,            // subheader twice, user data, EDC: the sector after byte 16
};

// The EDC: CRC-32 over the bytes with the CD-ROM polynomial
// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, least significant bit first, start 0.
uint32_t cd_edc(const uint8_t *data, size_t len);

// Writes the 172 bytes of P parity and the 104 bytes of Q parity of a raw sector at bytes
// 2076..2351, computed over bytes 12..2075; for Mode 2 the four header bytes count as zero.
void cd_ecc_mode2(uint8_t sector[CD_SECTOR_RAW]);

// One whole Mode 2 Form 1 sector for logical block lba (its header holds lba + 150 as BCD
// minute, second, frame), with the given subheader submode byte (file 0, channel 0,
// coding 0) and 2048 bytes of user data.
void cd_sector_mode2_form1(uint8_t out[CD_SECTOR_RAW], uint32_t lba, uint8_t submode,
                           const uint8_t data[CD_SECTOR_DATA]);

// One whole Mode 2 Form 2 sector for logical block lba: sync, header, the four subheader bytes
// (file, channel, submode, coding) twice, 2324 bytes of user data and the EDC over bytes
// 16..2347 (Form 2 has no parity).
void cd_sector_mode2_form2(uint8_t out[CD_SECTOR_RAW], uint32_t lba, const uint8_t subheader[4],
                           const uint8_t data[CD_FORM2_DATA]);
