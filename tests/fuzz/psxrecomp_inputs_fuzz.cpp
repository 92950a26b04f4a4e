// psxrecomp_inputs_fuzz: the recompiler's outside inputs. The first byte picks the reader:
// 0 a PS-X EXE (then function discovery over it), 1 "psyq.toml", 2 a ".funcs.txt" list,
// 3 "channel_sites.txt"; the rest is the file.
#include "tools/psxrecomp/analysis.h"
#include "tools/psxrecomp/inputs.h"

#include <cstdint>
#include <cstdlib>

// Hands the input to one of four readers and aborts when a reader reports success but its result
// breaks a rule checked here. Rejected input is a normal outcome and ends quietly. Only the
// executable case goes further, running the analysis on the parsed image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The low two bits choose, so 7 picks the same reader as 3.
    const uint8_t kind = data[0] & 3;
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    const std::string text((const char *)p, n);
    std::string err;
    switch (kind) {
    case 0: {
        RecompImage img;
        if (image_from_exe(p, n, &img, &err) != 0)
            return 0;
        if (!img.contains(img.entry))
            abort();
        RecompProgram prog;
        // The program holds a pointer to img, which therefore has to outlive it.
        prog.image = &img;
        analyse_program(&prog, {});
        // Discovery may not claim a code address outside the image.
        for (const RecompFunction &f : prog.funcs)
            for (uint32_t a : f.code)
                if (!img.contains(a))
                    abort();
        break;
    }
    case 1: {
        std::vector<ExternalSymbol> syms;
        // Accepted symbols need a valid C name and a word-aligned address.
        if (parse_external_symbols(text, &syms, &err) == 0)
            for (const ExternalSymbol &s : syms)
                if (!is_c_identifier(s.name) || (s.addr & 3))
                    abort();
        break;
    }
    case 2: {
        std::vector<uint32_t> addrs;
        if (parse_extra_funcs(text, &addrs, &err) == 0)
            for (uint32_t a : addrs)
                if (a & 3)
                    abort();
        break;
    }
    default: {
        std::vector<ChannelSite> sites;
        if (parse_channel_sites(text, &sites, &err) == 0)
            for (const ChannelSite &s : sites)
                if (s.span == 0 || s.args.size() > 8 || s.result > 31)
                    abort();
        break;
    }
    }
    return 0;
}
