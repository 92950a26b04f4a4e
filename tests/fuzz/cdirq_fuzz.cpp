// cdirq_fuzz: the fuzzer's bytes as a CD-ROM controller replay (".cdirq" text); then a few
// direct commands, register reads and drive-model queries run against what was loaded.
#include "core/host/base/log.h"
#include "core/runtime/cd.h"
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int quiet = (tindrel_log_parse_levels("cdrom:error"), 1);
    (void)quiet;
    cdrom_reset();
    if (!cdrom_replay_parse((const char *)data, size)) return 0;
    for (uint8_t c : {0x01, 0x06, 0x09, 0x1A}) {
        uint8_t out[16];
        uint32_t count = 0;
        if (cdrom_drive_query(c, out, &count)) {
            CdDriveRow row;
            for (uint32_t i = 0; cdrom_drive_row(i, &row); i++) {
            }
        }
        cdrom_reg_write(0x1F801800u, 0);
        cdrom_reg_write(0x1F801801u, c);
        cdrom_vbl_step(50);
        for (uint32_t r = 0; r < 4; r++) {
            uint8_t v;
            cdrom_reg_read(0x1F801800u + r, &v);
        }
    }
    return 0;
}
