// tests/tools/psxrecomp/mips_harness.cpp: cross build, qemu run and recompiled run.
#include "tests/tools/psxrecomp/mips_harness.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

// Turns MIPS source into an ELF for qemu and a PS-X EXE for the recompiler, then carries that EXE
// through recompiling, native compiling, linking and running. Both builders write their source
// into dir, run one tool and end in link_and_pack; recomp_run later takes the EXE and uses
// compile_all for the generated C. File names come only from dir and name, so runs sharing a dir
// overwrite each other's files. A failing tool ends the sequence and is reported in the returned
// struct. This default script places .text.start first, so code put there begins at 0x00010000.
static const char FLAT_LD[] = R"(ENTRY(__start)
SECTIONS {
  . = 0x00010000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) }
  .bss : { *(.bss*) *(.sbss*) *(COMMON) }
  /DISCARD/ : { *(.reginfo) *(.MIPS.*) *(.pdr) *(.gnu.attributes) *(.comment) *(.note*) }
}
)";

std::string psxrecomp_path(void)
{
    return PSXRECOMP_BIN;
}

std::string recomp_src_dir(void)
{
    return test_source_dir() + "/recomp/src";
}

// Assembles the value byte by byte, so the host's byte order and alignment don't matter. A field
// beyond the end of the data reads as 0.
static uint32_t le32(const std::string &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    const uint8_t *p = (const uint8_t *)b.data() + off;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Sets p->ok only after the EXE is written. p->elf is filled in before the linker runs, so a path
// there does not prove that the link succeeded.
static bool link_and_pack(const std::string &dir, const std::string &name,
                          const std::vector<std::string> &objs, const std::string &ldscript,
                          MipsProgram *p)
{
    const std::string ld = dir + "/" + name + ".ld";
    test_write_file(ld, ldscript.empty() ? FLAT_LD : ldscript);
    p->elf = dir + "/" + name + ".elf";
    std::vector<std::string> argv = {"/usr/bin/mipsel-linux-gnu-ld", "-static", "-T", ld, "-z",
                                     "max-page-size=4096", "-o", p->elf};
    argv.insert(argv.end(), objs.begin(), objs.end());
    RunResult r = test_run(argv, test_home());
    if (r.exit_code != 0) {
        p->log = "ld: " + r.output;
        return false;
    }
    const std::string bin = dir + "/" + name + ".bin";
    if (!mips_flat_binary(p->elf, bin)) {
        p->log = "objcopy failed";
        return false;
    }
    // Entry and load address from the ELF header and its first loaded segment.
    const std::string e = test_read_file(p->elf);
    // Offsets of the 32-bit ELF header: entry at 24, program header table at 28, then the 16-bit
    // entry size at 42 and entry count at 44.
    const uint32_t entry = le32(e, 24), phoff = le32(e, 28);
    const uint32_t phentsize = (uint32_t)(uint8_t)e[42] | (uint32_t)(uint8_t)e[43] << 8;
    const uint32_t phnum = (uint32_t)(uint8_t)e[44] | (uint32_t)(uint8_t)e[45] << 8;
    // Starts at the maximum so that the first match replaces it. Only loadable segments (type 1)
    // with bytes in the file count: a segment holding nothing but .bss adds nothing to the flat
    // image and must not lower its load address.
    uint32_t load = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < phnum; i++) {
        const size_t ph = phoff + (size_t)i * phentsize;
        if (le32(e, ph) == 1 && le32(e, ph + 16) > 0 && le32(e, ph + 8) < load)
            load = le32(e, ph + 8);
    }
    std::string body = test_read_file(bin);
    // Rounds the body up to whole 2048-byte blocks: 2049 bytes become 4096, 2048 stay 2048, and an
    // empty body stays empty.
    body.resize((body.size() + 2047) / 2048 * 2048, '\0');
    // The header is one 2048-byte block of zeros with the magic, entry, load address and body size
    // filled in. test_host.c reads the last three from the same offsets, 16, 24 and 28.
    std::string h(2048, '\0');
    memcpy(&h[0], "PS-X EXE", 8);
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            h[off + i] = (char)(v >> (8 * i));
    };
    put32(16, entry);
    put32(24, load);
    // Must follow the padding above, so that the size matches the bytes written after the header.
    put32(28, (uint32_t)body.size());
    p->exe = dir + "/" + name + ".exe";
    test_write_file(p->exe, h + body);
    p->ok = true;
    return true;
}

bool mips_flat_binary(const std::string &elf, const std::string &out)
{
    RunResult r = test_run({"/usr/bin/mipsel-linux-gnu-objcopy", "-O", "binary", elf, out}, test_home());
    return r.exit_code == 0;
}

MipsProgram mips_build_asm(const std::string &dir, const std::string &name, const std::string &src,
                           const std::string &ldscript)
{
    MipsProgram p;
    const std::string s = dir + "/" + name + ".s", o = dir + "/" + name + ".o";
    test_write_file(s, src);
    RunResult r = test_run({"/usr/bin/mipsel-linux-gnu-as", "-march=r3000", "-EL", "-o", o, s}, test_home());
    if (r.exit_code != 0) {
        p.log = "as: " + r.output;
        return p;
    }
    // The result can be ignored because p already carries ok and log.
    link_and_pack(dir, name, {o}, ldscript, &p);
    return p;
}

MipsProgram mips_build_c(const std::string &dir, const std::string &name, const std::string &src,
                         const std::string &extra_flags, const std::string &ldscript)
{
    MipsProgram p;
    const std::string c = dir + "/" + name + ".c", o = dir + "/" + name + ".o";
    test_write_file(c, src);
    // -G0, -mno-abicalls and -fno-pic keep the code from addressing data through $gp, which a bare
    // __start would otherwise have to set up first.
    std::vector<std::string> argv = {"/usr/bin/mipsel-linux-gnu-gcc", "-march=r3000", "-mfp32",
                                     "-msoft-float", "-mno-abicalls", "-fno-pic", "-mno-llsc",
                                     "-G0", "-ffreestanding", "-nostdlib", "-O2", "-c"};
    // Splits at spaces and skips empty pieces, so "-a  -b" gives two arguments. There is no
    // quoting: a flag cannot contain a space. The extra flags follow the fixed ones, so a later -O
    // level wins over -O2.
    size_t pos = 0;
    while (pos < extra_flags.size()) {
        size_t sp = extra_flags.find(' ', pos);
        if (sp == std::string::npos)
            sp = extra_flags.size();
        if (sp > pos)
            argv.push_back(extra_flags.substr(pos, sp - pos));
        pos = sp + 1;
    }
    argv.insert(argv.end(), {"-o", o, c});
    RunResult r = test_run(argv, test_home());
    if (r.exit_code != 0) {
        p.log = "gcc: " + r.output;
        return p;
    }
    link_and_pack(dir, name, {o}, ldscript, &p);
    return p;
}

// Takes the ELF, not the EXE: the program runs as a Linux process, and its write and exit system
// calls are real ones here.
RunResult qemu_run(const std::string &elf)
{
    return test_run({"/usr/bin/qemu-mipsel", elf}, test_home());
}

bool compile_all(const std::string &gen_dir, const std::string &obj_dir,
                 const std::vector<std::string> &flags, std::vector<std::string> *objects,
                 std::string *log)
{
    fs::create_directories(obj_dir);
    std::vector<std::string> sources;
    for (const auto &e : fs::directory_iterator(gen_dir))
        if (e.path().extension() == ".c")
            sources.push_back(e.path().string());
    // Each worker claims the next index atomically, so no source is compiled twice. After a
    // failure no new compile starts, but those already running finish and may add their own errors
    // to the log.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    // All object names are set before the threads start, so the vector never grows while workers
    // read it. objects[i] belongs to sources[i].
    objects->clear();
    for (const std::string &s : sources)
        objects->push_back(obj_dir + "/" + fs::path(s).filename().string() + ".o");
    auto worker = [&] {
        for (;;) {
            const size_t i = next++;
            if (i >= sources.size() || failed)
                return;
            std::vector<std::string> argv = {"/usr/bin/cc"};
            argv.insert(argv.end(), flags.begin(), flags.end());
            argv.insert(argv.end(), {"-c", "-o", (*objects)[i], sources[i]});
            RunResult r = test_run(argv, test_home());
            if (r.exit_code != 0) {
                std::lock_guard<std::mutex> g(m);
                failed = true;
                *log += sources[i] + ": " + r.output;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; i++)
        pool.emplace_back(worker);
    // The workers use this function's locals by reference, so they must all end before it returns.
    for (auto &t : pool)
        t.join();
    return !failed;
}

RecompRun recomp_run(const std::string &dir, const std::string &exe,
                     const std::vector<std::string> &extra_args)
{
    RecompRun rr;
    rr.gen_dir = dir + "/gen";
    std::vector<std::string> argv = {psxrecomp_path(), exe, "--output-dir=" + rr.gen_dir};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    rr.recomp = test_run(argv, test_home());
    if (rr.recomp.exit_code != 0)
        return rr;
    std::vector<std::string> objs;
    if (!compile_all(rr.gen_dir, dir + "/obj", {"-w", "-std=gnu99", "-O2", "-I" + recomp_src_dir()},
                     &objs, &rr.compile_log))
        return rr;
    // The host is built anew for each program, because the generated objects are linked into it.
    const std::string host = dir + "/host";
    std::vector<std::string> link = {"/usr/bin/cc", "-w", "-std=gnu99", "-O1", "-I" + recomp_src_dir(),
                                     "-o", host, TEST_HOST_SOURCE};
    link.insert(link.end(), objs.begin(), objs.end());
    RunResult lr = test_run(link, test_home());
    if (lr.exit_code != 0) {
        rr.compile_log = "link: " + lr.output;
        return rr;
    }
    // Set before the run, so a program that fails still has compiled true, with the failure in
    // host.exit_code.
    rr.compiled = true;
    rr.host_bin = host;
    const std::string out = dir + "/guest-stdout.bin";
    // The host gets the EXE again because it copies the program's bytes into guest memory from it.
    // Guest output goes to its own file, apart from the log on stderr.
    rr.host = test_run({host, exe, out}, test_home());
    rr.output = test_read_file(out);
    return rr;
}
