// tests/tools/psxrecomp/lists_test.cpp: the three list formats of tools/psxrecomp/README.md,
// which the demo game's build writes: the README's examples parse as documented, and each kind
// of malformed line is refused with its line number.
#include "tools/psxrecomp/inputs.h"

#include <gtest/gtest.h>

namespace {

// Checks the three list parsers in the same two steps. A well-formed text must return 0 and fill
// the vector with the expected entries, then a table of malformed texts must each return -1 with a
// message containing the given reason. The reasons are matched as substrings, so a test pins the
// line number and the key words but not the whole message. The tests share no state.
TEST(PsxRecompLists, ExternalSymbols)
{
    std::vector<ExternalSymbol> syms;
    std::string err;
    // The accepted text mixes spellings on purpose: spaces around = or none, hex or decimal, a
    // comment after a value, an empty last line. Decimal 2147483648 is 2^31, so VSync must come
    // out as 0x80000000.
    ASSERT_EQ(parse_external_symbols("# SDK functions\n[functions]\nCdRead = 0x8005BA80\nVSync=2147483648\n"
                                     "func_8005B9F8 = 0x8005B9F8   # stub\n\n",
                                     &syms, &err),
              0)
        << err;
    ASSERT_EQ(syms.size(), 3u);
    EXPECT_EQ(syms[0].name, "CdRead");
    EXPECT_EQ(syms[0].addr, 0x8005BA80u);
    EXPECT_EQ(syms[1].addr, 0x80000000u);
    EXPECT_EQ(syms[2].name, "func_8005B9F8");

    // Names and addresses must each be unique, so two names for one address fail as well.
    // 0x100000000 is 2^32, one more than 32 bits can hold.
    const struct {
        const char *text, *line_and_reason;
    } bad[] = {
        {"CdRead = 0x8005BA80\n", "1: entry before"},
        {"[functions]\n[data]\n", "2: expected one table header"},
        {"[functions]\n2Cd = 0x80000000\n", "2: '2Cd' is not a C identifier"},
        {"[functions]\nCdRead = 0x80000002\n", "2: address 0x80000002 is not word-aligned"},
        {"[functions]\nCdRead = 0x1_0000\n", "2: '0x1_0000' is not a 32-bit number"},
        {"[functions]\nCdRead = 0x100000000\n", "is not a 32-bit number"},
        {"[functions]\nA = 0x80000000\nA = 0x80000004\n", "3: name A listed twice"},
        {"[functions]\nA = 0x80000000\nB = 0x80000000\n", "3: address 0x80000000 listed twice"},
        {"[functions]\nCdRead\n", "2: expected NAME = ADDRESS"},
    };
    for (const auto &b : bad) {
        // Without this, a message left by the previous row could satisfy the search below.
        err.clear();
        EXPECT_EQ(parse_external_symbols(b.text, &syms, &err), -1) << b.text;
        EXPECT_NE(err.find(b.line_and_reason), std::string::npos) << b.text << " -> " << err;
    }
}

// Unlike external symbols, a repeated address is no error here: the second 0x800168DC is dropped
// and the first-seen order stays. Indentation, a trailing comment and a CR before the line end are
// accepted too.
TEST(PsxRecompLists, ExtraFunctions)
{
    std::vector<uint32_t> addrs;
    std::string err;
    ASSERT_EQ(parse_extra_funcs("# entries\n0x800168DC\n  0x800189F0    # tracer\r\n0x800168DC\n2147483652\n",
                                &addrs, &err),
              0)
        << err;
    EXPECT_EQ(addrs, (std::vector<uint32_t>{0x800168DCu, 0x800189F0u, 0x80000004u})); // repeats count once
    const struct {
        const char *text, *reason;
    } bad[] = {
        {"0x800168DC 0x800189F0\n", "1: expected one address per line"},
        {"\n\n0x800168DE\n", "3: address 0x800168DE is not word-aligned"},
        {"func_800168DC\n", "1: 'func_800168DC' is not a 32-bit number"},
    };
    for (const auto &b : bad) {
        err.clear();
        EXPECT_EQ(parse_extra_funcs(b.text, &addrs, &err), -1) << b.text;
        EXPECT_NE(err.find(b.reason), std::string::npos) << b.text << " -> " << err;
    }
}

// A site line is an address, a name, a result register or -, then arguments and an optional
// span=N. Registers are stored by number, whichever spelling the line uses.
TEST(PsxRecompLists, ChannelSites)
{
    std::vector<ChannelSite> sites;
    std::string err;
    ASSERT_EQ(parse_channel_sites("0x80031A5C  psx_runtime_cone_widen_permoby  v0  a0 a1 a2 a3\n"
                                  "0x80031B10  psx_runtime_mwasdrawn_store     -   cpu s1+0x2E v0\n"
                                  "0x80040C24  psx_runtime_part_cull_4vert     t1  t1  span=2   # pair\n"
                                  "0x80040D00  psx_runtime_sparkle_canon_sx    $31 sp-8 $8 r9 7\n",
                                  &sites, &err),
              0)
        << err;
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(sites[0].result, 2);
    EXPECT_EQ(sites[0].args.size(), 4u);
    EXPECT_EQ(sites[0].args[3].reg, 7);
    // A - means the site has no result, stored as -1 because 0 is a register number.
    EXPECT_EQ(sites[1].result, -1);
    EXPECT_EQ(sites[1].args[0].kind, SiteArg::CPU);
    EXPECT_EQ(sites[1].args[1].kind, SiteArg::REG);
    EXPECT_EQ(sites[1].args[1].reg, 17);
    EXPECT_EQ(sites[1].args[1].value, 0x2Eu);
    EXPECT_EQ(sites[2].span, 2u);
    EXPECT_EQ(sites[3].result, 31);
    EXPECT_EQ(sites[3].args[0].reg, 29);
    EXPECT_EQ(sites[3].args[0].value, 0xFFFFFFF8u); // sp - 8
    // $8 and r9 name registers by number, while the bare 7 after them is a constant and not
    // register 7.
    EXPECT_EQ(sites[3].args[1].reg, 8);
    EXPECT_EQ(sites[3].args[2].reg, 9);
    EXPECT_EQ(sites[3].args[3].kind, SiteArg::CONST);
    EXPECT_EQ(sites[3].args[3].value, 7u);

    const struct {
        const char *text, *reason;
    } bad[] = {
        {"0x80031A5C psx_runtime_x\n", "1: expected ADDRESS NAME RESULT"},
        {"0x80031A5E psx_runtime_x v0\n", "1: '0x80031A5E' is not a word-aligned address"},
        {"0x80031A5C psx-runtime v0\n", "1: 'psx-runtime' is not a C identifier"},
        {"0x80031A5C psx_runtime_x r32\n", "1: result 'r32' is neither a register nor -"},
        {"0x80031A5C psx_runtime_x v0 s1+q\n", "1: bad argument 's1+q'"},
        {"0x80031A5C psx_runtime_x v0 span=0\n", "1: span must be 1..64"},
        {"0x80031A5C psx_runtime_x v0 a0 a0 a0 a0 a0 a0 a0 a0 a0\n", "1: at most 8 arguments"},
        {"0x80031A5C x v0 span=2\n0x80031A60 y -\n", "2: overlaps the site of line 1"},
    };
    for (const auto &b : bad) {
        err.clear();
        EXPECT_EQ(parse_channel_sites(b.text, &sites, &err), -1) << b.text;
        EXPECT_NE(err.find(b.reason), std::string::npos) << b.text << " -> " << err;
    }
}

} // namespace
