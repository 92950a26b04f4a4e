// Logger: line forms, filter, message cut, and the log file fed through the pipe thread (the
// file tests run log_probe in a child process, since the log file is once per process).
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks the logger by reading back what it wrote. The in-process tests configure it, log inside
// test_capture_stderr and match the returned text; the file tests start log_probe with a mode and
// a path, then compare the log file with what the process sent to its terminal side. Form and
// levels belong to the whole process, so a test that changes them puts the plain form and the
// default levels back before it ends. The declaration below lets posix_spawn pass this process's
// environment on to the probe.
extern char **environ;

namespace {

// The probe is looked up under the test binary directory, so it has to be built before the file
// tests can run.
std::string probe_path() { return test_binary_dir() + "/tests/core/host/log_probe"; }

} // namespace

TEST(Logger, PlainLineWithoutColourWhenNotATerminal)
{
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    std::string out = test_capture_stderr([] {
        tindrel_logf(TD_LOG_WARN, "boot", "hello %d", 42);
        tindrel_logf(TD_LOG_INFO, nullptr, "no tag");
        // Level 9 has no name and is printed as "?" padded to five characters like the others. It
        // still passes the default filter, which drops only levels below info.
        tindrel_logf(9, "odd", "level nine");
    });
    std::smatch m;
    // The three lines must be the whole output, since the pattern is anchored at both ends. It
    // also fixes four decimals in the time, level names padded to five characters and "-" in place
    // of a null tag.
    const std::regex line(R"(^ *[0-9]+\.[0-9]{4} \[warn \] boot: hello 42\n *[0-9]+\.[0-9]{4} \[info \] -: no tag\n *[0-9]+\.[0-9]{4} \[\?    \] odd: level nine\n$)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST(Logger, JsonLineEscapes)
{
    tindrel_log_configure(TD_LOG_JSON, nullptr);
    std::string out = test_capture_stderr([] {
        tindrel_logf(TD_LOG_ERROR, "cd", "a\"b\\c\td\n\x01\xC3\xA9");
        tindrel_logf(TD_LOG_INFO, nullptr, "x");
    });
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    const std::regex want(
        R"(^\{"t":[0-9]+\.[0-9]{4},"level":"error","subsystem":"cd","msg":"a\\"b\\\\c\\td\\n\\u0001\xC3\xA9"\}\n)"
        R"(\{"t":[0-9]+\.[0-9]{4},"level":"info","subsystem":"","msg":"x"\}\n$)");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Logger, TagFilter)
{
    // Here env is the value of TINDREL_LOG and levels the argument of tindrel_log_configure. In
    // the third row the environment would let an info line through and the argument would not; the
    // line is dropped, which shows that the argument decides.
    const struct {
        const char *what, *env, *levels, *tag;
        unsigned level;
        bool printed;
    } cases[] = {
        {"default is info", nullptr, nullptr, "boot", TD_LOG_INFO, true},
        {"debug dropped by default", nullptr, nullptr, "boot", TD_LOG_DEBUG, false},
        {"flag wins over environment", "boot:debug", "boot:warn", "boot", TD_LOG_INFO, false},
        {"environment alone", "boot:debug", nullptr, "boot", TD_LOG_DEBUG, true},
        {"star sets the default", nullptr, "*:trace", "any", TD_LOG_TRACE, true},
        {"bad level name skipped", nullptr, "mods:verbose,boot:debug", "boot", TD_LOG_DEBUG,
         true},
        {"bad level leaves tag at default", nullptr, "mods:verbose", "mods", TD_LOG_DEBUG, false},
        {"item without colon ignored", nullptr, "boot", "boot", TD_LOG_DEBUG, false},
        {"later item of a tag wins", nullptr, "boot:error,boot:trace", "boot", TD_LOG_DEBUG,
         true},
        {"tags are case-sensitive", nullptr, "Boot:trace", "boot", TD_LOG_DEBUG, false},
        {"long tag cut to 31", nullptr, "abcdefghijabcdefghijabcdefghijabcdefghij:trace",
         "abcdefghijabcdefghijabcdefghija", TD_LOG_TRACE, true},
        {"long tag does not match itself", nullptr,
         "abcdefghijabcdefghijabcdefghijabcdefghij:trace",
         "abcdefghijabcdefghijabcdefghijabcdefghij", TD_LOG_TRACE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases without an environment value must unset it, or the value of the case before would
        // still apply. The re-read comes before the configure call so that this case's value is
        // the one in force.
        if (c.env) setenv("TINDREL_LOG", c.env, 1);
        else unsetenv("TINDREL_LOG");
        env_switches_reread();
        tindrel_log_configure(TD_LOG_PLAIN, c.levels);
        std::string out = test_capture_stderr([&] { tindrel_logf(c.level, c.tag, "m"); });
        EXPECT_EQ(!out.empty(), c.printed) << out;
    }
    unsetenv("TINDREL_LOG");
    env_switches_reread();
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
}

TEST(Logger, MessageCutTo1023Bytes)
{
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    // The lengths are one that just fits, one a single byte over, and one far over. All three must
    // leave 1023 bytes between the tag and the newline, so the cut takes message bytes and keeps
    // the line end.
    for (size_t len : {1023u, 1024u, 2000u}) {
        SCOPED_TRACE(len);
        std::string msg(len, 'x');
        std::string out = test_capture_stderr([&] { tindrel_logf(TD_LOG_INFO, "t", "%s", msg.c_str()); });
        size_t start = out.find("t: ") + 3;
        size_t end = out.find('\n', start);
        EXPECT_EQ(end - start, 1023u);
    }
}

// A site's line prints once a window: the lines in between are counted, their number logged
// (at debug) before the next line that prints, and the site's total at exit.
TEST(LogFold, OneLineASecondTheRestCountedAndTotalled)
{
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    // Static because tindrel_log_fold_report() takes no argument and still names this site: the
    // site has to outlive the calls that use it.
    static TdLogFold site = {"probe line"};
    int printed = 0;
    std::string out = test_capture_stderr([&] {
        // A return of 1 means the caller may print its line, 0 that the call was only counted. If
        // the loop stays inside one window, printed is 1 and total 999.
        for (int i = 0; i < 1000; i++) printed += tindrel_log_fold(&site);
    });
    // A loaded machine may pass a window boundary inside the loop: each boundary prints once.
    ASSERT_GE(printed, 1);
    EXPECT_EQ(site.total, (uint64_t)(1000 - printed));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Read before the next fold, which reports this number and starts a new window. It can be
    // smaller than total when the loop crossed a window boundary, since total runs over all
    // windows.
    const uint32_t held = site.held;
    ASSERT_GT(held, 0u);
    // The count is logged under the tag "log" at debug, so that tag alone has to be opened for the
    // message to show.
    tindrel_log_configure(TD_LOG_PLAIN, "log:debug");
    out = test_capture_stderr([&] { EXPECT_EQ(tindrel_log_fold(&site), 1); });
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    EXPECT_NE(out.find("log: folded " + std::to_string(held) + " more \"probe line\" line(s) of the last "),
              std::string::npos) << out;
    out = test_capture_stderr([] { tindrel_log_fold_report(); });
    // The call that printed in between added nothing to the total, so 1000 - printed still holds.
    EXPECT_NE(out.find("log: \"probe line\": " + std::to_string(1000 - printed) +
                       " repeated line(s) folded in all"),
              std::string::npos) << out;
    out = test_capture_stderr([] { tindrel_log_fold_report(); });
    EXPECT_EQ(out, "") << "the report is given once";
    // At the default level a window's count stays out of the terminal.
    for (int i = 0; i < 10; i++) tindrel_log_fold(&site);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_GT(site.held, 0u);
    out = test_capture_stderr([&] { EXPECT_EQ(tindrel_log_fold(&site), 1); });
    EXPECT_EQ(out.find("folded"), std::string::npos) << out;
}

// Threads folding one site: every call is either printed or counted.
TEST(LogFold, ThreadsCountEveryLine)
{
    static TdLogFold site = {"threaded line"};
    std::atomic<int> printed{0};
    // The whole run is captured because a fold may log counts of its own; the text is dropped, as
    // only the sum of 4 x 10,000 calls matters here.
    test_capture_stderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 10000; i++) printed += tindrel_log_fold(&site);
            });
        for (auto &t : threads) t.join();
    });
    EXPECT_GE(printed.load(), 1);
    EXPECT_EQ(site.total + (uint64_t)printed.load(), 40000u);
}

// A line repeated past 20 within its second is held back; a flush writes how many were, and a
// line that differs only in its text is a line of its own.
TEST(Logger, RepeatedLinesAreHeldBackWithTheirCount)
{
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    std::string out = test_capture_stderr([] {
        for (int i = 0; i < 25; i++) tindrel_logf(TD_LOG_WARN, "dispatch", "same %d", 7);
        tindrel_logf(TD_LOG_WARN, "dispatch", "same %d", 8);
        // Without the flush the five held lines would have no count in the captured text yet.
        tindrel_log_flush();
    });
    size_t same = 0;
    // The search starts at "] " on purpose: the line that reports the held ones also ends in
    // "dispatch: same 7", but after "held back: ", so it is not counted among the 20.
    for (size_t at = out.find("] dispatch: same 7\n"); at != std::string::npos;
         at = out.find("] dispatch: same 7\n", at + 1))
        same++;
    EXPECT_EQ(same, 20u) << out;
    EXPECT_NE(out.find("dispatch: same 8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[warn ] log: 5 more line(s) like this one were held back: dispatch: same 7\n"),
              std::string::npos)
        << out;
}

TEST(LogFile, OffValuesOpenNothing)
{
    for (const char *v : {"off", "0", ""}) {
        SCOPED_TRACE(v);
        // An off value is answered like a failure, with -1, and leaves the path an empty string,
        // not null.
        EXPECT_EQ(tindrel_log_open_file(v), -1);
        EXPECT_STREQ(tindrel_log_path(), "");
    }
}

TEST(LogFile, RotationKeepsOneOlderFile)
{
    std::string dir = test_make_dir("rotate");
    std::string log = dir + "/tindrel.log";
    // Each run needs a process of its own to open the log afresh. Run 2 moves the first log to
    // ".1", run 3 overwrites that with the second, so run 1 is gone and two files remain.
    for (int run = 1; run <= 3; run++) {
        auto r = test_run({probe_path(), "lines", log, std::to_string(run)}, test_home());
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    EXPECT_NE(test_read_file(log).find("probe run 3"), std::string::npos);
    EXPECT_NE(test_read_file(log + ".1").find("probe run 2"), std::string::npos);
    int files = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 2);
}

TEST(LogFile, CopiesEverythingToTerminalAndStripsColourFromFile)
{
    std::string log = test_make_dir("colour") + "/tindrel.log";
    auto r = test_run({probe_path(), "escapes", log}, test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("\033[31mred\033[0m"), std::string::npos);
    std::string file = test_read_file(log);
    EXPECT_EQ(file.find('\033'), std::string::npos);
    // The probe sends "\033[" and "1;33m" in separate writes. The text is whole only if the
    // stripping remembers an unfinished sequence from one read to the next.
    EXPECT_NE(file.find("red plain split-sequence done"), std::string::npos) << file;
}

TEST(LogFile, CapLineOnceThenNothing)
{
    std::string log = test_make_dir("cap") + "/tindrel.log";
    auto r = test_run({probe_path(), "cap", log}, test_home());
    ASSERT_EQ(r.exit_code, 0);
    std::string file = test_read_file(log);
    // The probe writes 17,418 lines of 1,001 bytes, about 17.4 million, which passes the cap of
    // 16,777,216. The notice comes on top of the cap, so the size bound below adds its length.
    const std::string cap = "\n[log truncated: size cap reached]\n";
    EXPECT_LE(file.size(), 16777216u + cap.size());
    ASSERT_GE(file.size(), cap.size());
    EXPECT_EQ(file.substr(file.size() - cap.size()), cap);
    // The first match is also the one at the very end, so the notice was written once.
    EXPECT_EQ(file.find(cap), file.size() - cap.size());
    EXPECT_NE(r.output.find("after the cap"), std::string::npos);
}

// While the file runs it gets every line, and the terminal those of TINDREL_LOG_TERMINAL's level
// and above (warn when unset, empty or no level's name); no mark reaches either.
TEST(LogFile, TheTerminalShowsItsLevelAndAboveTheFileEverything)
{
    const struct {
        const char *text;
        unsigned level;
    } lines[] = {
        {"a line at trace", TD_LOG_TRACE}, {"a line at debug", TD_LOG_DEBUG},
        {"a line at info", TD_LOG_INFO},   {"a line at warn", TD_LOG_WARN},
        {"a line at error", TD_LOG_ERROR}, {"[probe] diagnostic at info\n", TD_LOG_INFO},
        {"[probe] diagnostic at warn\n", TD_LOG_WARN},
    };
    const struct {
        const char *env;
        unsigned shown_from;
    } cases[] = {
        {"TINDREL_LOG_TERMINAL=", TD_LOG_WARN},      {"TINDREL_LOG_TERMINAL=loud", TD_LOG_WARN},
        {"TINDREL_LOG_TERMINAL=error", TD_LOG_ERROR}, {"TINDREL_LOG_TERMINAL=info", TD_LOG_INFO},
        {"TINDREL_LOG_TERMINAL=trace", TD_LOG_TRACE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        const std::string log = test_make_dir("terminal") + "/t.log";
        // The probe opens every level in its own filter, so a line missing from the terminal was
        // held back by TINDREL_LOG_TERMINAL and not by the levels.
        auto r = test_run({probe_path(), "levels", log}, test_home(), {c.env});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string file = test_read_file(log);
        // Byte 0x1e is the mark that must be gone from both outputs.
        EXPECT_EQ(file.find('\x1e'), std::string::npos);
        EXPECT_EQ(r.output.find('\x1e'), std::string::npos);
        for (const auto &l : lines) {
            SCOPED_TRACE(l.text);
            EXPECT_NE(file.find(l.text), std::string::npos) << file;
            // Checked in both directions: with "error" the warn lines must be absent and the error
            // line present. The diagnostic lines follow the level given with them in the same way.
            EXPECT_EQ(r.output.find(l.text) != std::string::npos, l.level >= c.shown_from) << r.output;
        }
    }
}

// A child that inherited stderr (a compiler's helper left running) holds the log pipe open: the
// program still ends, and the file holds what it logged.
TEST(LogFile, ExitDoesNotWaitForAChildHoldingStderr)
{
    const std::string dir = test_make_dir("child");
    const std::string log = dir + "/t.log", pidfile = dir + "/child.pid";
    const std::string probe = probe_path();
    const char *argv[] = {probe.c_str(), "child", log.c_str(), pidfile.c_str(), nullptr};
    pid_t pid;
    // Started directly and awaited by process id: waiting for the end of its output could wait for
    // the sleeping child too.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, (char **)argv, environ), 0);
    int status = 0;
    bool ended = false;
    // A generous bound so a hang fails here instead of holding the suite for ten minutes.
    for (int i = 0; i < 3000 && !ended; i++) {
        // WNOHANG returns 0 while the probe still runs. The 3000 tries of 20 ms give it about a
        // minute, far less than the 600 seconds of its child.
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(20000);
    }
    if (!ended) {
        // After a hang the probe is killed and still reaped, so that no zombie is left. The status
        // then shows a signal, and the exit check below fails as well.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const int child = atoi(test_read_file(pidfile).c_str());
    // The sleeping child outlives the probe and has to be ended here, before any check. An empty
    // file gives 0, and kill(0) would signal the test's own process group.
    if (child > 0) kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the program did not end while its child held stderr";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(test_read_file(log).find("probe: child "), std::string::npos);
}

// A diagnostic stop flushes the log and ends the process at once: the last line must be in the
// file even when the drain thread is held up, here by a terminal that reads 4 KiB every 10 ms.
TEST(LogFile, AFlushBeforeADeadStopWaitsForTheDrain)
{
    const std::string log = test_make_dir("flushdie") + "/t.log";
    const std::string probe = probe_path();
    const char *argv[] = {probe.c_str(), "flushdie", log.c_str(), nullptr};
    int fds[2];
    // Close-on-exec drops both original pipe ends in the probe, leaving it just the copies on
    // descriptors 1 and 2. The read loop then sees the end of the pipe once those are closed.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, (char **)argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // This copy of the write end must go, or read() would wait for ever after the probe has ended.
    close(fds[1]);
    std::string terminal;
    char buf[4096];
    // The probe sends 2,048 lines of 128 bytes, 256 KiB, so at 4 KiB a read this takes at least 64
    // rounds. The pipe is emptied before waitpid, because a probe blocked on a full pipe could not
    // end.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        terminal.append(buf, (size_t)n);
        usleep(10000);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Status 3 comes from the probe's _exit after its flush, so the flush did return.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_NE(terminal.find("probe: last words"), std::string::npos) << "the terminal lost the end";
    EXPECT_NE(test_read_file(log).find("probe: last words"), std::string::npos) << "the file lost the end";
}
