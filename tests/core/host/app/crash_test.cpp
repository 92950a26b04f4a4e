// The crash handler: the report's text for each kind of fault, and real faults in child
// processes (the probe), which must still die by their signal.
#include "core/host/app/crash.h"
#include "core/platform/crash.h"
#include "core/runtime/mods_services.h"
#include "tests/support/test_env.h"
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Builds fault records by hand and searches the text that crash_format_report writes for them,
// then runs the probe program in child processes and searches its output. The formatting tests go
// through access_fault and format and raise no signal; the child tests go through probe or
// test_run, which give back an exit code and the output. Most checks match substrings, so a case
// pins just the text it lists. The attribution test installs a mod services table that later
// reports in the same process would also see, so it must take it out again.
bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// The thread id is fixed at 77, so a test chooses the thread through the main_tid it gives format:
// 77 prints "(main)", 5 does not. rbp follows rsp by 64 bytes: rsp 0x7ffc1000 has to print as
// RBP=0x7ffc1040.
PlatCrashInfo access_fault(uint64_t addr, uint64_t rsp, uint64_t error_code)
{
    PlatCrashInfo i;
    memset(&i, 0, sizeof i);
    i.signo = SIGSEGV;
    i.kind = PLAT_CRASH_ACCESS;
    i.has_fault_addr = 1;
    i.fault_addr = addr;
    i.has_error_code = 1;
    i.error_code = error_code;
    i.rsp = rsp;
    i.rip = 0x401000;
    i.rbp = rsp + 64;
    i.tid = 77;
    return i;
}

std::string format(const PlatCrashInfo &info, long main_tid, const CPUState *cpu)
{
    char buf[4096];
    const size_t n = crash_format_report(&info, main_tid, cpu, buf, sizeof buf);
    // The returned length leaves out the terminator, and the string below is built from it, so a
    // wrong count would add or lose characters in the searches.
    EXPECT_EQ(n, strlen(buf));
    return std::string(buf, n);
}

TEST(CrashReport, ExceptionNameAndCodeFromTheSignal)
{
    const uint64_t sp = 0x7fff00100000;
    // The distance from sp decides the name: a write 65535 bytes below it is a stack overflow, one
    // 65536 bytes below is a plain access violation. The null write is far from sp and stays an
    // access violation.
    const struct {
        const char *what;
        PlatCrashInfo info;
        const char *header;
    } cases[] = {
        {"null write", access_fault(0x10, sp, 0x6),
         "=== tindrel crash: EXCEPTION_ACCESS_VIOLATION (0xC0000005) thread=77 (main) ==="},
        {"guard page just below sp", access_fault(sp - 8, sp, 0x6),
         "=== tindrel crash: EXCEPTION_STACK_OVERFLOW (0xC00000FD) thread=77 (main) ==="},
        {"1 byte inside 64 KiB of sp", access_fault(sp - 65535, sp, 0x6), "EXCEPTION_STACK_OVERFLOW"},
        {"exactly 64 KiB from sp", access_fault(sp - 65536, sp, 0x6), "EXCEPTION_ACCESS_VIOLATION"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // 77 is the thread id access_fault fills in, which is why the full headers above end in
        // "(main)".
        const std::string r = format(c.info, 77, nullptr);
        EXPECT_TRUE(has(r, c.header)) << r;
    }
    PlatCrashInfo other;
    memset(&other, 0, sizeof other);
    // One signal can give several codes: SIGILL and SIGFPE are told apart by kind. A fault of kind
    // OTHER has no exception code, so its signal number is the code and its name is "?".
    const struct {
        int signo, kind;
        const char *name;
        uint32_t code;
    } kinds[] = {
        {SIGILL, PLAT_CRASH_ILLEGAL, "EXCEPTION_ILLEGAL_INSTRUCTION", 0xC000001Du},
        {SIGILL, PLAT_CRASH_PRIVILEGED, "EXCEPTION_PRIV_INSTRUCTION", 0xC0000096u},
        {SIGFPE, PLAT_CRASH_INT_DIVIDE, "EXCEPTION_INT_DIVIDE_BY_ZERO", 0xC0000094u},
        {SIGFPE, PLAT_CRASH_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", 0xC0000095u},
        {SIGFPE, PLAT_CRASH_OTHER, "?", (uint32_t)SIGFPE},
        {SIGABRT, PLAT_CRASH_OTHER, "?", (uint32_t)SIGABRT},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        other.signo = k.signo;
        other.kind = k.kind;
        EXPECT_EQ(crash_exception_code(&other), k.code);
        // The name is looked up from the table's code, not from the result above, so a wrong code
        // does not also fail the name.
        EXPECT_STREQ(crash_exception_name(k.code), k.name);
    }
}

TEST(CrashReport, AccessKindFromThePageFaultErrorCode)
{
    // These are the x86 page fault bits: 0x2 marks a write and 0x10 an instruction fetch, so 0x6
    // (0x4 + 0x2) is a write and 0x14 (0x10 + 0x4) prints as DEP. Without an error code the kind
    // falls back to read.
    const struct {
        uint64_t error_code;
        int has_code;
        const char *line;
    } cases[] = {
        {0x4, 1, "  fault addr=0x10 kind=read\n"},
        {0x6, 1, "  fault addr=0x10 kind=write\n"},
        {0x14, 1, "  fault addr=0x10 kind=DEP\n"},
        {0x0, 0, "  fault addr=0x10 kind=read\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PlatCrashInfo i = access_fault(0x10, 0x7fff00100000, c.error_code);
        i.has_error_code = c.has_code;
        EXPECT_TRUE(has(format(i, 1, nullptr), c.line));
    }
}

TEST(CrashReport, RegisterLinesAndTheirAbsence)
{
    PlatCrashInfo i = access_fault(0xdeadbeef0, 0x7ffc1000, 0x4);
    CPUState cpu;
    memset(&cpu, 0, sizeof cpu);
    cpu.pc = 0x80023AD0u;
    cpu.gpr[31] = 0x8001AB00u;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[28] = 0x8007F000u;
    // Each register gets its own value, so two that were swapped in the report would show.
    cpu.gpr[2] = 0xA;
    cpu.gpr[3] = 0xB;
    cpu.gpr[4] = 0xC;
    cpu.gpr[5] = 0xD;
    // Main thread 5 against the record's 77: the header must end right after the number, without
    // "(main)".
    const std::string r = format(i, 5, &cpu);
    EXPECT_TRUE(has(r, "thread=77 ===\n")) << "not the main thread: " << r;
    EXPECT_TRUE(has(r, "  fault addr=0xdeadbeef0 kind=read\n")) << r;
    EXPECT_TRUE(has(r, "  host RIP=0x401000 RSP=0x7ffc1000 RBP=0x7ffc1040\n")) << r;
    // Both guest lines are matched as one string, which also pins their order and that nothing
    // comes between them.
    EXPECT_TRUE(has(r, "  pc=0x80023AD0 ra=0x8001AB00 sp=0x801FFF00 gp=0x8007F000\n"
                       "  v0=0x0000000A v1=0x0000000B a0=0x0000000C a1=0x0000000D\n"))
        << r;
    EXPECT_TRUE(has(r, "  guest pc = 0x80023AD0 (no symbol)\n")) << r;
    EXPECT_TRUE(has(r, "  guest ra = 0x8001AB00 (no symbol)\n")) << r;
    EXPECT_FALSE(has(r, "no CPUState"));
    const std::string none = format(i, 5, nullptr);
    EXPECT_TRUE(has(none, "  (no CPUState registered)\n")) << none;
    // Matches the register line alone: the host line has RIP= in capitals, and the "guest pc = "
    // form has spaces around its sign.
    EXPECT_FALSE(has(none, "pc=0x"));
}

const char *owner_demo_mod(uint32_t *guest_addr)
{
    *guest_addr = 0x80023AC4u;
    return "demo-mod";
}

TEST(CrashReport, TheModWhoseOverrideRunsIsNamed)
{
    const PlatCrashInfo i = access_fault(0x10, 0x7fff0000, 0x6);
    // Has to come before the table is installed, since it checks the report without one.
    EXPECT_FALSE(has(format(i, 1, nullptr), "MOD ATTRIBUTION")) << "no mod system: no mod runs";
    ModServices mods = {};
    mods.mod_override_current_owner = owner_demo_mod;
    mods_services_set_ops(&mods);
    const std::string r = format(i, 1, nullptr);
    // Taken out right after the report is made; otherwise reports formatted later in this process
    // would still name demo-mod.
    mods_services_set_ops(nullptr);
    EXPECT_TRUE(has(r, "  (no CPUState registered)\n"
                       "  MOD ATTRIBUTION: inside override of 0x80023AC4 registered by mod "
                       "'demo-mod'\n"))
        << r;
}

TEST(CrashReport, ATooSmallBufferIsCutAndTerminated)
{
    PlatCrashInfo i = access_fault(0x10, 0x7fff0000, 0x6);
    char buf[16];
    const size_t n = crash_format_report(&i, 1, nullptr, buf, sizeof buf);
    // The result is the 15 characters written plus no terminator, not the length the full report
    // would need as snprintf would return. The report's leading newline is one of the 15.
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(std::string(buf), std::string("\n=== tindrel cr"));
}

// ---- real faults ----

RunResult probe(const std::vector<std::string> &args)
{
    // The probe's own path is argv[0], so the first of args becomes the mode it reads from argv[1]
    // and a second one the log file in argv[2].
    std::vector<std::string> argv = {TD_CRASH_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_run(argv, test_home());
}

TEST(CrashHandler, FaultsInChildProcessesReportAndDieByTheirSignal)
{
    const struct {
        // The probe has no branch for "main", "no-cpu" or "symbol" when it picks the fault: they
        // reach its last one, a write to address 16, hence addr=0x10.
        const char *mode;
        int signo;
        // The guest values are those the probe sets before it faults. With symbols, pc 0x80023AD0
        // is 0xC past DrawHero at 0x80023AC4, and ra 0x80010010 is 0x10 past GameMain.
        std::vector<std::string> lines;
        // HeroLegacyName shares DrawHero's address, so its absence shows which of the two names is
        // chosen.
        std::vector<std::string> absent;
    } cases[] = {
        {"main", SIGSEGV,
         {"=== tindrel crash: EXCEPTION_ACCESS_VIOLATION (0xC0000005) thread=", " (main) ===",
          "  fault addr=0x10 kind=write\n", "  host RIP=0x",
          "  pc=0x80023AD0 ra=0x80010010 sp=0x801FFF00 gp=0x80080000\n",
          "  v0=0x00000002 v1=0x00000003 a0=0x00000004 a1=0x00000005\n",
          "  guest pc = 0x80023AD0 (no symbol)\n"},
         {"MOD ATTRIBUTION"}},
        {"worker", SIGSEGV, {"EXCEPTION_ACCESS_VIOLATION (0xC0000005) thread="}, {"(main)"}},
        {"no-cpu", SIGSEGV, {"  (no CPUState registered)\n"}, {"pc=0x"}},
        {"div0", SIGFPE, {"EXCEPTION_INT_DIVIDE_BY_ZERO (0xC0000094) thread="}, {"fault addr"}},
        {"abort", SIGABRT, {"=== tindrel crash: ? (0x00000006) thread="}, {"fault addr"}},
        {"symbol", SIGSEGV,
         {"  guest pc = DrawHero+0xC\n", "  guest ra = GameMain+0x10\n"}, {"HeroLegacyName"}},
        {"recurse", SIGSEGV, {"EXCEPTION_STACK_OVERFLOW (0xC00000FD)"}, {"fault addr"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const RunResult r = probe({c.mode});
        // A death by signal is expected as 128 plus its number, 139 for SIGSEGV (11). A child
        // whose handler ended it with an ordinary exit would not match.
        EXPECT_EQ(r.exit_code, 128 + c.signo) << r.output;
        const size_t first = r.output.find("=== tindrel crash:");
        EXPECT_NE(first, std::string::npos) << r.output;
        // Without any report first is npos and first + 1 wraps to 0, so this search finds nothing
        // either and the check above is the one that fails.
        EXPECT_EQ(r.output.find("=== tindrel crash:", first + 1), std::string::npos)
            << "one report: " << r.output;
        for (const std::string &l : c.lines) EXPECT_TRUE(has(r.output, l)) << l << "\n" << r.output;
        for (const std::string &l : c.absent) EXPECT_FALSE(has(r.output, l)) << l << "\n" << r.output;
    }
}

// An abort inside a mod's UI section (an ImGui assertion, say) names the mod and leaves its
// marker, so the next start does not run it again; a fault elsewhere names no section.
TEST(CrashHandler, AnAbortInAModsUiSectionNamesItAndLeavesItsMarker)
{
    const std::string marker = test_make_dir("section-crash") + "/ui-mod.loading";
    std::vector<std::string> argv = {TD_CRASH_PROBE, "section"};
    // The path travels in the environment because the probe reads it with getenv while filling in
    // its mod record.
    const RunResult r = test_run(argv, test_home(), {"TD_PROBE_MARKER=" + marker});
    EXPECT_EQ(r.exit_code, 128 + SIGABRT) << r.output;
    EXPECT_TRUE(has(r.output, "=== tindrel crash: ? (0x00000006) thread=")) << r.output;
    EXPECT_TRUE(has(r.output, "  MOD ATTRIBUTION: inside the UI section of mod 'ui-mod'; the next start leaves it "
                              "disabled\n"))
        << r.output;
    // The probe only puts this text and the path into its record and never writes the file itself,
    // so the file's content shows the marker was written on the way through the section or the
    // crash.
    EXPECT_EQ(test_read_file(marker), "123 456\nui-section\n");
    // The same abort without mod_section_enter, as a control for the attribution line.
    EXPECT_FALSE(has(probe({"abort"}).output, "UI section")) << "no section runs";
}

// With the log file open stderr is the log pipe, which nobody drains once the process dies:
// the report goes to the terminal and the file directly.
TEST(CrashHandler, WithALogFileTheReportReachesTerminalAndFile)
{
    const std::string log = test_make_dir("crash-log") + "/tindrel.log";
    const RunResult r = probe({"main", log});
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV) << r.output;
    // Cut before the thread number, which differs from run to run.
    const char *header = "=== tindrel crash: EXCEPTION_ACCESS_VIOLATION (0xC0000005) thread=";
    EXPECT_TRUE(has(r.output, header)) << r.output;
    const std::string file = test_read_file(log);
    EXPECT_TRUE(has(file, header)) << file;
    // A line from the body as well, so a file that got no more than the header fails.
    EXPECT_TRUE(has(file, "  fault addr=0x10 kind=write\n")) << file;
}

} // namespace
