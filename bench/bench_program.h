// bench/bench_program.h: what the benches that run the built program share: an X server of
// their own when there is none, a fresh copy of the program and the demo's first boot in it.
// Needs TD_SOURCE_DIR, TD_DIST_DIR and TD_DEMO_DIR defined by the bench's target.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// Without DISPLAY the bench runs itself again under tests/support/xvfb-exec; returns only when
// there is a display (true) or that failed (false, said on stderr).
inline bool bench_need_display(char **argv, const char *name)
{
    if (getenv("DISPLAY")) return true;
    const std::string exec = std::string(TD_SOURCE_DIR) + "/tests/support/xvfb-exec";
    execl(exec.c_str(), exec.c_str(), argv[0], (char *)nullptr);
    fprintf(stderr, "%s: xvfb-exec: %s\n", name, exec.c_str());
    return false;
}

// A fresh folder <temp>/<stem>-<pid> holding a copy of the built program's dist/ folder, its
// library and cache made by ingesting the demo disc. The program's path, or "" (said on stderr).
inline std::string bench_booted_install(const char *stem, std::string *root_out)
{
    namespace fs = std::filesystem;
    const std::string root = fs::temp_directory_path() / (std::string(stem) + "-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(TD_DIST_DIR, root + "/dist", fs::copy_options::recursive);
    *root_out = root;
    const std::string program = root + "/dist/tindrel", cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    const std::string boot = "HOME='" + root + "' XDG_DATA_HOME='" + root + "/data' XDG_CONFIG_HOME='" + root +
                             "/config' SDL_AUDIODRIVER=dummy '" + program + "' --headless --frame-limit 1 --ingest '" +
                             cue + "' >/dev/null 2>&1";
    if (system(boot.c_str()) != 0) {
        fprintf(stderr, "%s: the first boot failed\n", stem);
        return "";
    }
    return program;
}
