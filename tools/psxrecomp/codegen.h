// tools/psxrecomp/codegen.h: writes the C of a translated program: a shared header, the
// function files and the dispatch file "<stem>_dispatch.c".
#pragma once
#include "tools/psxrecomp/analysis.h"

#include <string>
#include <vector>

struct CodegenOptions {
    std::string out_dir;
    std::string stem;        // names the files; the dispatch file is stem + "_dispatch.c"
    std::string func_prefix; // generated function names: prefix + 8 upper-case hex digits
    std::string ext_prefix;  // SDK calls: prefix + name
    std::string source_name; // the input's name, for the file comments
};

struct CodegenStats {
    size_t functions = 0, jump_tables = 0, instructions = 0, sites_used = 0;
    std::vector<std::string> files; // written, in order
};

// Writes every file (each to a temporary name first, then renamed). Untranslatable functions
// must already be left out of prog (or marked !ok: they are skipped). 0, or -1 with *err set.
int codegen_write(const RecompProgram &prog, const CodegenOptions &opt, CodegenStats *stats,
                  std::string *err);
