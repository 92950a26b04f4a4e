// bench/guest_code_bench.cpp: the speed of recompiled guest code. One CPU-bound routine
// (guest_code_routine.c) runs three ways in the same run: compiled natively at -O2 (the
// ceiling), cross-compiled with the demo's flags and run by qemu-mipsel, and the same MIPS
// executable translated by PSXRecomp, compiled as the first-boot build does and run in the
// runtime (its memory, callbacks and override dispatch), the first two in turns (best of five
// rounds each), all three in CPU time. Prints
// "guest code: %.2fx native, %.2fx qemu-mipsel, %.0f M guest instructions/s" (goal: at least
// 0.6x native); the instruction count comes from qemu-mipsel stepping one instruction at a time.
// Then the cost of the game's override hook, set with its claims declared (the entry gate
// stays open) and undeclared (every function entry calls out), against no hook: the routine's
// time, and the entry check compiled code runs on every function entry, timed alone over
// addresses the hook does not claim: "entry check: %.2f ns without a hook, %.2f ns with the
// game's override hook declared, %.2f ns undeclared".
#include "core/host/app/game_host.h"
#include "core/platform/dynlib.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" unsigned guest_code_routine(void);
extern char **environ;
namespace fs = std::filesystem;

namespace {

const int RUNS = 8;           // routine runs per measurement
const char LOAD_LD[] = R"(ENTRY(__start)
SECTIONS {
  . = 0x00010000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) }
  .bss : { *(.bss*) *(.sbss*) *(COMMON) }
  /DISCARD/ : { *(.reginfo) *(.MIPS.*) *(.pdr) *(.gnu.attributes) *(.comment) *(.note*) }
}
)";

double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The CPU time of the children waited for so far.
double children_cpu_s(void)
{
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// This thread's CPU time: the two sides that take turns are timed with it, so that the time the
// busy machine gives to others counts for neither.
double cpu_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// Runs argv; stdout into *out when given (else /dev/null). The exit code, or -1.
int run(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
        if (pipe(fds) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out) {
        close(fds[1]);
        if (rc == 0) {
            char buf[65536];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0)
                out->append(buf, (size_t)n);
        }
        close(fds[0]);
    }
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lines qemu's per-instruction execution log writes, counted as they stream by.
long long count_instructions(const std::string &elf)
{
    const char *argv[] = {"/usr/bin/qemu-mipsel", "-singlestep", "-d", "nochain,exec", "-D", "/dev/stdout",
                          elf.c_str(), nullptr};
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    long long lines = 0;
    char buf[1 << 16];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; i++)
            lines += buf[i] == '\n';
    close(fds[0]);
    int status = 0;
    if (rc == 0)
        waitpid(pid, &status, 0);
    return rc == 0 ? lines : -1;
}

std::string read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

uint32_t le32(const std::string &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    const uint8_t *p = (const uint8_t *)b.data() + off;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Cross-compiles the routine with GUEST_ITERATIONS runs in __start and links it at 0x10000.
bool build_mips(const std::string &dir, const std::string &name, int iterations)
{
    const std::string o = dir + "/" + name + ".o", elf = dir + "/" + name + ".elf";
    if (run({"/usr/bin/mipsel-linux-gnu-gcc", "-march=r3000", "-mfp32", "-msoft-float", "-mno-abicalls",
             "-fno-pic", "-mno-llsc", "-G0", "-ffreestanding", "-nostdlib", "-O2",
             "-DGUEST_ITERATIONS=" + std::to_string(iterations), "-c", "-o", o, ROUTINE_SOURCE}) != 0)
        return false;
    return run({"/usr/bin/mipsel-linux-gnu-ld", "-static", "-T", dir + "/flat.ld", "-z", "max-page-size=4096",
                "-o", elf, o}) == 0;
}

// The PS-X EXE of an ELF: the flat image of its loaded bytes behind a 2048-byte header.
bool make_exe(const std::string &elf, const std::string &exe, uint32_t *load)
{
    const std::string bin = elf + ".bin";
    if (run({"/usr/bin/mipsel-linux-gnu-objcopy", "-O", "binary", elf, bin}) != 0)
        return false;
    const std::string e = read_file(elf);
    const uint32_t entry = le32(e, 24);
    *load = 0x10000u;
    std::string body = read_file(bin);
    body.resize((body.size() + 2047) / 2048 * 2048, '\0');
    std::string h(2048, '\0');
    memcpy(&h[0], "PS-X EXE", 8);
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            h[off + i] = (char)(v >> (8 * i));
    };
    put32(16, entry);
    put32(24, *load);
    put32(28, (uint32_t)body.size());
    std::ofstream(exe, std::ios::binary) << h << body;
    return true;
}

uint32_t symbol(const std::string &elf, const std::string &name)
{
    std::string out;
    run({"/usr/bin/mipsel-linux-gnu-nm", elf}, &out);
    std::istringstream in(out);
    std::string addr, type, sym;
    while (in >> addr >> type >> sym)
        if (sym == name)
            return (uint32_t)strtoul(addr.c_str(), nullptr, 16);
    return 0;
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/guest-code-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        fprintf(stderr, "guest_code_bench: cannot make a temporary folder\n");
        return 1;
    }
    const std::string dir = tmpl;
    std::ofstream(dir + "/flat.ld") << LOAD_LD;
    uint32_t load = 0;
    if (!build_mips(dir, "timed", RUNS) || !build_mips(dir, "once", 1) ||
        !make_exe(dir + "/timed.elf", dir + "/timed.exe", &load)) {
        fprintf(stderr, "guest_code_bench: the MIPS build failed\n");
        return 1;
    }
    const uint32_t entry = symbol(dir + "/timed.elf", "guest_code_routine");
    const std::string gen = dir + "/gen", so = dir + "/guest.so";
    if (!entry || run({PSXRECOMP_BIN, dir + "/timed.exe", "--output-dir=" + gen}) != 0) {
        fprintf(stderr, "guest_code_bench: PSXRecomp failed\n");
        return 1;
    }
    std::vector<std::string> cc = {MODULE_CC, "-O2", "-fPIC", "-fvisibility=hidden", "-shared", "-w", "-std=gnu99",
                                   "-I" RECOMP_SRC_DIR, "-o", so};
    for (const auto &e : fs::directory_iterator(gen))
        if (e.path().extension() == ".c")
            cc.push_back(e.path().string());
    char err[512] = "";
    void *lib = run(cc) == 0 ? plat_dl_open(so.c_str(), err, sizeof err) : nullptr;
    auto dispatch = lib ? (int (*)(CPUState *, uint32_t))plat_dl_sym(lib, "psx_dispatch_compiled") : nullptr;
    if (!dispatch) {
        fprintf(stderr, "guest_code_bench: the recompiled module did not build or load: %s\n", err);
        return 1;
    }

    // The ceiling: the routine compiled natively (timed below, in turns with the recompiled one).
    unsigned want = 0;
    auto native_runs = [&]() {
        const double start = cpu_s();
        for (int i = 0; i < RUNS; i++)
            want = guest_code_routine();
        return cpu_s() - start;
    };

    // The recompiled routine in the runtime's machine.
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    const std::string image = read_file(dir + "/timed.exe");
    psx_load(load, image.data() + 2048, (uint32_t)(image.size() - 2048));
    uint32_t got = 0;
    // Runs of the routine, each in a VBL of its own as the game's would be (a watchdog count
    // that never restarts would trip); the time, and the function entries of the last run.
    auto timed_runs = [&](uint32_t *entries) {
        const double start = cpu_s();
        for (int i = 0; i < RUNS; i++) {
            tindrel_vbl.fetch_add(1);
            cpu->gpr[29] = 0x801FFF00u;
            cpu->gpr[31] = PSX_BOOT_RA;
            dispatch(cpu, entry);
            got = cpu->gpr[2];
        }
        *entries = psx_entry_gate.count + 1;
        return cpu_s() - start;
    };
    // Entries of unclaimed functions, a new VBL every 65,536 (a frame's worth and more).
    auto entry_ns = [&]() {
        const int n = 1 << 24;
        int claimed = 0;
        const double start = now_s();
        for (int i = 0; i < n; i++) {
            if ((i & 0xFFFF) == 0)
                tindrel_vbl.fetch_add(1);
            claimed += psx_entry_check(cpu, 0x80010000u + ((uint32_t)(i & 255) << 4));
        }
        const double t = now_s() - start;
        return claimed ? -1.0 : t * 1e9 / n;
    };
    uint32_t entries = 0;
    // Native and recompiled take turns, five rounds, the best of each in thread CPU time: a busy
    // machine slows both alike.
    double native_s = 1e9, recomp_s = 1e9;
    for (int round = 0; round < 5; round++) {
        native_s = std::min(native_s, native_runs());
        recomp_s = std::min(recomp_s, timed_runs(&entries));
    }
    // The three settings in turn, three rounds, the best of each.
    double hook_s[3] = {1e9, 1e9, 1e9}, entry_ns_of[3] = {1e9, 1e9, 1e9};
    uint32_t got_hook[3] = {};
    for (int round = 0; round < 3; round++)
        for (int k = 0; k < 3; k++) {
            if (k == 0)
                psx_override_hook_set(nullptr);
            else if (k == 1)
                psx_override_hook_set_declared(kelto_override_hook, kelto_override_claims);
            else
                psx_override_hook_set(kelto_override_hook);
            hook_s[k] = std::min(hook_s[k], timed_runs(&entries));
            got_hook[k] = got;
            entry_ns_of[k] = std::min(entry_ns_of[k], entry_ns());
        }
    psx_override_hook_set(nullptr);

    // qemu-mipsel: the same number of runs in one process, its CPU time.
    std::string qout;
    const double children0 = children_cpu_s();
    const int qrc = run({"/usr/bin/qemu-mipsel", dir + "/timed.elf"}, &qout);
    const double qemu_s = children_cpu_s() - children0;
    const uint32_t qgot = le32(qout, 0);

    // Guest instructions of one run (the few of start and exit included).
    const double per_run = (double)count_instructions(dir + "/once.elf");

    if (got_hook[0] != want || got_hook[1] != want || got_hook[2] != want || entry_ns_of[0] < 0 || entry_ns_of[1] < 0 ||
        entry_ns_of[2] < 0 || qrc != 0 || qgot != want) {
        fprintf(stderr, "guest_code_bench: results differ: native 0x%08X recompiled 0x%08X qemu 0x%08X (exit %d)\n",
                want, got, qgot, qrc);
        return 1;
    }
    printf("native %.3f s, recompiled %.3f s, qemu-mipsel %.3f s for %d runs; %.1f M guest instructions a run\n",
           native_s, recomp_s, qemu_s, RUNS, per_run / 1e6);
    printf("guest code: %.2fx native, %.2fx qemu-mipsel, %.0f M guest instructions/s\n", native_s / recomp_s,
           qemu_s / recomp_s, per_run * RUNS / recomp_s / 1e6);
    printf("with the game's override hook: the routine (%u function entries a run) takes %.2fx its time "
           "without a hook when the hook is declared, %.2fx undeclared\n",
           entries, hook_s[1] / hook_s[0], hook_s[2] / hook_s[0]);
    printf("entry check: %.2f ns without a hook, %.2f ns with the game's override hook declared, %.2f ns "
           "undeclared\n",
           entry_ns_of[0], entry_ns_of[1], entry_ns_of[2]);
    plat_dl_close(lib);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
