// tests/support/test_env.cpp: temporary HOME and XDG folders, file helpers, program runner.
#include "tests/support/test_env.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Gives each test process a private home under /tmp and runs programs inside such homes with their
// output captured. The first call of test_home builds the folder and points this process's
// environment at it; folders from test_make_dir lie inside it and are removed with it. The
// installers copy the built program into a home, and test_run starts it there with HOME and the
// XDG folders replaced. A first boot of the demo is kept under the binary folder, so that test
// processes share it: one makes it under a file lock and the others copy it.
extern char **environ;
namespace fs = std::filesystem;

// A test killed before its exit handler ran (a timeout, a crash) leaves its folder behind, and
// a demo test's folder is a few hundred megabytes: each new test removes the folders whose
// test process is gone. A folder kept on purpose holds a "kept" file and stays.
static void remove_abandoned_homes(void)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        int pid = 0, used = 0;
        // %n is not counted in sscanf's result, so used tells whether the dash after the number
        // matched too: tindrel-test-4242-aB3xYz gives pid 4242, tindrel-test-4242 leaves used at
        // 0. A pid of 0 or below would make kill address a process group.
        if (sscanf(name.c_str(), "tindrel-test-%d-%n", &pid, &used) != 1 || used == 0 || pid <= 0)
            continue;
        // Signal 0 only asks whether the process exists. EPERM means it does but belongs to
        // another user, so ESRCH alone proves it gone.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (fs::exists(e.path() / "kept", ec)) continue;
        fs::remove_all(e.path(), ec);
    }
}

static std::string make_home(void)
{
    remove_abandoned_homes();
    std::string pattern = "/tmp/tindrel-test-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    const char *made = mkdtemp(tmpl.data());
    if (!made) {
        perror("mkdtemp");
        abort();
    }
    std::string home = made;
    for (const char *d : {"config", "data", "cache", "run"})
        fs::create_directories(home + "/xdg/" + d);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/xdg/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/xdg/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/xdg/cache").c_str(), 1);
    setenv("TINDREL_LOG_FILE", (home + "/test.log").c_str(), 1);
    // The tests read what the program logs from its output; a player's terminal shows warnings and
    // errors only (the tests of that set their own level).
    setenv("TINDREL_LOG_TERMINAL", "trace", 1);
    // Keep the folder when asked, for looking at pictures and logs after a run.
    if (getenv("TD_KEEP_TEST_HOME"))
        test_write_file(home + "/kept", "");
    else
        atexit([] {
            std::error_code ec;
            fs::remove_all(test_home(), ec);
        });
    return home;
}

const std::string &test_home(void)
{
    // Never destroyed: the exit handler that removes the folder runs after static destructors.
    static const std::string &home = *new std::string(make_home());
    return home;
}

std::string test_make_dir(const char *stem)
{
    static int counter;
    std::string d = test_home() + "/" + stem + "-" + std::to_string(++counter);
    fs::create_directories(d);
    return d;
}

std::string test_source_dir(void)
{
    const char *e = getenv("TD_SOURCE_DIR");
    return e && *e ? e : TD_SOURCE_DIR_DEFAULT;
}

std::string test_binary_dir(void)
{
    const char *e = getenv("TD_BINARY_DIR");
    return e && *e ? e : TD_BINARY_DIR_DEFAULT;
}

std::string test_pictures_dir(const std::string &name)
{
    std::string dir = test_binary_dir() + "/test-pictures/" + name;
    // Test shards may run at the same time as separate processes; index 2 writes to name/shard2
    // and so does not overwrite the pictures of another.
    const char *shard = getenv("GTEST_SHARD_INDEX");
    if (shard && *shard) dir += std::string("/shard") + shard;
    return dir;
}

std::string test_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> test_lines_with(const std::string &out, const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(text);
        // The line is cut to start at the match: searching for warn in 12:00 warn: low gives warn:
        // low.
        if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

std::string test_capture_stderr(const std::function<void()> &fn)
{
    // Text buffered earlier belongs to the old stderr, so it goes out before descriptor 2 is
    // switched. Working on the descriptor also catches output of child processes that inherit it.
    fflush(stderr);
    const std::string path = test_make_dir("stderr") + "/err.txt";
    FILE *f = fopen(path.c_str(), "w+");
    const int saved = dup(2);
    dup2(fileno(f), 2);
    fn();
    // Flushed while 2 still points at the file, or the tail would reach the real stderr instead.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return test_read_file(path);
}

static void (*s_env_wait)(void);

void test_env_set_wait(void (*wait)(void))
{
    s_env_wait = wait;
}

void test_setenv(const char *name, const char *value)
{
    // The hook runs before the change, because setenv and unsetenv can move what another thread is
    // reading with getenv.
    if (s_env_wait) s_env_wait();
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

void test_write_file(const std::string &path, const std::string &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

// posix_spawn, tried again for up to a minute while the machine is short of process slots or
// memory (EAGAIN, ENOMEM), or while the program was just copied and a child started meanwhile
// by another thread still holds the copy's write descriptor (ETXTBSY).
static int spawn_patiently(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                           char *const argv[], char *const envp[])
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The pause doubles from 5 ms: 10, 20, 40, 80, 160, then 200 from there on.
    auto nap = std::chrono::milliseconds(5);
    for (;;) {
        const int rc = posix_spawn(pid, path, fa, nullptr, argv, envp);
        if ((rc != EAGAIN && rc != ENOMEM && rc != ETXTBSY) || std::chrono::steady_clock::now() >= end)
            return rc;
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(200));
    }
}

RunResult test_run(const std::vector<std::string> &argv, const std::string &home,
                   const std::vector<std::string> &env, const std::string &cwd)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string s = *e;
        // Every XDG_ variable goes, not just the three set below, so XDG_RUNTIME_DIR of the
        // caller's session does not reach the program unless env names it.
        if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
        envs.push_back(s);
    }
    envs.push_back("HOME=" + home);
    envs.push_back("XDG_CONFIG_HOME=" + home + "/xdg/config");
    envs.push_back("XDG_DATA_HOME=" + home + "/xdg/data");
    envs.push_back("XDG_CACHE_HOME=" + home + "/xdg/cache");
    for (const auto &e : env) {
        // An entry of env replaces one of the same name, HOME included. Erasing first keeps each
        // name once, since a program given duplicates may read either.
        std::string key = e.substr(0, e.find('='));
        for (auto it = envs.begin(); it != envs.end();)
            it = it->rfind(key + "=", 0) == 0 ? envs.erase(it) : it + 1;
        envs.push_back(e);
    }
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    // Close-on-exec, so a program another thread starts meanwhile holds no end of this pipe
    // (the read below would wait for it); dup2 clears the flag on the child's 1 and 2.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both outputs share one pipe, so they are captured in the order they were written.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string dir = cwd.empty() ? home : cwd;
    // The folder is changed in the child before the program is started, so a relative argv[0] is
    // looked up from dir.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid;
    int rc = spawn_patiently(&pid, cargv[0], &fa, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's own write end has to go, or the read loop would never see the end of the
    // output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {-1, std::string("spawn failed: ") + strerror(rc)};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        // Reading goes on until each holder of the write end has closed it, including children the
        // program leaves running. It comes before waitpid because a program facing a full pipe
        // would block and never exit.
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal is reported the way shells do: SIGKILL, number 9, gives 137. The value -1 is kept
    // for a program that never started.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, out};
}

std::string test_program_path(void) { return test_binary_dir() + "/dist/tindrel"; }

std::string test_install_program(const std::string &home)
{
    // A new folder per call: the program keeps its library and cache beside itself, so a second
    // install in the same home starts without them.
    static int counter;
    std::string bin = home + "/bin-" + std::to_string(++counter);
    fs::create_directories(bin);
    fs::copy_file(test_program_path(), bin + "/tindrel", fs::copy_options::overwrite_existing);
    const fs::path recomp = fs::path(test_program_path()).parent_path() / "recomp";
    std::error_code ec;
    if (fs::is_directory(recomp, ec))
        fs::copy(recomp, bin + "/recomp", fs::copy_options::recursive, ec);
    const fs::path sdk = fs::path(test_program_path()).parent_path() / "sdk";
    if (fs::is_directory(sdk, ec)) fs::copy(sdk, bin + "/sdk", fs::copy_options::recursive, ec);
    return bin + "/tindrel";
}

// What the first boot's result depends on: the program, the recompiler and SDK staged beside
// it and the demo disc, each file by its size and time of change.
static std::string first_boot_key(void)
{
    const fs::path dist = fs::path(test_program_path()).parent_path();
    std::vector<fs::path> files = {test_program_path(), test_demo_dir() + "/demo.cue",
                                   test_demo_dir() + "/demo.bin"};
    std::error_code ec;
    for (const char *sub : {"recomp", "sdk"})
        for (fs::recursive_directory_iterator it(dist / sub, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
    // Directory order is not fixed, and the hash depends on the order of the lines.
    std::sort(files.begin(), files.end());
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (const fs::path &f : files) {
        struct stat st = {};
        const std::string line = f.string() + (stat(f.c_str(), &st) == 0
                                                   ? " " + std::to_string(st.st_size) + " " +
                                                         std::to_string(st.st_mtim.tv_sec) + "." +
                                                         std::to_string(st.st_mtim.tv_nsec)
                                                   : " -") + "\n";
        for (unsigned char c : line) h = (h ^ c) * 1099511628211ull;
    }
    char text[17];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    return text;
}

// The shared first boot's folder (library/ and cache/ as the program left them beside itself),
// made under an exclusive lock and put in place by one rename, so a folder that exists is
// whole; the folders of other keys (earlier builds) go. Empty on failure.
static std::string first_boot_folder(std::string *failure)
{
    const std::string root = test_binary_dir() + "/test-first-boot";
    const std::string done = root + "/" + first_boot_key();
    std::error_code ec;
    // No lock is needed to use a finished folder, as its name appears only with the last rename.
    if (fs::is_directory(done + "/library", ec)) return done;
    fs::create_directories(root, ec);
    const int lock = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (failure) *failure = root + "/lock: " + strerror(errno);
        if (lock >= 0) close(lock);
        return "";
    }
    std::string result = done;
    // Looked up again under the lock: another process may have finished the folder while this one
    // waited.
    if (!fs::is_directory(done + "/library", ec)) {
        // Clears work and staged folders left by a process that died as well. The lock file stays,
        // because a new file under that name would be a different lock from the one others hold or
        // wait for.
        for (const auto &e : fs::directory_iterator(root, ec))
            if (e.path().filename() != "lock") fs::remove_all(e.path(), ec);
        const std::string work = root + "/work-" + std::to_string(getpid());
        for (const char *d : {"config", "data", "cache"}) fs::create_directories(work + "/xdg/" + d, ec);
        const std::string program = test_install_program(work);
        const RunResult first =
            test_run({program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
                     work, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        const fs::path bin = fs::path(program).parent_path();
        // Staged under root, on the same file system as done, so the last rename is a single step.
        const std::string staged = root + "/staged-" + std::to_string(getpid());
        fs::create_directories(staged, ec);
        if (first.exit_code != 0 || !fs::is_directory(bin / "library", ec)) {
            if (failure) *failure = "the shared first boot failed:\n" + first.output;
            result.clear();
        } else {
            fs::rename(bin / "library", staged + "/library", ec);
            if (!ec && fs::is_directory(bin / "cache")) fs::rename(bin / "cache", staged + "/cache", ec);
            if (!ec) fs::rename(staged, done, ec);
            if (ec) {
                if (failure) *failure = "the shared first boot could not be kept: " + ec.message();
                result.clear();
            }
        }
        fs::remove_all(work, ec);
        fs::remove_all(staged, ec);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return result;
}

std::string test_install_booted_program(const std::string &home, std::string *failure)
{
    const std::string shared = first_boot_folder(failure);
    if (shared.empty()) return "";
    const std::string program = test_install_program(home);
    const fs::path bin = fs::path(program).parent_path();
    std::error_code ec;
    // Each home gets its own copy, so a test can change its library without touching the shared
    // one.
    for (const char *sub : {"library", "cache"}) {
        if (!fs::is_directory(shared + "/" + sub, ec)) continue;
        fs::copy(shared + "/" + sub, bin / sub, fs::copy_options::recursive, ec);
        if (ec) {
            if (failure) *failure = "cannot copy the shared first boot into " + bin.string() + ": " + ec.message();
            return "";
        }
    }
    return program;
}

// failure must not be null here, though the functions called below accept null. When false is
// returned, home may already be set.
bool test_booted_demo(const char *stem, std::string *home, std::string *program, std::string *failure)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    if (!fs::exists(cue)) {
        *failure = "the demo disc is built by the normal build: " + cue;
        return false;
    }
    *home = test_make_dir(stem);
    *program = test_install_booted_program(*home, failure);
    return !program->empty();
}

std::vector<std::string> test_demo_env(std::vector<std::string> more)
{
    // Put in front, so an entry in more wins: test_run lets a later entry replace an earlier one
    // of the same name.
    more.insert(more.begin(), {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    return more;
}

std::string test_demo_dir(void)
{
    const char *e = getenv("TD_DEMO_DIR");
    return e && *e ? e : test_binary_dir() + "/demo";
}

bool test_take_player_screenshot(const std::string &home, const std::string &shot,
                                 const std::function<bool()> &stop)
{
    // At most 300 polls of 200 ms, about a minute plus the time of the key presses. The key goes
    // out on polls 0, 25 and so on to 275, so up to 12 times, 5 seconds apart.
    for (int poll = 0; poll < 300 && !stop() && !fs::exists(shot); poll++) {
        if (poll % 25 == 0) test_run({"/usr/bin/xdotool", "key", "96"}, home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto &e : fs::recursive_directory_iterator(home))
            if (e.is_regular_file() && e.path().extension() == ".png" &&
                e.path().filename().string().rfind("tindrel-", 0) == 0) {
                fs::rename(e.path(), shot);
                break;
            }
    }
    return fs::exists(shot);
}

RunResult test_focus_game_window(const std::string &home, const std::function<bool()> &stop)
{
    RunResult focus = {-1, ""};
    // Up to 60 tries with a second between them, since the window may not be there yet; the last
    // failed result is returned.
    for (int attempt = 0; attempt < 60 && !stop(); attempt++) {
        focus = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                          "windowfocus", "--sync"},
                         home, {});
        if (focus.exit_code == 0) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return focus;
}

RunResult run_program(const std::string &home, const std::vector<std::string> &args,
                      const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {test_install_program(home)};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_run(argv, home, env);
}

void test_with_file_size_limit(long max_bytes, const std::function<void()> &fn)
{
    struct rlimit before;
    getrlimit(RLIMIT_FSIZE, &before);
    struct rlimit limit = before;
    // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
    // again.
    limit.rlim_cur = (rlim_t)max_bytes;
    // A write past the limit sends SIGXFSZ, which by default ends the process; ignored, the write
    // fails with EFBIG. Set before the limit and restored after it, so the limit never applies
    // without it.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    fn();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);
}

void test_copy_sdk(const std::string &sdk_dir)
{
    std::filesystem::create_directories(sdk_dir);
    for (const auto &e : std::filesystem::directory_iterator(test_source_dir() + "/sdk"))
        std::filesystem::copy(e.path(), sdk_dir + "/" + e.path().filename().string(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    // psx_cpu.h takes the name psx_runtime.h in the copy, and comes last so that it replaces a
    // file of that name from the sdk folder.
    std::filesystem::copy_file(test_source_dir() + "/recomp/src/psx_cpu.h", sdk_dir + "/psx_runtime.h",
                               std::filesystem::copy_options::overwrite_existing);
}
