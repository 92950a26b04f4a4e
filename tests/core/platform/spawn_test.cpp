// tests/core/platform/spawn_test.cpp: starting a program while the system is out of process
// slots for a moment, both spawn flavours. A forked child takes a user of its own whose limit
// is two processes; while a "sleep" holds the second slot, the start waits for it instead of
// failing with EAGAIN.
#include "core/platform/spawn.h"
#include "core/platform/spawn_redirect.h"
#include <csignal>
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
