// write_census_fuzz: the fuzzer's bytes as a range text (up to the first newline) and stores
// (kind, address, value) through the census's wrappers; the CSV it wrote is read back by its
// grammar: the header, nine fields per row, one row per store that overlaps a parsed range.
#include "core/host/base/env_switches.h"
#include "core/runtime/memory.h"
#include "core/ui/write_census.h"
#include "recomp/src/psx_cpu.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// Works out independently how many stores the census should log while sending those same stores
// through the CPU's callbacks, then compares that count with the CSV's rows. The environment is
// set and reread before the census is installed on the freshly reset CPU, and the summary runs
// before the file is read back.
static uint32_t word_at(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_scratch_dir("write_census_fuzz") + "/census.csv";
    static CPUState cpu;
    const uint8_t *nl = (const uint8_t *)memchr(data, '\n', size);
    const size_t text_len = nl ? (size_t)(nl - data) : size;
    std::string text((const char *)data, text_len);
    if (text.find('\0') != std::string::npos) return 0;
    WriteCensusRange ranges[WRITE_CENSUS_RANGES_MAX];
    const int n = write_census_parse(text.c_str(), ranges, WRITE_CENSUS_RANGES_MAX);
    setenv("TINDREL_WRITE_CENSUS", text.c_str(), 1);
    setenv("TINDREL_WRITE_CENSUS_OUT", path.c_str(), 1);
    env_switches_reread();
    // A CSV left by the previous input would break the check that no file exists when nothing was
    // installed.
    remove(path.c_str());
    psx_cpu_reset(&cpu);
    // Standard error goes to /dev/null while the census runs; the saved descriptor brings it back
    // before the checks.
    const int saved = dup(2), quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    close(quiet);
    write_census_install(&cpu);
    size_t expected = 0;
    // Nine bytes make one store and a shorter tail is dropped; without a newline there are no
    // stores.
    for (const uint8_t *p = nl ? nl + 1 : data + size; p + 9 <= data + size; p += 9) {
        // The mask keeps bit 31 and a 2 MiB offset, so 0xFFFFFFFF becomes 0x801FFFFF.
        const uint32_t addr = word_at(p + 1) & 0x801FFFFFu, value = word_at(p + 5);
        const int kind = p[0] % 5;
        const uint32_t s = kind == 1 ? 2 : kind == 2 ? 1 : 4;
        // swl and swr count as their whole aligned word: address 0x80001003 is matched as
        // 0x80001000 to 0x80001003.
        const uint32_t a = kind >= 3 ? addr & ~3u : addr;
        for (int i = 0; i < n; i++)
            if ((uint64_t)a + s - 1 >= ranges[i].lo && a <= ranges[i].hi) {
                // A store overlapping several ranges still gives one row, hence the break.
                expected++;
                break;
            }
        switch (kind) {
        case 0: cpu.write32(&cpu, addr, value); break;
        case 1: cpu.write16(&cpu, addr, value); break;
        case 2: cpu.write8(&cpu, addr, value); break;
        case 3: cpu.swl(&cpu, addr, value); break;
        default: cpu.swr(&cpu, addr, value); break;
        }
    }
    const int installed = write_census_active();
    write_census_summary();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    if (installed != (n > 0)) abort();
    std::ifstream f(path);
    if (!installed) {
        if (f.good()) abort();
        return 0;
    }
    std::string line;
    if (!std::getline(f, line) || line != "vbl,seq,addr,size,value,ra,entry,phase,overlay") abort();
    size_t rows = 0;
    while (std::getline(f, line)) {
        size_t fields = 1;
        for (char c : line) fields += c == ',';
        if (fields != 9) abort();
        rows++;
    }
    if (rows != expected) abort();
    return 0;
}
