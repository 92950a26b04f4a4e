// The sub-tick view on the run's real CPU context and guest RAM: staging and its limits, the
// ten callbacks and their restoration, writes and reads through the view, the switches, the
// exit report, the present hook wrapper, and a seeded property case of random accesses.
#include "core/host/base/env_switches.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_runtime.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

const uint32_t BASE = 0x80010000u; // a stretch of RAM the tests pattern and stage

void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_switches_reread();
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool has(const std::string &text, const std::string &what) { return count_of(text, what) > 0; }

// Guest RAM and the scratchpad, FNV-1a.
uint64_t memory_hash(void)
{
    uint64_t h = 1469598103934665603ull;
    for (const uint8_t *p : {psx_ram_base(), psx_scratchpad_base()}) {
        const uint32_t n = p == psx_ram_base() ? PSX_RAM_BYTES : PSX_SCRATCHPAD_BYTES;
        for (uint32_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

uint32_t ram32(uint32_t addr) { return psx_read32(nullptr, addr); }

// Callbacks of the test's own in the context before a present: the view must put exactly
// these back, and calls it does not serve must reach them.
int s_saved_calls;
uint32_t own_read32(CPUState *c, uint32_t a) { s_saved_calls++; return psx_read32(c, a); }
void own_write32(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; psx_write32(c, a, v); }
uint32_t own_read16(CPUState *c, uint32_t a) { s_saved_calls++; return psx_read16(c, a); }
void own_write16(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; psx_write16(c, a, v); }
uint32_t own_read8(CPUState *c, uint32_t a) { s_saved_calls++; return psx_read8(c, a); }
void own_write8(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; psx_write8(c, a, v); }
uint32_t own_lwl(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; return psx_lwl(c, a, v); }
uint32_t own_lwr(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; return psx_lwr(c, a, v); }
void own_swl(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; psx_swl(c, a, v); }
void own_swr(CPUState *c, uint32_t a, uint32_t v) { s_saved_calls++; psx_swr(c, a, v); }
const PsxMemoryCallbacks OWN = {own_read32, own_write32, own_read16, own_write16, own_read8,
                                own_write8, own_lwl,     own_lwr,    own_swl,     own_swr};

PsxMemoryCallbacks callbacks_of(const CPUState *c)
{
    return {c->read32, c->write32, c->read16, c->write16, c->read8,
            c->write8, c->lwl,     c->lwr,    c->swl,     c->swr};
}

// Which of the ten slots equal want's.
std::vector<int> same_slots(const PsxMemoryCallbacks &have, const PsxMemoryCallbacks &want)
{
    const void *h[10] = {(void *)have.read32, (void *)have.write32, (void *)have.read16,
                         (void *)have.write16, (void *)have.read8, (void *)have.write8,
                         (void *)have.lwl, (void *)have.lwr, (void *)have.swl, (void *)have.swr};
    const void *w[10] = {(void *)want.read32, (void *)want.write32, (void *)want.read16,
                         (void *)want.write16, (void *)want.read8, (void *)want.write8,
                         (void *)want.lwl, (void *)want.lwr, (void *)want.swl, (void *)want.swr};
    std::vector<int> same;
    for (int i = 0; i < 10; i++)
        if (h[i] == w[i]) same.push_back(i);
    return same;
}

class SubtickView : public testing::Test {
  protected:
    CPUState *cpu = nullptr;
    void SetUp() override
    {
        for (const char *s : {"TINDREL_SUBTICK_VIEW", "TINDREL_SUBTICK_WRITE_TRACE"}) unsetenv(s);
        env_switches_reread();
        cpu = psx_cpu_context();
        psx_cpu_reset(cpu);
        subtick_view_reset_for_tests();
        // A pattern no two neighbouring words share.
        for (uint32_t i = 0; i < 0x10000; i++) psx_ram_base()[(BASE & 0x1FFFFF) + i] = (uint8_t)(i * 7 + 3);
        s_saved_calls = 0;
    }
    void TearDown() override
    {
        subtick_view_end(cpu);
        subtick_view_reset_for_tests();
        psx_cpu_reset(cpu);
        for (const char *s : {"TINDREL_SUBTICK_VIEW", "TINDREL_SUBTICK_WRITE_TRACE"}) unsetenv(s);
        env_switches_reread();
    }
    std::string report(void)
    {
        return test_capture_stderr([] { subtick_view_report(); });
    }
};

// Writes inside a staged span land in the staging and are read back; guest RAM keeps its bytes.
// An access that runs past the span's end is not the span's: it reads RAM.
TEST_F(SubtickView, WritesInsideASpanStayInTheStaging)
{
    const uint32_t a = BASE + 0x100, before = ram32(a + 16), edge = psx_read16(nullptr, a + 63);
    subtick_view_begin(cpu);
    uint8_t *staged = (uint8_t *)subtick_view_stage(a, 64);
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(memcmp(staged, psx_guest_ptr(a), 64), 0) << "the canonical bytes are copied in";
    cpu->write32(cpu, a + 16, 0xDEADBEEFu);
    EXPECT_EQ(ram32(a + 16), before) << "guest RAM keeps its value";
    EXPECT_EQ(cpu->read32(cpu, a + 16), 0xDEADBEEFu);
    uint32_t in_staging;
    memcpy(&in_staging, staged + 16, 4);
    EXPECT_EQ(in_staging, 0xDEADBEEFu);

    cpu->write8(cpu, a + 63, 0x5A); // the span's last byte
    EXPECT_EQ(cpu->read8(cpu, a + 63), 0x5Au);
    EXPECT_EQ(cpu->read16(cpu, a + 63), edge) << "a read16 straddling the span's end reads RAM";
    EXPECT_EQ(subtick_view_ptr(a + 16), staged + 16);
    EXPECT_EQ(subtick_view_ptr(a + 64), psx_guest_ptr(a + 64)) << "past the span: guest RAM";

    uint32_t spans, served, through;
    subtick_view_counters(&spans, &served, &through);
    EXPECT_EQ(spans, 1u);
    EXPECT_EQ(served, 3u) << "read32, read8 and the pointer inside the span";
    EXPECT_EQ(through, 0u);
    EXPECT_EQ(subtick_view_staged_writes(), 2u);
    subtick_view_end(cpu);

    EXPECT_FALSE(subtick_view_active());
    EXPECT_EQ(subtick_view_find_span(a), -1) << "the staging is forgotten at the end";
    EXPECT_EQ(cpu->read32(cpu, a + 16), before);
    subtick_view_begin(cpu);
    EXPECT_EQ(subtick_view_find_span(a), -1) << "the last present's spans are not the next one's";
    EXPECT_EQ(cpu->read32(cpu, a + 16), before);
    EXPECT_EQ(subtick_view_present_count(), 2u);
}

// The range pointer: one staged span, or guest memory with no span in it; anything that would
// mix the two, or run past the end of a mapping, is left to the callbacks.
TEST_F(SubtickView, RangePointer)
{
    EXPECT_EQ(subtick_view_range_ptr(BASE, 64), psx_guest_ptr(BASE)) << "no present: guest RAM";
    EXPECT_EQ(subtick_view_range_ptr(BASE, 0), nullptr);
    EXPECT_EQ(subtick_view_range_ptr(0x801FFFF8u, 8), psx_guest_ptr(0x801FFFF8u));
    EXPECT_EQ(subtick_view_range_ptr(0x801FFFF8u, 12), nullptr) << "past the end of RAM";
    subtick_view_begin(cpu);
    uint8_t *span = (uint8_t *)subtick_view_stage(BASE + 0x100, 64);
    ASSERT_NE(span, nullptr);
    const struct {
        const char *what;
        uint32_t addr, length;
        const void *want;
    } cases[] = {
        {"inside the span", BASE + 0x108, 56, span + 8},
        {"the whole span", BASE + 0x100, 64, span},
        {"past the span's end", BASE + 0x108, 60, nullptr},
        {"RAM with the span inside it", BASE + 0xF0, 0x60, nullptr},
        {"RAM reaching into the span", BASE + 0xF0, 0x14, nullptr},
        {"RAM before the span", BASE + 0x80, 0x80, psx_guest_ptr(BASE + 0x80)},
        {"RAM after the span", BASE + 0x140, 0x40, psx_guest_ptr(BASE + 0x140)},
        {"unmapped", 0x1F000000u, 16, nullptr},
    };
    for (const auto &c : cases) EXPECT_EQ(subtick_view_range_ptr(c.addr, c.length), c.want) << c.what;
    // A later span over the first one's start: the first's tail alone is still one place.
    uint8_t *over = (uint8_t *)subtick_view_stage(BASE + 0xF0, 0x20);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(subtick_view_range_ptr(BASE + 0x100, 64), nullptr);
    EXPECT_EQ(subtick_view_range_ptr(BASE + 0x110, 0x30), span + 0x10);
    EXPECT_EQ(subtick_view_range_ptr(BASE + 0xF8, 0x10), over + 8);
    subtick_view_end(cpu);
}

// A span over a 1 KiB boundary serves reads on both sides of it; on the span's pages the bytes
// it does not hold, and the KSEG1 mirror of the bytes it does, read guest RAM.
TEST_F(SubtickView, ASpanOverAPageBoundary)
{
    const uint32_t a = BASE + 0x3F0;
    subtick_view_begin(cpu);
    ASSERT_NE(subtick_view_stage(a, 0x20), nullptr);
    cpu->write32(cpu, a + 4, 0x11111111u);
    cpu->write32(cpu, a + 0x18, 0x22222222u);
    const struct {
        const char *what;
        uint32_t addr, want;
    } cases[] = {
        {"first page, in the span", a + 4, 0x11111111u},
        {"second page, in the span", a + 0x18, 0x22222222u},
        {"first page, before the span", a - 0x10, ram32(a - 0x10)},
        {"second page, after the span", a + 0x20, ram32(a + 0x20)},
        {"the mirror of a staged word", (a + 0x18) | 0xA0000000u, ram32(a + 0x18)},
    };
    for (const auto &c : cases) EXPECT_EQ(cpu->read32(cpu, c.addr), c.want) << c.what;
    EXPECT_GE(subtick_view_find_span(a + 0x1C), 0);
    EXPECT_EQ(subtick_view_find_span(a + 0x20), -1);
    subtick_view_end(cpu);
}

// Which stage requests get a copy, which the same one, and which are refused (and counted).
TEST_F(SubtickView, StageRequests)
{
    EXPECT_EQ(subtick_view_stage(BASE, 16), nullptr) << "outside a present";
    subtick_view_begin(cpu);
    uint8_t *span = (uint8_t *)subtick_view_stage(BASE, 64);
    ASSERT_NE(span, nullptr);
    const struct {
        const char *what;
        uint32_t addr, length;
        const uint8_t *want; // null: refused
        int counted;
    } cases[] = {
        {"the same range again", BASE, 64, span, 0},
        {"a range inside it", BASE + 8, 56, span + 8, 0},
        {"no bytes", BASE + 0x400, 0, nullptr, 0},
        {"begins in the span, ends past it", BASE + 60, 8, nullptr, 1},
        {"unmapped", 0x1F000000u, 16, nullptr, 1},
        {"address 0", 0, 4, nullptr, 1},
        {"runs past the end of RAM", 0x801FFFF8u, 16, nullptr, 1},
        {"wraps past the top of the address space", 0xFFFFFFF0u, 0x20, nullptr, 1},
        {"past the end of the scratchpad", 0x1F8003F0u, 32, nullptr, 1},
    };
    int refusals = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(subtick_view_stage(c.addr, c.length), c.want);
        refusals += c.counted;
    }
    uint32_t spans;
    subtick_view_counters(&spans, nullptr, nullptr);
    EXPECT_EQ(spans, 1u) << "no refused request made a span";

    // A range that begins before the span and reaches into it is a span of its own, and the
    // latest span wins where they overlap; the scratchpad stages too.
    uint8_t *over = (uint8_t *)subtick_view_stage(BASE - 16, 32);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(subtick_view_find_span(BASE + 8), 1);
    EXPECT_EQ(subtick_view_find_span(BASE + 16), 0);
    EXPECT_EQ(subtick_view_find_span(BASE - 17), -1);
    EXPECT_NE(subtick_view_stage(0x1F800000u + 0x3F0, 16), nullptr);
    subtick_view_end(cpu);
    char line[160];
    snprintf(line, sizeof line, "%d stage() refusal(s) -- that many producer writes went to guest "
             "RAM instead of the view", refusals);
    EXPECT_TRUE(has(report(), line)) << report();
}

// The present's 2048 spans and 256 KiB: a request past either is refused, and the warning
// comes once in the process, not once per present.
TEST_F(SubtickView, StagingLimitsWarnOncePerProcess)
{
    const struct {
        const char *what;
        std::vector<uint32_t> lengths; // staged one after the other, 32 bytes apart at least
        const char *warning;
    } cases[] = {
        {"2048 spans", std::vector<uint32_t>(2048, 1),
         "staging exhausted (2048 spans, 2048/262144 bytes)"},
        {"256 KiB", {262000, 100, 44}, "staging exhausted (3 spans, 262144/262144 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        subtick_view_reset_for_tests();
        const std::string out = test_capture_stderr([&] {
            for (int present = 0; present < 2; present++) {
                subtick_view_begin(cpu);
                uint32_t at = BASE;
                for (uint32_t n : c.lengths) {
                    EXPECT_NE(subtick_view_stage(at, n), nullptr) << "at " << std::hex << at;
                    at += (n + 31) / 32 * 32 + 32;
                }
                EXPECT_EQ(subtick_view_stage(at, 1), nullptr) << "one byte past the limit";
                subtick_view_end(cpu);
            }
        });
        EXPECT_EQ(count_of(out, "staging exhausted"), 1) << out;
        EXPECT_TRUE(has(out, std::string(c.warning) +
                                 " — regions past this point stay canonical this present"))
            << out;
        EXPECT_TRUE(has(report(), "2 stage() refusal(s)"));
    }
}

// The ten callbacks: the view's while a present runs (calls it does not serve reach the saved
// ones), exactly the saved ones afterwards; a second end, and a begin while one is open, never
// leave the view's callbacks behind.
TEST_F(SubtickView, EndPutsBackExactlyTheSavedCallbacks)
{
    cpu->read32 = OWN.read32;
    cpu->write32 = OWN.write32;
    cpu->read16 = OWN.read16;
    cpu->write16 = OWN.write16;
    cpu->read8 = OWN.read8;
    cpu->write8 = OWN.write8;
    cpu->lwl = OWN.lwl;
    cpu->lwr = OWN.lwr;
    cpu->swl = OWN.swl;
    cpu->swr = OWN.swr;
    psx_cpu_note_callbacks(cpu);
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

    subtick_view_begin(cpu);
    EXPECT_TRUE(subtick_view_active());
    EXPECT_EQ(same_slots(callbacks_of(cpu), OWN), std::vector<int>{}) << "all ten are the view's";
    const uint32_t v = cpu->read32(cpu, BASE);
    EXPECT_EQ(v, ram32(BASE));
    EXPECT_EQ(s_saved_calls, 1) << "an unstaged read goes to the saved callback";
    subtick_view_end(cpu);
    EXPECT_EQ(same_slots(callbacks_of(cpu), OWN), all);
    subtick_view_end(cpu);
    EXPECT_EQ(same_slots(callbacks_of(cpu), OWN), all) << "ending twice changes nothing";

    subtick_view_begin(cpu);
    subtick_view_begin(cpu);
    subtick_view_end(cpu);
    EXPECT_EQ(same_slots(callbacks_of(cpu), OWN), all) << "begin while open";

    subtick_view_begin(cpu);
    subtick_view_end(nullptr);
    EXPECT_FALSE(subtick_view_active());
    subtick_view_end(cpu);
    EXPECT_EQ(same_slots(callbacks_of(cpu), OWN), all) << "an end without the context, then with";
    EXPECT_EQ(cpu->fast_ram_bytes, 0u) << "the test's callbacks are not the defaults";
}

// Compiled code accesses RAM in place only while the context's word says the callbacks are the
// defaults: the view clears it for the present and sets it again when it puts the defaults back.
TEST_F(SubtickView, CompiledCodeSeesTheSwap)
{
    ASSERT_EQ(cpu->fast_ram_bytes, PSX_CPU_FAST_RAM_BYTES);
    subtick_view_begin(cpu);
    EXPECT_EQ(cpu->fast_ram_bytes, 0u);
    subtick_view_end(cpu);
    EXPECT_EQ(cpu->fast_ram_bytes, PSX_CPU_FAST_RAM_BYTES);
    EXPECT_EQ(same_slots(callbacks_of(cpu), psx_memory_defaults).size(), 10u);
}

// subtick_view_write: everything dropped outside a present; across staged and unstaged
// granules it stages the rest; the part that does not map is dropped, and reads as zeros.
TEST_F(SubtickView, WritesAndReadsThroughTheView)
{
    uint8_t bytes[96];
    for (int i = 0; i < 96; i++) bytes[i] = (uint8_t)(0xA0 + i);
    const uint64_t hash = memory_hash();
    EXPECT_EQ(subtick_view_write(BASE, bytes, 96), 96u) << "outside a present";
    EXPECT_EQ(subtick_view_dropped_bytes(), 96u);

    subtick_view_begin(cpu);
    const uint8_t *mid = (const uint8_t *)subtick_view_stage(BASE + 32, 32);
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(subtick_view_write(BASE + 16, bytes, 96), 0u);
    EXPECT_EQ(memcmp(mid, bytes + 16, 32), 0) << "the staged span took its part";
    for (uint32_t at : {BASE + 16, BASE + 31, BASE + 64, BASE + 111})
        EXPECT_GE(subtick_view_find_span(at), 0) << std::hex << at;
    EXPECT_EQ(subtick_view_find_span(BASE + 112), -1);
    uint8_t back[128];
    subtick_view_read(BASE, back, 128);
    EXPECT_EQ(memcmp(back, psx_guest_ptr(BASE), 16), 0);
    EXPECT_EQ(memcmp(back + 16, bytes, 96), 0);
    EXPECT_EQ(memcmp(back + 112, (const uint8_t *)psx_guest_ptr(BASE) + 112, 16), 0);
    EXPECT_EQ(cpu->read32(cpu, BASE + 16 + 40), 0xCBCAC9C8u) << "the callbacks see it too";

    // A span that begins inside a granule takes its part of a write that starts before it.
    const uint8_t *inner = (const uint8_t *)subtick_view_stage(BASE + 0x210, 8);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(subtick_view_write(BASE + 0x200, bytes, 32), 0u);
    EXPECT_EQ(memcmp(inner, bytes + 16, 8), 0);
    EXPECT_EQ(cpu->read32(cpu, BASE + 0x214), 0xB7B6B5B4u);

    // The last 16 bytes of RAM stage; the 16 past its end do not map.
    EXPECT_EQ(subtick_view_write(0x801FFFF0u, bytes, 32), 16u);
    subtick_view_read(0x801FFFF0u, back, 32);
    EXPECT_EQ(memcmp(back, bytes, 16), 0);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(memcmp(back + 16, zeros, 16), 0) << "an unmapped chunk reads as zeros";
    // From unmapped guest addresses into the scratchpad: only the unmapped part is dropped.
    EXPECT_EQ(subtick_view_write(0x1F7FFFE0u, bytes, 64), 32u);
    subtick_view_read(0x1F800000u, back, 32);
    EXPECT_EQ(memcmp(back, bytes + 32, 32), 0);
    subtick_view_end(cpu);

    EXPECT_EQ(memory_hash(), hash) << "guest memory never saw the writes";
    EXPECT_EQ(subtick_view_dropped_bytes(), 96u + 16u + 32u);
    EXPECT_TRUE(has(report(), "144 byte(s) of producer output could not be staged and were "
                              "DROPPED -- that range shows canonical bytes this present"));
}

// swl and swr write guest RAM and enter the address set; lwl and lwr read canonical bytes and
// count a hit on a span; the report's four lines carry the counts.
TEST_F(SubtickView, UnalignedAccessesAndTheReport)
{
    subtick_view_begin(cpu);
    ASSERT_NE(subtick_view_stage(BASE, 16), nullptr);
    const uint32_t canonical = cpu->lwr(cpu, BASE + 4, 0);
    cpu->write32(cpu, BASE + 4, 0x11223344u);
    EXPECT_EQ(cpu->lwr(cpu, BASE + 4, 0), canonical) << "lwr reads the canonical bytes";
    EXPECT_EQ(cpu->lwl(cpu, BASE + 7, 0), psx_lwl(nullptr, BASE + 7, 0));
    cpu->lwl(cpu, BASE + 0x103, 0); // no span there: not counted

    cpu->swl(cpu, BASE + 0x201, 0xAABBCCDDu);
    cpu->swr(cpu, BASE + 0x202, 0xAABBCCDDu);
    EXPECT_EQ(psx_read16(nullptr, BASE + 0x202), 0xCCDDu) << "swr reached RAM";
    cpu->write16(cpu, BASE + 0x300, 0x7777);
    cpu->write16(cpu, BASE + 0x300, 0x7777);
    EXPECT_EQ(psx_read16(nullptr, BASE + 0x300), 0x7777u) << "an unstaged write goes through";
    EXPECT_EQ(subtick_view_stage(BASE + 8, 16), nullptr); // refused: runs past the span
    uint8_t two[2] = {1, 2};
    subtick_view_end(cpu);
    EXPECT_EQ(subtick_view_write(BASE, two, 2), 2u);

    uint32_t through;
    subtick_view_counters(nullptr, nullptr, &through);
    EXPECT_EQ(through, 4u);
    const std::string out = report();
    const char *lines[] = {
        "1 stage() refusal(s) -- that many producer writes went to guest RAM instead of the view",
        "2 byte(s) of producer output could not be staged and were DROPPED -- that range shows "
        "canonical bytes this present",
        "3 unaligned load(s) hit a staged span and read CANONICAL bytes -- lwl/lwr are not "
        "served from staging",
        "3 distinct guest address(es) written during sub-tick presents:",
        "  [80010201] x1", "  [80010202] x1", "  [80010300] x2",
    };
    for (const char *l : lines) EXPECT_TRUE(has(out, l)) << l << "\n" << out;
    EXPECT_LT(out.find("[80010201]"), out.find("[80010300]")) << "in the order first written";

    // The native renderer's shutdown (here never brought up) gives the counts, then the report.
    const std::string shutdown = test_capture_stderr([] { native_shutdown(); });
    const size_t counts = shutdown.find(
        "presents=1 staged_spans=1 served_reads=0 (last present); cpu_writes_while_open=4 "
        "writes_into_staging=1 poke_dropped=2");
    EXPECT_NE(counts, std::string::npos) << shutdown;
    EXPECT_LT(counts, shutdown.find(lines[0])) << shutdown;
    EXPECT_TRUE(has(shutdown, lines[6])) << shutdown;

    subtick_view_reset_for_tests();
    EXPECT_EQ(report(), "") << "nothing to report";
}

// The address set keeps 256 addresses; more are counted and the heading says so.
TEST_F(SubtickView, AddressSetOverflow)
{
    subtick_view_begin(cpu);
    for (uint32_t i = 0; i < 300; i++) cpu->write8(cpu, BASE + i, 0);
    subtick_view_end(cpu);
    const std::string out = report();
    EXPECT_TRUE(has(out, "256 distinct guest address(es) written during sub-tick presents (set "
                         "full, more elided):"))
        << out;
    EXPECT_EQ(count_of(out, "] x1"), 256);
    EXPECT_TRUE(has(out, "  [800100ff] x1"));
    EXPECT_FALSE(has(out, "[80010100]"));
}

// TINDREL_SUBTICK_VIEW=0: no stage request is ever granted, with one warning; writes through
// the view are dropped. TINDREL_SUBTICK_WRITE_TRACE: the first 16 word writes that go through
// in each present are named.
TEST_F(SubtickView, Switches)
{
    set_switch("TINDREL_SUBTICK_VIEW", "0");
    std::string out = test_capture_stderr([&] {
        for (int present = 0; present < 2; present++) {
            subtick_view_begin(cpu);
            EXPECT_EQ(subtick_view_stage(BASE, 4), nullptr);
            EXPECT_EQ(subtick_view_stage(BASE + 64, 1), nullptr);
            uint8_t b[4] = {};
            EXPECT_EQ(subtick_view_write(BASE, b, 4), 4u);
            subtick_view_end(cpu);
        }
    });
    EXPECT_EQ(count_of(out, "DISABLED — producers write guest RAM directly (legacy path)"), 1)
        << out;
    for (const char *v : {"1", "", "no"}) {
        SCOPED_TRACE(v);
        set_switch("TINDREL_SUBTICK_VIEW", v);
        subtick_view_begin(cpu);
        EXPECT_NE(subtick_view_stage(BASE, 4), nullptr);
        subtick_view_end(cpu);
    }

    set_switch("TINDREL_SUBTICK_WRITE_TRACE", "1");
    out = test_capture_stderr([&] {
        for (int present = 0; present < 2; present++) {
            subtick_view_begin(cpu);
            cpu->write8(cpu, BASE + 0x800, 1); // a write-through, but not a word's
            for (uint32_t i = 0; i < 20; i++) cpu->write32(cpu, BASE + 0x400 + 4 * i, 0x100 + i);
            subtick_view_end(cpu);
        }
    });
    EXPECT_EQ(count_of(out, "guest write during present: "), 30) << out;
    EXPECT_EQ(count_of(out, "guest write during present: [80010438] <- 0000010e"), 2) << out;
    EXPECT_FALSE(has(out, "[8001043c]")) << "the 17th write-through of the present";
    for (const char *v : {"0", "00", ""}) {
        set_switch("TINDREL_SUBTICK_WRITE_TRACE", v);
        out = test_capture_stderr([&] {
            subtick_view_begin(cpu);
            cpu->write32(cpu, BASE + 0x400, 1);
            subtick_view_end(cpu);
        });
        EXPECT_FALSE(has(out, "guest write during present")) << v;
    }
}

// The present hook wrapper: installed as the renderer's present hook; the frame hook runs
// inside the view, and the present is marked in-between.
int s_hook_runs;
uint32_t s_hook_saw_ram;
void frame_hook(CPUState *c)
{
    s_hook_runs++;
    EXPECT_TRUE(subtick_view_active());
    ASSERT_NE(subtick_view_stage(BASE, 8), nullptr);
    c->write32(c, BASE, 0x0BADF00Du);
    s_hook_saw_ram = ram32(BASE);
}

TEST_F(SubtickView, PresentHookBracketsTheFrameHook)
{
    native_scene_reset_for_tests();
    interp_set_frame_hook(frame_hook);
    EXPECT_EQ(native_get_present_hook(), interp_present_hook);
    const uint32_t before = ram32(BASE);
    s_hook_runs = 0;
    interp_present_hook(cpu);
    EXPECT_EQ(s_hook_runs, 1);
    EXPECT_EQ(s_hook_saw_ram, before) << "the hook's write stayed in the staging";
    EXPECT_EQ(ram32(BASE), before);
    EXPECT_FALSE(subtick_view_active());
    EXPECT_EQ(same_slots(callbacks_of(cpu), psx_memory_defaults).size(), 10u);
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.intermediate, 1);

    interp_set_frame_hook(nullptr);
    interp_present_hook(cpu);
    EXPECT_EQ(s_hook_runs, 1);
    EXPECT_EQ(subtick_view_present_count(), 2u);
    native_set_present_hook(nullptr);
    native_scene_reset_for_tests();
}

// 10,000 seeded random 8-, 16- and 32-bit writes and reads through the callbacks (and runs of
// bytes through subtick_view_read) over several presents: spans of random places and lengths (some touching) in RAM and the scratchpad, reads
// anywhere (inside a span, across its end, unstaged, in the last present's spans). Guest memory
// is never changed, and every read answers the last value written in this present where the
// access lies in one staged span, else guest memory's. The unaligned stores, which write
// through by design, are left out.
TEST_F(SubtickView, RandomAccessesNeverChangeGuestMemory)
{
    struct Span {
        uint32_t begin;
        std::vector<uint8_t> bytes; // the model: canonical at staging, then what was written
    };
    struct Window {
        uint32_t base, bytes;
    };
    const Window windows[] = {{0x80020000u, 0x4000}, {0x1F800000u, 0x400}};
    std::mt19937 rng(0x5EED58u);
    for (const Window &w : windows)
        for (uint32_t i = 0; i < w.bytes; i++) *(uint8_t *)psx_guest_ptr(w.base + i) = (uint8_t)rng();
    const uint64_t hash = memory_hash();
    const std::vector<uint8_t> ram(psx_ram_base(), psx_ram_base() + PSX_RAM_BYTES);
    const std::vector<uint8_t> pad(psx_scratchpad_base(), psx_scratchpad_base() + PSX_SCRATCHPAD_BYTES);
    auto canonical = [&](uint32_t addr) -> uint8_t {
        return addr - 0x1F800000u < 0x400 ? pad[addr - 0x1F800000u] : ram[addr & 0x1FFFFF];
    };

    int ops = 0, presents = 0, served = 0, staged_writes = 0;
    while (ops < 10000) {
        SCOPED_TRACE(presents);
        subtick_view_begin(cpu);
        presents++;
        std::vector<Span> spans;
        // Slots of 80 bytes hold at most one span each, so spans never overlap but may touch.
        for (const Window &w : windows)
            for (uint32_t slot = 0; slot + 80 <= w.bytes; slot += 80) {
                if (rng() % 3) continue;
                const uint32_t off = rng() % 80, len = 1 + rng() % (80 - off);
                const uint8_t *p = (const uint8_t *)subtick_view_stage(w.base + slot + off, len);
                ASSERT_NE(p, nullptr);
                Span s{w.base + slot + off, {}};
                for (uint32_t i = 0; i < len; i++) s.bytes.push_back(canonical(s.begin + i));
                ASSERT_EQ(memcmp(p, s.bytes.data(), len), 0);
                spans.push_back(s);
            }
        ASSERT_FALSE(spans.empty());
        auto holding = [&](uint32_t addr, uint32_t n) -> Span * {
            for (Span &s : spans)
                if (addr >= s.begin && addr + n <= s.begin + s.bytes.size()) return &s;
            return nullptr;
        };
        for (int k = 0; k < 500 && ops < 10000; k++) {
            if (rng() % 8 == 0) { // a run of bytes through subtick_view_read, byte by byte
                const Window &w = windows[rng() % 2];
                const uint32_t len = 1 + rng() % 160, addr = w.base + rng() % (w.bytes - len);
                uint8_t got[160];
                subtick_view_read(addr, got, len);
                for (uint32_t i = 0; i < len; i++) {
                    const Span *in = holding(addr + i, 1);
                    ASSERT_EQ(got[i], in ? in->bytes[addr + i - in->begin] : canonical(addr + i))
                        << "byte " << i << " of a read at " << std::hex << addr;
                }
                ops++;
                continue;
            }
            const uint32_t n = 1u << (rng() % 3);
            uint32_t addr;
            if (rng() % 4) { // at or near a span
                const Span &s = spans[rng() % spans.size()];
                addr = s.begin + rng() % (s.bytes.size() + 2) - 1;
            } else {
                const Window &w = windows[rng() % 2];
                addr = w.base + rng() % (w.bytes - 3);
            }
            Span *in = holding(addr, n);
            if (rng() % 2 && in) {
                const uint32_t value = (uint32_t)rng();
                if (n == 4) cpu->write32(cpu, addr, value);
                if (n == 2) cpu->write16(cpu, addr, value);
                if (n == 1) cpu->write8(cpu, addr, value);
                for (uint32_t i = 0; i < n; i++) in->bytes[addr - in->begin + i] = (uint8_t)(value >> (8 * i));
                staged_writes++;
            } else {
                uint32_t want = 0;
                for (uint32_t i = 0; i < n; i++)
                    want |= (uint32_t)(in ? in->bytes[addr - in->begin + i] : canonical(addr + i)) << (8 * i);
                const uint32_t got = n == 4 ? cpu->read32(cpu, addr)
                                   : n == 2 ? cpu->read16(cpu, addr)
                                            : cpu->read8(cpu, addr);
                ASSERT_EQ(got, want) << "read" << 8 * n << " at " << std::hex << addr;
                served += in != nullptr;
            }
            ops++;
        }
        uint32_t through;
        subtick_view_counters(nullptr, nullptr, &through);
        EXPECT_EQ(through, 0u);
        subtick_view_end(cpu);
        ASSERT_EQ(memory_hash(), hash) << "after present " << presents;
    }
    EXPECT_EQ(ops, 10000);
    EXPECT_GE(presents, 20);
    EXPECT_EQ(subtick_view_staged_writes(), (uint32_t)staged_writes);
    EXPECT_GT(served, 1000);
    EXPECT_GT(staged_writes, 1000);
}

} // namespace
