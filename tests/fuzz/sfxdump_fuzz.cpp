// sfxdump_fuzz: the fuzzer's bytes as a WAD entry in memory, read by the dump tool. The input's
// first 2048 bytes are the entry's header; 512 KiB of zeroed VRAM image follow them, then the
// rest of the input, so small inputs reach the sound bank. Every source found lies inside its
// bank or is reported by the writer.
#include "core/host/base/log.h"
#include "core/packs/sfxdump.h"
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (tindrel_log_parse_levels("*:error"), true);
    (void)quiet;
    std::vector<uint8_t> entry(data, data + (size < 2048 ? size : 2048));
    if (size > 2048) {
        entry.resize(2048 + 0x80000, 0);
        entry.insert(entry.end(), data + 2048, data + size);
    }
    const SfxDumpInput in = {nullptr, 0, entry.data(), entry.size()};
    std::vector<SfxDumpBank> banks;
    SfxDumpStats stats = {};
    sfxdump_read_entry(&in, "file:fuzz", false, 0, &banks, &stats);
    sfxdump_read_entry(&in, "cutscene_0", true, 0, &banks, &stats);
    for (const SfxDumpBank &b : banks)
        for (const SfxDumpSource &s : b.sources)
            if (s.def >= 0 && s.offset >= b.bytes.size()) __builtin_trap();
    return 0;
}
