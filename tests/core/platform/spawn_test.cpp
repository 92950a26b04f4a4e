// tests/core/platform/spawn_test.cpp: starting a program while the system is out of process
// slots for a moment, both spawn flavours. A forked child takes a user of its own whose limit
// is two processes; while a "sleep" holds the second slot, the start waits for it instead of
// failing with EAGAIN. A stop of a child ends the children it started; a child dies with a
// parent killed outright; a missing program is refused with ENOENT.
#include "core/platform/spawn.h"
#include "core/platform/spawn_redirect.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A user id no account uses, so its process count is ours alone.
const uid_t LONE_UID = 54321;

enum Flavour { JOINED, STDERR_PIPE };

// In a forked child: 0 when the start that first finds no free slot still succeeds, else a
// small number naming the step that failed.
int start_while_full(Flavour flavour)
{
    // Ended children vanish at once, so the sleep's slot frees as it exits.
    signal(SIGCHLD, SIG_IGN);
    if (setgid(LONE_UID) != 0 || setuid(LONE_UID) != 0) return 10;
    const rlimit two = {2, 2};
    if (setrlimit(RLIMIT_NPROC, &two) != 0) return 11;
    const char *hold[] = {"/bin/sleep", "0.3", nullptr};
    int fd = -1, pid = -1;
    if (plat_spawn(hold, nullptr, &pid) != 0) return 12;
    const char *quick[] = {"/bin/true", nullptr};
    const int rc = flavour == JOINED ? plat_spawn(quick, &fd, &pid)
                                     : plat_spawn_stderr_pipe(quick, &fd, &pid);
    if (rc != 0) return 13;
    // With SIGCHLD ignored this returns once the child has ended: none is left behind to hold
    // the user's slots for the next start.
    waitpid(pid, nullptr, 0);
    return 0;
}

TEST(PlatSpawn, AStartWaitsOutAMomentWithNoFreeProcessSlot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
    for (Flavour flavour : {JOINED, STDERR_PIPE}) {
        SCOPED_TRACE(flavour == JOINED ? "joined output" : "stderr pipe");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(start_while_full(flavour));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "13: the start failed while the slot was taken";
    }
}

} // namespace

namespace {

// 1 while the process runs (a zombie no longer does).
bool running(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char stat[512] = "";
    const size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = 0;
    const char *paren = strrchr(stat, ')');
    return paren && paren[1] && paren[2] != 'Z';
}

} // namespace

// A child leads a group of its own: stopping it stops what it started too, for both flavours
// and for the stop at a time limit. The grandchild names itself through the pipe.
TEST(PlatSpawn, AStopEndsTheChildsOwnChildren)
{
    for (int way = 0; way < 3; way++) {
        SCOPED_TRACE(way);
        const char *argv[] = {"/bin/sh", "-c", "sleep 600 & echo $! >&2; wait", nullptr};
        int fd = -1, pid = -1;
        ASSERT_EQ(way == 1 ? plat_spawn_stderr_pipe(argv, &fd, &pid) : plat_spawn(argv, &fd, &pid), 0);
        EXPECT_EQ(getpgid(pid), pid);
        char text[32] = "";
        const long n = plat_read_wait(fd, text, sizeof text - 1, 60000);
        ASSERT_GT(n, 0);
        text[n] = 0;
        const pid_t grandchild = (pid_t)atoi(text);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(running(grandchild));
        if (way == 2) {
            EXPECT_EQ(plat_wait_child_limit(pid, 50), -2);
        } else {
            EXPECT_EQ(plat_kill_child(pid), 0);
            EXPECT_EQ(plat_wait_child(pid), 128 + SIGKILL);
        }
        close(fd);
        // SIGKILL lands a moment after it was sent; a generous bound, not a timing.
        for (int i = 0; i < 6000 && running(grandchild); i++) usleep(10000);
        EXPECT_FALSE(running(grandchild));
    }
}

// A child dies with the process that started it, even one killed outright: a forked parent
// starts a long sleep (both flavours), names it through a pipe and is killed with SIGKILL.
TEST(PlatSpawn, AChildDiesWithItsParent)
{
    for (int way = 0; way < 2; way++) {
        SCOPED_TRACE(way);
        int names[2];
        ASSERT_EQ(pipe(names), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            const char *argv[] = {"/bin/sleep", "600", nullptr};
            int fd = -1, pid = -1;
            const int rc = way == 0 ? plat_spawn(argv, nullptr, &pid) : plat_spawn_stderr_pipe(argv, &fd, &pid);
            if (rc != 0) pid = 0;
            (void)!write(names[1], &pid, sizeof pid);
            pause();
            _exit(0);
        }
        close(names[1]);
        int child = 0;
        ASSERT_EQ(read(names[0], &child, sizeof child), (ssize_t)sizeof child);
        close(names[0]);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(running(child));
        kill(parent, SIGKILL);
        ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
        for (int i = 0; i < 6000 && running(child); i++) usleep(10000);
        EXPECT_FALSE(running(child));
    }
}

// A program that cannot be started is refused with its cause, and nothing is left running.
TEST(PlatSpawn, AMissingProgramIsRefusedWithItsCause)
{
    const char *argv[] = {"/nonexistent/tindrel-no-such-program", nullptr};
    int fd = -1, pid = -1;
    errno = 0;
    EXPECT_EQ(plat_spawn(argv, &fd, &pid), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(plat_spawn_stderr_pipe(argv, &fd, &pid), -1);
    EXPECT_EQ(errno, ENOENT);
    const char *bare[] = {"tindrel-no-such-program-in-path", nullptr};
    errno = 0;
    EXPECT_EQ(plat_spawn(bare, nullptr, &pid), -1);
    EXPECT_EQ(errno, ENOENT);
}
