// tools/psxrecomp/analysis.h: function discovery and extents. Functions start at the entry
// point, the extra entry points and every call target inside the image; a function's extent is
// what its control flow reaches, so data after code is never decoded.
#pragma once
#include "tools/psxrecomp/inputs.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct RecompFunction {
    uint32_t entry = 0;
    std::vector<uint32_t> code;   // instruction addresses in ascending order, delay slots included
    std::set<uint32_t> labels;    // addresses other code of this function jumps to
    std::map<uint32_t, std::vector<uint32_t>> tables; // jr address -> distinct case targets
    bool ok = true;
    std::string error;            // why it cannot be translated
};

struct RecompProgram {
    const RecompImage *image = nullptr;
    std::map<uint32_t, std::string> externals;          // SDK address -> name
    std::map<uint32_t, const ChannelSite *> sites;      // first replaced address -> site
    std::set<uint32_t> entries;                         // every function entry found
    std::vector<RecompFunction> funcs;                  // ascending entry order
};

// Finds the functions and their extents. extra: entry points beyond the image's entry.
void analyse_program(RecompProgram *prog, const std::vector<uint32_t> &extra);
