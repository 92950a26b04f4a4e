// core/disc/recomp_toolchain.h: where the first-boot build finds its compiler, the recompiler
// and their inputs, the one tuning choice (-march), and how their commands run: always as an
// argument vector, never through a shell, so no path or value can change what runs. Any
// thread (the compile workers run commands at once).
#pragma once
#include <string>
#include <vector>

// The program's folder ("." when it cannot be had).
std::string recomp_exe_dir(void);
// Where the bundled compiler lives: "recomp/tools/bin/tindrel-cc" below the program folder.
std::string recomp_bundled_compiler(const std::string &exe_dir);
// The compiler: "recomp/tools/bin/tindrel-cc" below the program folder when it exists, else
// $TINDREL_CC unchanged (empty when unset).
std::string recomp_find_compiler(const std::string &exe_dir);
// The recompiler: $TINDREL_PSXRECOMP when set (even empty), else "recomp/tools/PSXRecomp"
// below the program folder, else the one in the project's own build tree; empty when none.
std::string recomp_find_psxrecomp(const std::string &exe_dir);
// $TINDREL_MODULE_MARCH; empty when unset, empty, "none", "off", or holding anything but
// letters, digits and "_.+-" (that last case is logged once as a warning).
std::string recomp_module_march(void);

enum RecompOutput {
    RECOMP_OUTPUT_CAPTURE, // stdout and stderr joined into *captured
    RECOMP_OUTPUT_INHERIT, // the child writes to our own stdout and stderr
    RECOMP_OUTPUT_LOG,     // stdout to /dev/null, stderr into the log (tag "recomp-build")
};
// Time limits: a build step (one recompiler run, one compile, the link) and a query (the
// compiler's version or macros). A tool that hangs must not hold the first boot forever.
enum { RECOMP_STEP_LIMIT_S = 900, RECOMP_QUERY_LIMIT_S = 30 };
// Runs argv; the program's exit code, or -1 when it cannot be started or was stopped after
// limit_s seconds (each logged under "recomp-build" with the program's name), or was stopped
// because the program must end (the stop question, disc_tasks_stop_due; not logged). The program runs in a process group of
// its own, which a stop ends whole, its own children included. No size limits.
int recomp_run_command(const std::vector<std::string> &argv, RecompOutput output,
                       std::string *captured = nullptr, int limit_s = RECOMP_STEP_LIMIT_S);

