// tests/support/test_proc.h: the program started as a process of its own that a test watches
// while it runs (its output in files, read at any time), signals and waits for.
#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct TestProc {
    pid_t pid = -1;
    std::string out, err; // files: standard output, standard error
};

// How long a wait holds out: long enough for a loaded machine; a program that does not stop
// fails on it instead of hanging.
const double TEST_PROC_HANG_GUARD_S = 240;

// Starts program with args in home (its working folder; HOME and the XDG folders point into it),
// its environment those four and then env in order (with TINDREL_LOG_TERMINAL=trace when env
// names no terminal level, so every logged line reaches the output); standard input is
// /dev/null, standard output and error go to two files of a fresh folder.
TestProc test_proc_start(const std::string &program, const std::vector<std::string> &args,
                         const std::string &home, const std::vector<std::string> &env);
// This process's environment without HOME and the XDG variables.
std::vector<std::string> test_proc_inherited_env(void);
// What the process wrote so far: its standard output, then its standard error.
std::string test_proc_output(const TestProc &p);

// Waits until done() holds, looking every 20 ms; false after the hang guard.
template <typename F> bool test_proc_wait_until(F done)
{
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(TEST_PROC_HANG_GUARD_S);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The exit code (128 + signal for a signal death), or -1 when the hang guard ran out (the
// process is then killed).
int test_proc_wait_exit(TestProc &p);
