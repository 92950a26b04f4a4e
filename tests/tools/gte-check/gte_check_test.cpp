// gte-check on the console's recorded vectors: every register of every case equals the
// recording on both engines, or differs only where that engine's named departure explains
// it; a damaged recording is reported register by register.
#include "tools/gte-check/gte_vectors.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// The vectors are part of the repository (tests/data/gte): a missing file fails the check.
bool have_vectors(void)
{
    // Opening the file for reading is the whole test, so a file that exists but cannot be read
    // counts as missing too.
    FILE *f = fopen(GTE_VECTORS, "rb");
    if (f) fclose(f);
    return f != nullptr;
}

// A parse failure is recorded with EXPECT, because gtest's ASSERT macros need a function that
// returns void. The caller therefore goes on with whatever was loaded, and has to check the count
// or the cases it looks up.
std::vector<GteCase> load(void)
{
    std::vector<GteCase> cases;
    std::string error;
    EXPECT_EQ(gte_vectors_load(GTE_VECTORS, &cases, &error), 0) << error;
    return cases;
}

// One line of a vector file from a case.
std::string line_of(const GteCase &c)
{
    std::string s = c.name;
    // The longest piece is the command, ";0x" plus eight digits plus ";", which is 12 characters
    // and the terminator.
    char w[16];
    snprintf(w, sizeof w, ";0x%08x;", c.command);
    s += w;
    // The words of a field are separated by single spaces, so the first one is written without a
    // leading space. The whole line reads name;command;64 input words;64 expected words.
    for (int i = 0; i < 64; i++) {
        snprintf(w, sizeof w, i ? " %08x" : "%08x", c.in[i]);
        s += w;
    }
    s += ";";
    for (int i = 0; i < 64; i++) {
        snprintf(w, sizeof w, i ? " %08x" : "%08x", c.want[i]);
        s += w;
    }
    return s + "\n";
}

// Gives the first case whose name contains the fragment, or null when there is none, which callers
// must rule out before using it. The pointer leads into the caller's vector, so that vector has to
// stay alive and unchanged while the pointer is in use.
const GteCase *find(const std::vector<GteCase> &cases, const char *name_part)
{
    for (const GteCase &c : cases)
        if (c.name.find(name_part) != std::string::npos) return &c;
    return nullptr;
}

} // namespace

TEST(GteVectors, EveryDifferenceHasANamedDeparture)
{
    ASSERT_TRUE(have_vectors()) << "no vector file at " << GTE_VECTORS;
    const std::vector<GteCase> cases = load();
    // A floor on the count: with an empty or badly shortened file the loops below would compare
    // little or nothing and still pass.
    ASSERT_GT(cases.size(), 700u);
    // For each engine, how many differing registers each reason has explained, keyed by the
    // reason's text.
    std::map<std::string, int> used[GTE_ENGINE_COUNT];
    for (const GteCase &c : cases) {
        for (int e = 0; e < GTE_ENGINE_COUNT; e++) {
            uint32_t got[64];
            gte_vectors_run(c, e, got);
            for (int r = 0; r < 64; r++) {
                if (got[r] == c.want[r]) continue;
                // The whole result is handed over, not just the register's number, so an
                // explanation can depend on the values the engine produced.
                const char *why = gte_vectors_explain(c, e, r, got);
                EXPECT_NE(why, nullptr) << c.name << " " << gte_engine_name(e) << " "
                                        << gte_register_name(r) << std::hex << " got 0x" << got[r]
                                        << " want 0x" << c.want[r];
                // An unexplained register has already failed above; a null reason must not become
                // a map key, since a std::string cannot be made from it.
                if (why) used[e][why]++;
            }
        }
    }
    for (int e = 0; e < GTE_ENGINE_COUNT; e++)
        for (const auto &u : used[e])
            printf("%s: %d register(s) explained by \"%s\"\n", gte_engine_name(e), u.second,
                   u.first.c_str());
    // Each departure these vectors reach, by name; the interpreter differs only by its two.
    const std::set<std::string> runtime_expected = {
        "H reads zero-extended",
        "RES1 is not kept",
        "a written FLAG keeps bits 12-30 until the next command",
        "MAC1-MAC3 overflow bits only from MVMVA",
        "sf ignored outside OP/MVMVA/SQR/GPF/GPL",
        "RTPS/RTPT ignore lm",
        "RTPS/RTPT projection leaves MAC0 flags; depth cue on the last vertex only",
        "MVMVA mx = 3 is a zero matrix and cv = 2 adds FC",
    };
    // Looking up a reason that was never used inserts it with a count of 0, which then fails the
    // comparison. This check goes one way: a runtime reason outside the list does not fail here.
    for (const std::string &name : runtime_expected)
        EXPECT_GT(used[GTE_ENGINE_RUNTIME][name], 0) << "runtime departure never seen: " << name;
    std::set<std::string> interp_used;
    for (const auto &u : used[GTE_ENGINE_INTERP]) interp_used.insert(u.first);
    // Here the sets must be equal, so a new interpreter departure fails as surely as one the
    // vectors no longer reach.
    EXPECT_EQ(interp_used, (std::set<std::string>{"NCLIP from the projected-vertex FIFO",
                                                  "LZCR of a negative LZCS counts leading zeros"}));
}

TEST(GteVectors, ToolPassesTheRecordedFile)
{
    ASSERT_TRUE(have_vectors()) << "no vector file at " << GTE_VECTORS;
    const size_t n = load().size();
    const RunResult r = test_run({GTE_CHECK_BIN, GTE_VECTORS}, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Each case counts once per engine, hence twice the number of cases. The output is compared
    // whole, so one additional line of any kind fails the test.
    EXPECT_EQ(r.output, std::to_string(2 * n) + " passed, 0 failed\n");
}

// A damaged recording: a register outside every departure in play must fail on its engine.
TEST(GteVectors, ToolReportsEachUnexplainedRegister)
{
    ASSERT_TRUE(have_vectors()) << "no vector file at " << GTE_VECTORS;
    const std::vector<GteCase> cases = load();
    const GteCase *gpf = find(cases, "GTE 0x3d (sf=1, lm=0");
    const GteCase *nclip = find(cases, "GTE 0x06");
    const GteCase *plain = find(cases, "test 1");
    ASSERT_TRUE(gpf && nclip && plain);
    // The damage goes into copies, leaving the recorded cases intact; the plain case is also
    // written undamaged, as the control.
    GteCase bad_gpf = *gpf, bad_nclip = *nclip, bad_flag = *plain;
    // XOR flips a bit of the expected word, so it is sure to change whatever was recorded. Both
    // engines are compared with that same word, so each damaged case should fail twice.
    bad_gpf.want[25] ^= 1;       // MAC1: no departure in play for GPF with sf = 1
    bad_nclip.want[9] ^= 0x100;  // IR1: NCLIP's FIFO departure covers MAC0 alone
    bad_flag.want[63] ^= 0x1000; // FLAG bit 12 of a plain write: only bit 31 may differ
    const std::string dir = test_make_dir("gte-check");
    test_write_file(dir + "/damaged.txt", "# damaged copies\n" + line_of(*plain) + line_of(bad_gpf) +
                                              line_of(bad_nclip) + line_of(bad_flag));
    const RunResult r = test_run({GTE_CHECK_BIN, dir + "/damaged.txt"}, test_home());
    EXPECT_EQ(r.exit_code, 1);
    // The space after the register's name makes the match cover the full name. The FLAG lines come
    // from the damaged copy, which shares its name with the good one.
    const std::string lines[] = {
        gpf->name + ": runtime: MAC1 ", gpf->name + ": interp: MAC1 ",
        nclip->name + ": runtime: IR1 ", nclip->name + ": interp: IR1 ",
        plain->name + ": runtime: FLAG ", plain->name + ": interp: FLAG ",
    };
    for (const std::string &l : lines) EXPECT_NE(r.output.find(l), std::string::npos) << l << "\n" << r.output;
    // Four cases on two engines give eight results: the good copy passes 2 and the three damaged
    // ones fail 6. The leading newline keeps a count such as "12 passed" from matching.
    EXPECT_NE(r.output.find("\n2 passed, 6 failed\n"), std::string::npos) << r.output;
}

// "sf ignored" accepts only the console's own sf = 1 answer, not any value.
TEST(GteVectors, ModelDeparturesCheckTheValue)
{
    ASSERT_TRUE(have_vectors()) << "no vector file at " << GTE_VECTORS;
    const std::vector<GteCase> cases = load();
    const GteCase *dpcs = find(cases, "GTE 0x10 (sf=0, lm=0");
    ASSERT_TRUE(dpcs);
    uint32_t got[64];
    gte_vectors_run(*dpcs, GTE_ENGINE_RUNTIME, got);
    // An explanation is only asked for where the values differ, so the case must really show a
    // difference before the next check means anything.
    ASSERT_NE(got[25], dpcs->want[25]) << "the runtime shifts where the console does not";
    EXPECT_STREQ(gte_vectors_explain(*dpcs, GTE_ENGINE_RUNTIME, 25, got),
                 "sf ignored outside OP/MVMVA/SQR/GPF/GPL");
    // Case, engine and register stay the same and only the value moves by one bit, so losing the
    // explanation proves that the value itself is examined.
    got[25] ^= 1;
    EXPECT_EQ(gte_vectors_explain(*dpcs, GTE_ENGINE_RUNTIME, 25, got), nullptr);
}

TEST(GteVectors, BadFiles)
{
    const std::string dir = test_make_dir("gte-check-bad");
    RunResult r = test_run({GTE_CHECK_BIN, dir + "/missing.txt"}, test_home());
    // Status 2 is for input that cannot be opened or parsed; registers that differ give 1.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("gte-check: cannot open"), std::string::npos) << r.output;

    std::string words;
    for (int i = 0; i < 64; i++) words += i ? " 0" : "0";
    const std::string good = "a;1;" + words + ";" + words;
    // Each text breaks one rule of the format. Dropping the first two characters of words, "0 ",
    // leaves 63 of them. The last row puts a good record before the faulty one, to show that
    // records already read are discarded too.
    const struct { const char *what; std::string text; } bad[] = {
        {"no command", "a;\n"},
        {"no name", ";1;" + words + ";" + words + "\n"},
        {"63 input words", "a;1;" + words.substr(2) + ";" + words + "\n"},
        {"65 expected words", good + " 0\n"},
        {"a word of nine digits", "a;0x123456789;" + words + ";" + words + "\n"},
        {"trailing text", "# ok\n\n" + good + "\n" + good + " x\n"},
    };
    std::vector<GteCase> ok;
    std::string ok_error;
    // The unbroken line has to parse, or the rejections below could come from a fault in the
    // shared text. It has no final newline, so the last line of a file may lack one.
    ASSERT_EQ(gte_vectors_parse(good.data(), good.size(), &ok, &ok_error), 0) << ok_error;
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<GteCase> cases;
        std::string error;
        EXPECT_EQ(gte_vectors_parse(b.text.data(), b.text.size(), &cases, &error), -1);
        EXPECT_TRUE(cases.empty());
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    }
    test_write_file(dir + "/bad.txt", "# header\nx;1;2;3\n");
    r = test_run({GTE_CHECK_BIN, dir + "/bad.txt"}, test_home());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("bad.txt: line 2:"), std::string::npos) << r.output;
}
