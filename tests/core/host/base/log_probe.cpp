// log_probe: opens the log file in its own process and writes what a test asks for.
//   log_probe lines PATH N    one logged line "probe run N"
//   log_probe escapes PATH    coloured text, a sequence split across two writes
//   log_probe cap PATH        more than 16 MiB of lines, then "after the cap"
//   log_probe child PATH PIDFILE  starts "sleep 600" sharing its stderr (the id into PIDFILE),
//                                 logs a line and exits while the child still runs
//   log_probe flushdie PATH   256 KiB of lines, "last words", a log flush, then _exit(3) (the
//                             way the diagnostic stops end, with no exit handlers)
//   log_probe levels PATH     one logged line per level and one diagnostic line at info and at
//                             warn, all through the filter (*:trace)
#include "core/host/base/log.h"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 3) return 2;
    tindrel_log_configure(TD_LOG_PLAIN, !strcmp(argv[1], "levels") ? "*:trace" : nullptr);
    if (tindrel_log_open_file(argv[2]) != 0) return 1;
    const std::string mode = argv[1];
    if (mode == "lines") {
        tindrel_logf(TD_LOG_INFO, "probe", "probe run %s", argc > 3 ? argv[3] : "?");
    } else if (mode == "escapes") {
        fputs("\033[31mred\033[0m plain ", stderr);
        fputs("split-\033[", stderr);
        fflush(stderr);
        usleep(20000); // lets the drain thread read the first half on its own
        fputs("1;33msequence\033[0m done\n", stderr);
    } else if (mode == "cap") {
        std::string line(1000, 'y');
        for (int i = 0; i < 17 * 1024 + 10; i++) fprintf(stderr, "%s\n", line.c_str());
        fputs("after the cap\n", stderr);
    } else if (mode == "child" && argc > 3) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const char *child[] = {"/bin/sleep", "600", nullptr};
        pid_t pid;
        const int spawned = posix_spawn(&pid, child[0], &fa, nullptr, (char **)child, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) return 1;
        FILE *f = fopen(argv[3], "w");
        if (!f) return 1;
        fprintf(f, "%d\n", (int)pid);
        fclose(f);
        tindrel_logf(TD_LOG_INFO, "probe", "child %d started", (int)pid);
    } else if (mode == "flushdie") {
        const std::string line(127, 'z');
        for (int i = 0; i < 2048; i++) fprintf(stderr, "%s\n", line.c_str());
        tindrel_logf(TD_LOG_INFO, "probe", "last words");
        tindrel_log_flush();
        _exit(3);
    } else if (mode == "levels") {
        static const char *const names[] = {"trace", "debug", "info", "warn", "error"};
        for (unsigned level = TD_LOG_TRACE; level <= TD_LOG_ERROR; level++)
            tindrel_logf(level, "probe", "a line at %s", names[level]);
        tindrel_log_line(TD_LOG_INFO, "[probe] diagnostic at info\n");
        tindrel_log_line(TD_LOG_WARN, "[probe] diagnostic at warn\n");
    } else {
        return 2;
    }
    return 0;
}
