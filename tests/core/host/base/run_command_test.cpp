// tests/core/host/base/run_command_test.cpp: the outside-program runner: exit codes, programs that
// cannot start, output larger than the pipe, and arguments that a shell would have changed.
#include "core/host/base/run_command.h"
#include "core/platform/fs.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Runs real programs through the command runner and checks exit code, captured text and log lines.
// Argument lists are kept as strings and turned into a null-terminated pointer array just for the
// call; the pointers borrow from those strings, which must outlive it. The shell cases produce
// chosen exit codes and streams, while the last test passes shell syntax straight to a program to
// show that it arrives as plain text.
static std::vector<const char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<const char *> v;
    for (const auto &a : args) v.push_back(a.c_str());
    v.push_back(nullptr);
    return v;
}

TEST(RunCommand, ReturnsTheRealExitCode)
{
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        char out[64];
        EXPECT_EQ(win32_run_command_capture(argv_of(c.args).data(), out, sizeof out), c.code);
        EXPECT_EQ(win32_run_command_nocapture(argv_of(c.args).data()), c.code);
    }
}

TEST(RunCommand, ProgramThatCannotStartGivesMinusOneAndALogLine)
{
    const std::string too_long(200000, 'x'); // one argument above the kernel's 128 KiB limit
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *log;
    } cases[] = {
        {"missing in PATH", {"tindrel-no-such-program"}, "cannot start tindrel-no-such-program"},
        {"missing path", {"/nonexistent/prog", "a"}, "cannot start /nonexistent/prog"},
        {"refused as too long", {"echo", too_long}, "argument list too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[16];
        // Six bytes include the terminator, so the buffer holds a valid old string and the check
        // below can tell an emptied buffer from an untouched one.
        memcpy(out, "stale", 6);
        testing::internal::CaptureStderr();
        const int code = win32_run_command_capture(argv_of(c.args).data(), out, sizeof out);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, -1);
        EXPECT_STREQ(out, "") << "the capture buffer is emptied first";
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // A list without even a program name is refused with -1 as well.
    const char *empty[] = {nullptr};
    EXPECT_EQ(win32_run_command_nocapture(empty), -1);
}

// seq prints 1,288,895 bytes: twenty times the pipe's buffer.
TEST(RunCommand, LongOutputIsDrainedKeepingSizeMinusOneBytes)
{
    std::string all;
    for (int i = 1; i <= 200000; i++) all += std::to_string(i) + "\n";
    // The exit code 3 comes only after seq has finished, so the runner must go on reading when the
    // buffer is full; otherwise the child would block on the pipe.
    const char *argv[] = {"sh", "-c", "seq 1 200000; exit 3", nullptr};
    for (size_t size : {(size_t)1, (size_t)2, (size_t)4096, (size_t)4097, (size_t)100000,
                        all.size(), all.size() + 1, all.size() + 100}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size, '#');
        EXPECT_EQ(win32_run_command_capture(argv, buf.data(), size), 3);
        // One byte is reserved for the terminator: size 1 keeps nothing, 4096 keeps 4095, and the
        // full text needs all.size() + 1. The '#' filling exposes a terminator that is missing or
        // misplaced.
        const size_t kept = size - 1 < all.size() ? size - 1 : all.size();
        EXPECT_EQ(strlen(buf.data()), kept);
        EXPECT_EQ(std::string(buf.data(), kept), all.substr(0, kept));
    }
}

TEST(RunCommand, StdoutAndStderrAreJoined)
{
    const char *argv[] = {"sh", "-c", "echo out; echo err >&2", nullptr};
    char out[64];
    EXPECT_EQ(win32_run_command(argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "out\nerr\n");
}

TEST(RunCommand, ArgumentsReachTheChildUnchanged)
{
    const std::string dir = test_make_dir("args");
    // A shell would split, expand or run these. The two touch commands would leave files behind,
    // so their absence is checked separately from the output.
    const std::vector<std::string> tricky = {
        "two words", "\"double\"", "'single'", "$(touch " + dir + "/sub)",
        "`touch " + dir + "/tick`", "*", "a;b|c&&d", "", "$HOME", "back\\slash", "new\nline",
    };
    // printf repeats its format for each remaining argument, so each one is printed in its own
    // brackets and the empty string still shows as "[]".
    std::vector<std::string> args = {"printf", "[%s]\n"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    std::string want;
    for (const auto &t : tricky) want += "[" + t + "]\n";
    std::vector<char> out(4096);
    EXPECT_EQ(win32_run_command_capture(argv_of(args).data(), out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.data()), want);
    EXPECT_FALSE(plat_is_file((dir + "/sub").c_str())) << "$(...) ran";
    EXPECT_FALSE(plat_is_file((dir + "/tick").c_str())) << "backticks ran";
}
