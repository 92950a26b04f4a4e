// savestate_fuzz: the fuzzer's bytes as a savestate file for the load's checks. Byte 0 chooses
// the file: 0 takes the rest as the whole file, so the header's magic, version, identity and
// sizes vary; anything else puts a header this build accepts in front (its game-extra, tag and
// arena sizes taken from the next 12 bytes) and the rest after it as the sections, zero-filled
// to the fixed sections' size when byte 0 is odd, so the variable sections' reads and checks
// vary too. A load either refuses or restores a whole machine.
#include "core/host/base/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/savestate.h"
#include <cstdint>
#include <cstring>
#include <vector>

static const size_t FIXED_BYTES = 528 + 0x200000 + 1024 + 0x100000 + 2504 + 0x200000 + 32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int once;
    if (!once) {
        once = 1;
        tindrel_log_parse_levels("savestate:error,discontinuity:error,*:error");
        psx_cpu_reset(psx_cpu_context());
    }
    if (size < 1) return 0;
    CPUState *cpu = psx_cpu_context();
    uint32_t frame = 0;
    if (data[0] == 0) {
        savestate_load_bytes("fuzz", data + 1, size - 1, cpu, &frame);
        return 0;
    }
    if (size < 13) return 0;
    StateFileHeader h;
    memset(&h, 0, sizeof h);
    h.magic = SAVESTATE_MAGIC;
    h.version = SAVESTATE_VERSION;
    savestate_identity(h.identity);
    h.cpu_size = 528;
    h.ram_size = 0x200000;
    h.scratch_size = 1024;
    h.vram_size = 0x100000;
    h.spu_size = 2504;
    h.spumem_size = 0x200000;
    h.cd_size = 32;
    memcpy(&h.game_extra_size, data + 1, 4);
    memcpy(&h.tag_length, data + 5, 4);
    memcpy(&h.arena_size, data + 9, 4);
    std::vector<uint8_t> file((const uint8_t *)&h, (const uint8_t *)&h + sizeof h);
    if (data[0] & 1) file.resize(sizeof h + FIXED_BYTES);
    file.insert(file.end(), data + 13, data + size);
    // The game waits where the zero-filled CPU section says, so a whole file restores.
    cpu->gpr[31] = 0;
    cpu->gpr[29] = 0;
    savestate_load_bytes("fuzz", file.data(), file.size(), cpu, &frame);
    return 0;
}
