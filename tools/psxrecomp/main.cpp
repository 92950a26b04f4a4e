// tools/psxrecomp/main.cpp: the PSXRecomp command line: reads the image and the lists, finds
// the functions, reports what cannot be translated and writes the C.
#include "tools/psxrecomp/analysis.h"
#include "tools/psxrecomp/codegen.h"
#include "tools/psxrecomp/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These values are the process exit status and are listed again in USAGE, so change both together.
// parse_args returns 1 for --help, so EXIT_USAGE must stay different from 1.
enum {
    EXIT_OK = 0,
    EXIT_USAGE = 2,
    EXIT_BAD_INPUT = 3,
    EXIT_UNTRANSLATABLE = 4,
    EXIT_OUTPUT = 5,
};

const char USAGE[] =
    "usage: PSXRecomp INPUT --output-dir=DIR [--raw-bin --load-addr=ADDR] [--output-stem=STEM]\n"
    "                 [--func-prefix=P] [--external-symbols=FILE] [--external-prefix=P]\n"
    "                 [--extra-funcs=FILE] [--channel-sites=FILE] [--skip-on-error]\n"
    "Translates a PS-X EXE (or a raw image loaded at ADDR) from MIPS R3000A code to C.\n"
    "Exit codes: 0 translated, 2 usage error, 3 bad input, 4 untranslatable function,\n"
    "5 output not written.\n";

// The initial values are the defaults, which parse_args overwrites only for options that are
// given. load_addr_text keeps the raw text so that it can be converted after the loop and quoted
// in an error.
struct Options {
    std::string input, output_dir, output_stem, func_prefix = "func_", external_symbols,
        external_prefix = "psyq_", extra_funcs, channel_sites, load_addr_text;
    bool raw_bin = false, skip_on_error = false, have_load_addr = false;
    uint32_t load_addr = 0;
};

// Returns the exit code so that parse_args can report and leave in one statement.
int usage_error(const std::string &why)
{
    fprintf(stderr, "psxrecomp: %s\n%s", why.c_str(), USAGE);
    return EXIT_USAGE;
}

// 0 with the options filled, 1 for --help, or EXIT_USAGE after the message.
int parse_args(int argc, char **argv, Options *o)
{
    // Each entry ties an option, including its '=', to the string that receives the value. The
    // seen flag catches repeats even when the first value was empty.
    struct Valued {
        const char *name;
        std::string *dst;
        bool seen;
    } valued[] = {
        {"--output-dir=", &o->output_dir, false},       {"--output-stem=", &o->output_stem, false},
        {"--func-prefix=", &o->func_prefix, false},     {"--external-symbols=", &o->external_symbols, false},
        {"--external-prefix=", &o->external_prefix, false}, {"--extra-funcs=", &o->extra_funcs, false},
        {"--channel-sites=", &o->channel_sites, false}, {"--load-addr=", &o->load_addr_text, false},
    };
    bool have_input = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help")
            return 1;
        if (a == "--raw-bin") {
            o->raw_bin = true;
            continue;
        }
        if (a == "--skip-on-error") {
            o->skip_on_error = true;
            continue;
        }
        bool matched = false;
        for (Valued &v : valued) {
            const size_t n = strlen(v.name);
            // Only the "--name=value" form matches; "--output-dir" without '=' falls through to
            // the unknown option error. compare() copes with arguments shorter than the name.
            if (a.compare(0, n, v.name) == 0) {
                if (v.seen)
                    return usage_error(std::string(v.name, n - 1) + " given twice");
                v.seen = true;
                *v.dst = a.substr(n);
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        // A single "-" is not treated as an option and is taken as the input's name.
        if (a.size() > 1 && a[0] == '-')
            return usage_error("unknown option " + a);
        if (have_input)
            return usage_error("more than one input (" + o->input + ", " + a + ")");
        o->input = a;
        have_input = true;
    }
    if (!have_input)
        return usage_error("no input file");
    if (o->output_dir.empty())
        return usage_error("--output-dir= is required");
    // Index 7 is the --load-addr= entry, so this must follow any reordering of the table. Using
    // seen instead of the text lets an empty value reach the number check and be reported there.
    o->have_load_addr = valued[7].seen;
    if (o->raw_bin && !o->have_load_addr)
        return usage_error("--raw-bin needs --load-addr=");
    if (!o->raw_bin && o->have_load_addr)
        return usage_error("--load-addr= is only for --raw-bin");
    if (o->have_load_addr && !parse_u32(o->load_addr_text, &o->load_addr))
        return usage_error("--load-addr=" + o->load_addr_text + " is not a 32-bit number");
    if (!is_c_identifier(o->func_prefix))
        return usage_error("--func-prefix=" + o->func_prefix + " is not a C identifier");
    if (!is_c_identifier(o->external_prefix))
        return usage_error("--external-prefix=" + o->external_prefix + " is not a C identifier");
    // The default stem is the input's last path component with its extension kept: "disc/GAME.EXE"
    // gives "GAME.EXE".
    if (o->output_stem.empty()) {
        const size_t slash = o->input.find_last_of('/');
        o->output_stem = slash == std::string::npos ? o->input : o->input.substr(slash + 1);
    }
    // The stem names files inside the output directory, so a value that contains a slash or names
    // a directory is refused.
    if (o->output_stem.find('/') != std::string::npos || o->output_stem == "." || o->output_stem == "..")
        return usage_error("--output-stem=" + o->output_stem + " must be a plain file name");
    return 0;
}

// Binary mode keeps the bytes unchanged. An empty file succeeds: inserting nothing sets the fail
// state on ss, not on f, so only f is tested.
bool read_whole(const std::string &path, std::string *out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad())
        return false;
    *out = ss.str();
    return true;
}

// The result takes 10 characters plus the terminator, which fits the buffer.
std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

int bad_input(const std::string &what)
{
    fprintf(stderr, "psxrecomp: %s\n", what.c_str());
    return EXIT_BAD_INPUT;
}

// All inputs are read and cross-checked before analysis, and codegen_write is reached only when no
// function is bad or --skip-on-error is set. prog holds pointers to image and to elements of
// sites, so both must outlive it and stay in place.
int run(int argc, char **argv)
{
    Options opt;
    const int pa = parse_args(argc, argv, &opt);
    if (pa == 1) {
        fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (pa != 0)
        return pa;

    std::string bytes;
    if (!read_whole(opt.input, &bytes))
        return bad_input("cannot read " + opt.input + ": " + strerror(errno));
    RecompImage image;
    std::string err;
    const uint8_t *data = (const uint8_t *)bytes.data();
    const int loaded = opt.raw_bin ? image_from_raw(data, bytes.size(), opt.load_addr, &image, &err)
                                   : image_from_exe(data, bytes.size(), &image, &err);
    if (loaded != 0)
        return bad_input(opt.input + ": " + err);
    // The image holds its own copy of the code, so the file's bytes can be released here. data
    // dangles from this point on.
    bytes.clear();
    bytes.shrink_to_fit();

    std::vector<ExternalSymbol> externals;
    std::vector<uint32_t> extra;
    std::vector<ChannelSite> sites;
    // The path is a reference into opt, and kind selects the parser below. An option that was not
    // given has an empty path, is skipped and leaves its list empty.
    struct ListFile {
        const std::string &path;
        int kind;
    } lists[] = {{opt.external_symbols, 0}, {opt.extra_funcs, 1}, {opt.channel_sites, 2}};
    for (const ListFile &l : lists) {
        if (l.path.empty())
            continue;
        std::string text;
        if (!read_whole(l.path, &text))
            return bad_input("cannot read " + l.path + ": " + strerror(errno));
        const int r = l.kind == 0 ? parse_external_symbols(text, &externals, &err)
                    : l.kind == 1 ? parse_extra_funcs(text, &extra, &err)
                                  : parse_channel_sites(text, &sites, &err);
        // The parsers' err already starts with the line number, so the message reads "path:12:
        // reason".
        if (r != 0)
            return bad_input(l.path + ":" + err);
    }

    RecompProgram prog;
    prog.image = &image;
    for (const ExternalSymbol &s : externals)
        prog.externals[s.addr] = s.name;
    // An extra entry point must have its instruction in the image and must not be an SDK function
    // as well, so one address cannot be both code to translate and an external call. The externals
    // have to be filled in before this loop.
    for (uint32_t a : extra) {
        if (!image.contains(a))
            return bad_input(opt.extra_funcs + ": " + hex8(a) + " lies outside the image");
        if (prog.externals.count(a))
            return bad_input(opt.extra_funcs + ": " + hex8(a) + " is also an SDK function of " +
                             opt.external_symbols);
    }
    // Maps each site name to the signature of its first use, so later uses can be compared with
    // it.
    std::map<std::string, std::string> signatures;
    for (const ChannelSite &s : sites) {
        // Tests all the replaced instructions, not just the first: a span of 3 needs 12 bytes. The
        // parser's limit of 64 keeps the product small.
        if (!image.contains(s.addr, 4 * s.span))
            return bad_input(opt.channel_sites + ":" + std::to_string(s.line) + ": site " +
                             hex8(s.addr) + " lies outside the image");
        // One letter for the result, then one per argument. Registers and constants are both 'u',
        // so they may be mixed between sites: "v0 cpu a0" and "v0 cpu 5" both give "rcu", while "-
        // cpu 5" gives "vcu" and clashes.
        std::string sig = s.result >= 0 ? "r" : "v";
        for (const SiteArg &a : s.args)
            sig += a.kind == SiteArg::CPU ? 'c' : 'u';
        // emplace() leaves an existing entry alone, so it.first is the first signature whether or
        // not this one was inserted.
        auto it = signatures.emplace(s.name, sig);
        if (it.first->second != sig)
            return bad_input(opt.channel_sites + ":" + std::to_string(s.line) + ": " + s.name +
                             " is used with another result or argument kinds elsewhere");
        // Stores the address of the vector's element, so sites must not be changed after this
        // loop.
        prog.sites[s.addr] = &s;
    }

    analyse_program(&prog, extra);

    // Each failed function is reported before the decision to stop, so one run shows the full
    // list. With --skip-on-error they stay in prog with ok false, and codegen_write skips them.
    size_t bad = 0;
    for (RecompFunction &f : prog.funcs) {
        if (f.ok)
            continue;
        bad++;
        fprintf(stderr, "psxrecomp: %s: function %s cannot be translated: %s%s\n", opt.input.c_str(),
                hex8(f.entry).c_str(), f.error.c_str(), opt.skip_on_error ? " (skipped)" : "");
    }
    if (bad && !opt.skip_on_error) {
        fprintf(stderr, "psxrecomp: %zu untranslatable function(s); --skip-on-error leaves them out\n", bad);
        return EXIT_UNTRANSLATABLE;
    }
    // An unused site gives only a warning and does not change the exit code. The test looks for
    // the site's first address, and the binary search needs f.code in ascending order.
    for (const ChannelSite &s : sites) {
        bool used = false;
        for (const RecompFunction &f : prog.funcs)
            if (f.ok && std::binary_search(f.code.begin(), f.code.end(), s.addr)) {
                used = true;
                break;
            }
        if (!used)
            fprintf(stderr, "psxrecomp: warning: channel site %s (%s) lies in no translated function\n",
                    hex8(s.addr).c_str(), s.name.c_str());
    }

    CodegenOptions copt;
    copt.out_dir = opt.output_dir;
    copt.stem = opt.output_stem;
    copt.func_prefix = opt.func_prefix;
    copt.ext_prefix = opt.external_prefix;
    // Only the last path component is passed on, so the directory does not end up in the generated
    // file comments.
    const size_t slash = opt.input.find_last_of('/');
    copt.source_name = slash == std::string::npos ? opt.input : opt.input.substr(slash + 1);
    CodegenStats stats;
    if (codegen_write(prog, copt, &stats, &err) != 0) {
        fprintf(stderr, "psxrecomp: %s\n", err.c_str());
        return EXIT_OUTPUT;
    }
    printf("psxrecomp: %s: %zu functions (%zu skipped), %zu instructions, %zu jump tables, %zu "
           "channel sites, %zu files in %s\n",
           copt.source_name.c_str(), stats.functions, bad, stats.instructions, stats.jump_tables,
           stats.sites_used, stats.files.size(), opt.output_dir.c_str());
    return EXIT_OK;
}

} // namespace

int main(int argc, char **argv)
{
    return run(argc, argv);
}
