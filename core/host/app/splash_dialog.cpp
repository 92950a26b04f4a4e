// core/host/app/splash_dialog.cpp: zenity's file selection, started from an argument vector on an
// SDL thread so the drop screen keeps drawing while it is open.
#include "core/host/app/splash_dialog.h"
#include "core/host/base/crash_stack.h"
#include "core/platform/fs.h"
#include "core/platform/spawn.h"
#include "core/platform/logpipe.h"
#include <SDL.h>
#include <cstdlib>
#include <cstring>
#include <string>

// Lets the user pick a disc image without blocking the caller. splash_dialog_open starts a
// detached SDL thread, which searches PATH for zenity, spawns it, reads its output to the end and
// hands the result to the callback. The callback gets null on a cancel, a failed spawn or a
// missing program, and the string it receives lives only until it returns. Empty PATH entries are
// skipped, not taken as the current directory.
static int find_zenity(std::string *out)
{
    const char *path = getenv("PATH");
    if (!path) return 0;
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string cand = dirs.substr(start, end - start) + "/zenity";
        if (end > start && plat_is_file(cand.c_str())) {
            *out = cand;
            return 1;
        }
        start = end + 1;
    }
    return 0;
}

int splash_dialog_available(void)
{
    std::string p;
    return find_zenity(&p);
}

static int dialog_thread(void *arg)
{
    crash_thread_init();
    SplashDialogAnswer answer = (SplashDialogAnswer)arg;
    std::string zenity;
    std::string chosen;
    if (find_zenity(&zenity)) {
        const char *argv[] = {zenity.c_str(), "--file-selection", "--title=Choose a disc image",
                              "--file-filter=PSX disc image (.cue, .bin) | *.cue *.bin",
                              "--file-filter=All files | *", nullptr};
        int fd = -1, pid = -1;
        if (plat_spawn(argv, &fd, &pid) == 0) {
            char buf[4096];
            // The pipe is drained before the wait: a child blocked on a full pipe would not exit.
            long n;
            while ((n = plat_read(fd, buf, sizeof buf)) > 0) chosen.append(buf, (size_t)n);
            plat_close(fd);
            // A cancelled dialog exits non-zero, and whatever it printed must not pass for a path.
            if (plat_wait_child(pid) != 0) chosen.clear();
        }
    }
    // zenity prints the path and a newline; its warnings go to the same pipe before it.
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    // With the trailing newline gone, the path is what follows the last one left.
    size_t nl = chosen.rfind('\n');
    if (nl != std::string::npos) chosen = chosen.substr(nl + 1);
    answer(chosen.empty() ? nullptr : chosen.c_str());
    return 0;
}

int splash_dialog_open(SplashDialogAnswer answer)
{
    SDL_Thread *t = SDL_CreateThread(dialog_thread, "tindrel-dialog", (void *)answer);
    if (!t) return -1;
    SDL_DetachThread(t);
    return 0;
}
