// bench/psxrecomp_bench.cpp: PSXRecomp's translation time and the compile time of its output
// for generated programs of 1k, 5k and 20k guest functions. Both must grow linearly: each size
// prints functions per second and its time per function as a ratio against the 1k program
// measured in the same run (1.00 = linear). Then the 1k program against the previous code
// generator (built from this repository's history, see psxrecomp.cmake): the size of the C and
// the compile's CPU time per function, median of five alternating rounds, as a ratio (goal at
// most 1.3x). Every compile is the module build's: its compiler, -O2, -fPIC, hidden visibility.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

const unsigned COMPILE_JOBS = 4;

// Runs argv with stdout on /dev/null; adds the child's CPU time to *cpu_s when given. The exit
// code, or -1.
int run(const std::vector<std::string> &args, std::atomic<double> *cpu_s = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR)
            return -1;
    if (cpu_s) {
        const double t = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        for (double v = cpu_s->load(); !cpu_s->compare_exchange_weak(v, v + t);) {
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn)
{
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}

// A PS-X EXE of n functions of about 30 instructions each: a frame, ALU work, loads and stores
// on the stack, a forward branch with a delay slot, and a call of the next function, so that
// discovery reaches all of them from the entry point.
std::string make_exe(unsigned n)
{
    const uint32_t base = 0x80010000u, per = 32;
    std::mt19937 rng(n);
    std::vector<uint32_t> w;
    for (unsigned f = 0; f < n; f++) {
        const uint32_t start = (uint32_t)w.size();
        w.push_back(i_type(0x09, 29, 29, (uint32_t)-24)); // addiu sp, sp, -24
        w.push_back(i_type(0x2B, 29, 31, 20));             // sw ra, 20(sp)
        for (int k = 0; k < 16; k++) {
            const uint32_t d = 8 + rng() % 8, a = 4 + rng() % 12, b = 4 + rng() % 12;
            switch (rng() % 5) {
            case 0: w.push_back(r_type(a, b, d, 0, 0x21)); break;           // addu
            case 1: w.push_back(r_type(0, a, d, rng() % 32, 0x00)); break;  // sll
            case 2: w.push_back(i_type(0x0D, a, d, rng())); break;          // ori
            case 3: w.push_back(i_type(0x23, 29, d, 4 * (rng() % 4))); break; // lw d, k(sp)
            default: w.push_back(i_type(0x2B, 29, a, 4 * (rng() % 4))); break; // sw
            }
        }
        w.push_back(i_type(0x05, 8, 9, 2));  // bne t0, t1, +2
        w.push_back(r_type(10, 11, 12, 0, 0x23)); // subu (delay slot)
        w.push_back(r_type(12, 13, 14, 0, 0x25)); // or
        const uint32_t next = base + 4 * (start + per);
        if (f + 1 < n)
            w.push_back(0x0C000000u | ((next >> 2) & 0x3FFFFFF)); // jal next
        else
            w.push_back(0);
        w.push_back(0);                                  // delay slot
        w.push_back(i_type(0x23, 29, 31, 20));           // lw ra, 20(sp)
        w.push_back(0);
        w.push_back(r_type(31, 0, 0, 0, 0x08));          // jr ra
        w.push_back(i_type(0x09, 29, 29, 24));           // addiu sp, sp, 24
        while (w.size() < start + per)
            w.push_back(0);
    }
    std::string body(w.size() * 4, '\0');
    memcpy(&body[0], w.data(), body.size());
    body.resize((body.size() + 2047) / 2048 * 2048, '\0');
    std::string h(2048, '\0');
    memcpy(&h[0], "PS-X EXE", 8);
    const uint32_t fields[4] = {base, 0, base, (uint32_t)body.size()};
    memcpy(&h[16], fields, sizeof fields);
    return h + body;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Measure {
    unsigned functions;
    double translate_s, compile_s, compile_cpu_s;
    size_t files;
    uintmax_t c_bytes;
};

// One generator, and the folder of the module headers its output includes.
struct Generator {
    const char *bin;
    const char *include_dir;
};

// Translates the program of n functions in dir with gen and compiles every C file it wrote.
bool measure(const Generator &gen, const fs::path &dir, unsigned n, Measure *m)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path exe = dir / "PSX.EXE", out = dir / "gen", obj = dir / "obj";
    std::ofstream(exe, std::ios::binary) << make_exe(n);
    auto t0 = std::chrono::steady_clock::now();
    if (run({gen.bin, exe.string(), "--output-dir=" + out.string()}) != 0) {
        fprintf(stderr, "psxrecomp_bench: %s failed for %u functions\n", gen.bin, n);
        return false;
    }
    m->translate_s = seconds_since(t0);
    std::vector<std::string> files;
    m->c_bytes = 0;
    for (const auto &e : fs::directory_iterator(out)) {
        m->c_bytes += e.file_size();
        if (e.path().extension() == ".c")
            files.push_back(e.path().string());
    }
    fs::create_directories(obj);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<double> cpu{0.0};
    t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned j = 0; j < COMPILE_JOBS; j++)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < files.size() && !failed;) {
                const std::string o = (obj / (fs::path(files[i]).filename().string() + ".o")).string();
                if (run({MODULE_CC, "-c", "-O2", "-fPIC", "-fvisibility=hidden", "-w", "-std=gnu99",
                         std::string("-I") + gen.include_dir, "-o", o, files[i]},
                        &cpu) != 0)
                    failed = true;
            }
        });
    for (auto &t : pool)
        t.join();
    m->compile_s = seconds_since(t0);
    m->compile_cpu_s = cpu.load();
    m->functions = n;
    m->files = files.size();
    if (failed)
        fprintf(stderr, "psxrecomp_bench: a generated file did not compile\n");
    return !failed;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The 1k program through both generators, alternating, five rounds: medians.
bool compare_with_previous(const fs::path &root)
{
#ifdef PSXRECOMP_PREV_BIN
    const Generator now{PSXRECOMP_BIN, RECOMP_SRC_DIR}, prev{PSXRECOMP_PREV_BIN, PREV_RECOMP_SRC_DIR};
    const unsigned n = 1000, rounds = 5;
    std::vector<double> cpu[2], wall[2];
    Measure m[2]{};
    for (unsigned r = 0; r < rounds; r++)
        for (int k = 0; k < 2; k++) {
            if (!measure(k ? prev : now, root / ("cmp" + std::to_string(k)), n, &m[k]))
                return false;
            cpu[k].push_back(m[k].compile_cpu_s / n);
            wall[k].push_back(m[k].compile_s / n);
        }
    printf("against the previous code generator, %u functions, median of %u rounds:\n", n, rounds);
    printf("%9s %10s %6s %18s %19s\n", "generator", "C bytes", "files", "compile CPU ms/fn", "compile wall ms/fn");
    const char *names[2] = {"current", "previous"};
    for (int k = 0; k < 2; k++)
        printf("%9s %10ju %6zu %18.3f %19.3f\n", names[k], m[k].c_bytes, m[k].files, 1e3 * median(cpu[k]),
               1e3 * median(wall[k]));
    printf("compile time per function: %.2fx the previous code generator's (CPU time; wall %.2fx; goal at most 1.3x)\n",
           median(cpu[0]) / median(cpu[1]), median(wall[0]) / median(wall[1]));
#else
    (void)root;
    printf("psxrecomp_bench: the previous code generator (commit %s) is not in this checkout's history "
           "(a shallow clone?): no comparison with it\n",
           PSXRECOMP_PREV_COMMIT);
#endif
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // psxrecomp_bench --write-exe N PATH: writes the generated program of N functions and exits
    // (the first-boot benchmark builds a disc from it).
    if (argc == 4 && strcmp(argv[1], "--write-exe") == 0) {
        std::ofstream(argv[3], std::ios::binary) << make_exe((unsigned)strtoul(argv[2], nullptr, 10));
        return 0;
    }
    char tmpl[] = "/tmp/psxrecomp-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    const unsigned sizes[] = {1000, 5000, 20000};
    std::vector<Measure> ms;
    for (unsigned n : sizes) {
        Measure m{};
        if (!measure({PSXRECOMP_BIN, RECOMP_SRC_DIR}, root / std::to_string(n), n, &m))
            return 1;
        ms.push_back(m);
    }
    printf("psxrecomp_bench: generated programs, ~32 instructions per function, compile -O2 with %u jobs (%s)\n",
           COMPILE_JOBS, MODULE_CC);
    printf("%9s %6s %12s %14s %12s %14s\n", "functions", "files", "translate s", "functions/s", "compile s",
           "functions/s");
    for (const Measure &m : ms)
        printf("%9u %6zu %12.3f %14.0f %12.2f %14.0f\n", m.functions, m.files, m.translate_s,
               m.functions / m.translate_s, m.compile_s, m.functions / m.compile_s);
    printf("time per function against the 1k program (1.00 = linear):\n");
    for (const Measure &m : ms)
        printf("  %6u functions: translate %.2f, compile %.2f\n", m.functions,
               (m.translate_s / m.functions) / (ms[0].translate_s / ms[0].functions),
               (m.compile_s / m.functions) / (ms[0].compile_s / ms[0].functions));
    const bool compared = compare_with_previous(root);
    std::error_code ec;
    fs::remove_all(root, ec);
    return compared ? 0 : 1;
}
