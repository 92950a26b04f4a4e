// tests/support/test_env.h: every test executable runs inside its own temporary HOME with
// its own XDG folders and log file; helpers to run the real program and read files.
#pragma once
#include <functional>
#include <string>
#include <vector>

// The temporary root made for this test executable (HOME points here).
const std::string &test_home(void);
// A fresh empty folder below test_home(), unique per call.
std::string test_make_dir(const char *stem);
// Source and build trees of the project.
std::string test_source_dir(void);
std::string test_binary_dir(void);
// <build>/test-pictures/name, where a test's pictures and files are kept for people to look at;
// a shard of a sharded executable (GTEST_SHARD_INDEX) has its own folder below it, shard<i>, so
// shards running side by side never clear or write each other's files.
std::string test_pictures_dir(const std::string &name);
// The mod SDK as the build stages it beside the program, copied from the source tree into the
// folder sdk_dir (created): sdk/ with its subfolders, and the guest CPU context as
// psx_runtime.h.
void test_copy_sdk(const std::string &sdk_dir);

std::string test_read_file(const std::string &path);
// The lines of a run's output that hold text, each from text on.
std::vector<std::string> test_lines_with(const std::string &out, const std::string &text);
// Runs fn with stderr (descriptor 2) pointed at a temporary file; returns what was written.
std::string test_capture_stderr(const std::function<void()> &fn);
void test_write_file(const std::string &path, const std::string &bytes);
// Sets an environment variable (value null: removes it) after the wait test_env_set_wait named.
// Adding or removing a name may move the C library's environment array, and a driver's own
// threads read it while they work (lavapipe's queue thread calls getenv as it runs a
// submission): a test changes the environment only while its device is idle.
void test_setenv(const char *name, const char *value);
// The wait test_setenv runs first, such as a device's idle wait; null: none.
void test_env_set_wait(void (*wait)(void));
// Runs fn while this process may write files of at most max_bytes (RLIMIT_FSIZE, SIGXFSZ
// ignored): a write past it fails as on a full disk, also for root.
void test_with_file_size_limit(long max_bytes, const std::function<void()> &fn);

struct RunResult {
    int exit_code;  // exit status, or 128 + signal number
    std::string output; // stdout and stderr joined
};
// Runs argv[0] with the given arguments and extra environment entries ("K=V"), with HOME and
// the XDG folders pointing at home; cwd defaults to home. Never through a shell.
RunResult test_run(const std::vector<std::string> &argv, const std::string &home,
                   const std::vector<std::string> &env = {}, const std::string &cwd = "");
// The player screenshot key (F12, keycode 96) tapped through xdotool, about every five
// seconds, until the running program writes its "tindrel-*.png" somewhere under home, which is
// moved to shot; gives up after about a minute or once stop() says the run has ended. True when
// shot exists.
bool test_take_player_screenshot(const std::string &home, const std::string &shot,
                                 const std::function<bool()> &stop);
// Focuses the game's visible window ("Keltovar") through xdotool, searching again every second
// (a window found while the program starts may be gone before it is focused, X's BadWindow),
// about a minute at most or until stop() says the run has ended. The last attempt's result.
RunResult test_focus_game_window(const std::string &home, const std::function<bool()> &stop);
// Copies the built program (and, when present, its install tree beside it) into a fresh
// folder of home and runs it there, so portable mode stays inside the test's folders.
RunResult run_program(const std::string &home, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {});
// Copies the program and its install tree (recomp/, sdk/) into a fresh folder of home; returns the
// copied program's path.
std::string test_install_program(const std::string &home);
// As test_install_program, with the demo disc's library entry and its built module beside the
// copy: the program boots the demo at once, without its first boot. The first boot runs once
// per build of the program and of the demo (in <build>/test-first-boot, the first test process
// to ask doing it while the others wait); each call copies its result. Empty when that first
// boot failed, with its output in *failure.
std::string test_install_booted_program(const std::string &home, std::string *failure = nullptr);
// A demo test suite's start: its own folder (stem, under the test's HOME) as *home and the
// program installed there with the demo's shared first boot as *program. False when the demo
// disc is not built or that boot failed, the reason in *failure.
bool test_booted_demo(const char *stem, std::string *home, std::string *program, std::string *failure);
// A demo run's environment: no sound device, then more.
std::vector<std::string> test_demo_env(std::vector<std::string> more = {});
// The folder holding the demo disc (demo.cue, demo.elf): $TD_DEMO_DIR, else <build>/demo.
std::string test_demo_dir(void);
// Path of the built program in the build tree.
std::string test_program_path(void);
