// tests/tools/psxrecomp/mips_harness.h: builds little-endian MIPS test programs with Debian's
// cross tools, runs them under qemu-mipsel, and recompiles them with PSXRecomp into a test host
// (test_host.c) that runs the generated C natively.
#pragma once
#include "tests/support/test_env.h"

#include <cstdint>
#include <string>
#include <vector>

struct MipsProgram {
    std::string elf, exe; // the linked ELF and the PS-X EXE made from it
    std::string log;      // tool output when building failed
    bool ok = false;
};

// Assembles src (GNU as, -march=r3000) and links it with the linker script text (empty: the
// flat layout at 0x00010000, entry __start). The PS-X EXE gets the ELF's entry and load address.
MipsProgram mips_build_asm(const std::string &dir, const std::string &name, const std::string &src,
                           const std::string &ldscript = "");
// Compiles C with the demo game's flags plus extra_flags, then links like mips_build_asm.
MipsProgram mips_build_c(const std::string &dir, const std::string &name, const std::string &src,
                         const std::string &extra_flags, const std::string &ldscript = "");
// The flat image of an ELF's loaded bytes (objcopy -O binary), as a raw overlay image.
bool mips_flat_binary(const std::string &elf, const std::string &out);

RunResult qemu_run(const std::string &elf);

struct RecompRun {
    RunResult recomp;       // PSXRecomp's exit code and output
    std::string gen_dir;
    bool compiled = false;  // generated C compiled with -w -std=gnu99 -O2 and linked
    std::string compile_log;
    RunResult host;         // the test host's exit code and log (stderr)
    std::string output;     // what the program wrote to fd 1
    std::string host_bin;   // the linked test host
};
// Recompiles exe (extra PSXRecomp arguments after the output folder), compiles the output with
// the test host, runs it. Stops after the first step that fails.
RecompRun recomp_run(const std::string &dir, const std::string &exe,
                     const std::vector<std::string> &extra_args = {});

// Compiles every .c of a folder in parallel (4 at once) to objects in obj_dir with the given
// flags; false with the failing command's output in *log.
bool compile_all(const std::string &gen_dir, const std::string &obj_dir,
                 const std::vector<std::string> &flags, std::vector<std::string> *objects,
                 std::string *log);

std::string psxrecomp_path(void);
std::string recomp_src_dir(void);
