// bench/psxrecomp_bench.cpp: PSXRecomp's translation time and the compile time of its output
// for generated programs of 1k, 5k and 20k guest functions. Both must grow linearly: each size
// prints functions per second and its time per function as a ratio against the 1k program
// measured in the same run (1.00 = linear).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

const unsigned COMPILE_JOBS = 4;

int run(const std::vector<std::string> &args)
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
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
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
    double translate_s, compile_s;
    size_t files;
};

bool measure(const fs::path &dir, unsigned n, Measure *m)
{
    fs::create_directories(dir);
    const fs::path exe = dir / "PSX.EXE", gen = dir / "gen", obj = dir / "obj";
    std::ofstream(exe, std::ios::binary) << make_exe(n);
    auto t0 = std::chrono::steady_clock::now();
    if (run({PSXRECOMP_BIN, exe.string(), "--output-dir=" + gen.string()}) != 0) {
        fprintf(stderr, "psxrecomp_bench: PSXRecomp failed for %u functions\n", n);
        return false;
    }
    m->translate_s = seconds_since(t0);
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(gen))
        if (e.path().extension() == ".c")
            files.push_back(e.path().string());
    fs::create_directories(obj);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned j = 0; j < COMPILE_JOBS; j++)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < files.size() && !failed;) {
                const std::string o = (obj / (fs::path(files[i]).filename().string() + ".o")).string();
                if (run({"/usr/bin/cc", "-c", "-O2", "-w", "-std=gnu99", "-I" RECOMP_SRC_DIR, "-o", o, files[i]}) != 0)
                    failed = true;
            }
        });
    for (auto &t : pool)
        t.join();
    m->compile_s = seconds_since(t0);
    m->functions = n;
    m->files = files.size();
    if (failed)
        fprintf(stderr, "psxrecomp_bench: a generated file did not compile\n");
    return !failed;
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
        if (!measure(root / std::to_string(n), n, &m))
            return 1;
        ms.push_back(m);
    }
    printf("psxrecomp_bench: generated programs, ~32 instructions per function, compile -O2 with %u jobs\n",
           COMPILE_JOBS);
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
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
