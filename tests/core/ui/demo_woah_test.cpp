// The demo's cheat sound: the bank on an ISO made by genisoimage (one page whose first entry's
// offset wraps past 2^32 and is refused, a second accepted one), its decode against ffmpeg's
// decoding of the same blocks as a VAG file and against RefCore's decoder; the decoder thread
// started by the tick; the hooks on a guest image with the demo overlay's magic from the seam.
#include "core/host/settings/cli.h"
#include "core/packs/sfxpack.h"
#include "core/ui/demo_woah.h"
#include "recomp/src/psx_cpu.h"
#include "refcore/refx_spu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The tests build a small sound bank, wrap it in an ISO and follow the sound to a voice.
// demo_woah_tick starts the decoder, demo_woah_wait_decoder waits for it, demo_woah_samples gives
// the PCM, and the blip hook queues it as a one-shot that sfxpack_voice_hook hands out. A test
// must init with a disc, tick and wait before it relies on the samples. The hook tests write the
// demo's scene and cheat words into guest RAM and call the hooks directly, with s_overlay as the
// answer to which overlay is loaded. /usr/bin/genisoimage and /usr/bin/ffmpeg must be installed.
enum : uint32_t {
    DEMO_SCENE = 0x80078D88u,
    DEMO_CHEAT = 0x80077380u,
    TEARDOWN = 0x800774B4u,
    PAGE = 0x10000,
    ENTRY = 0x100,
    DATA = 0x20,   // the sound data's start, relative to the entry
    BLOCKS = 40,   // before the end flag
    FILTER0_BLOCKS = 13,
};

// Writes the low byte first whatever the host's byte order. The caller keeps at + 4 within the
// vector.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// ADPCM blocks: filter 0 with every shift 0..12, then every filter, then the end block and two
// more.
std::vector<uint8_t> adpcm_blocks(int first_flag = 0)
{
    std::vector<uint8_t> d;
    // A fixed seed gives the same data on every run, so a difference between decoders can be
    // reproduced.
    uint32_t seed = 12345;
    for (int i = 0; i < (int)BLOCKS + 3; i++) {
        uint8_t block[16];
        // Filtered blocks keep to the larger shifts, so no sample clips.
        const int filter = i < (int)FILTER0_BLOCKS ? 0 : i % 5;
        // Past the first 13 blocks the filter and shift move together through i % 5: block 13 has
        // filter 3 and shift 11, block 14 filter 4 and shift 12. A larger shift makes quieter
        // samples, which leaves room for the prediction.
        const int shift = i < (int)FILTER0_BLOCKS ? i : 8 + i % 5;
        // Each block is a header byte with the filter in the high half and the shift in the low
        // half, a flag byte, and 14 bytes holding 28 four-bit samples.
        block[0] = (uint8_t)((filter << 4) | shift);
        block[1] = i == (int)BLOCKS ? 1 : 0;
        // A first_flag of 1 puts the end mark on the very first block, which gives a sound with no
        // samples at all.
        if (i == 0) block[1] = (uint8_t)first_flag;
        for (int k = 2; k < 16; k++) {
            seed = seed * 1103515245u + 12345u;
            // The higher bits are taken because the low bits of such a generator repeat after a
            // short cycle.
            block[k] = (uint8_t)(seed >> 16);
        }
        d.insert(d.end(), block, block + 16);
    }
    return d;
}

// One sound page and an empty one: entry 0's offset plus 24 wraps to 8 in 32 bits (refused),
// entry 1 at ENTRY holds the blocks.
std::vector<uint8_t> bank(const std::vector<uint8_t> &blocks)
{
    // The second page stays zero, so it lacks the page magic.
    std::vector<uint8_t> b(PAGE * 2, 0);
    put32(b, 0, 0x00031234u);
    put32(b, 8, 2);
    // The entry offsets form a table from byte 16, four bytes each. This one would pass a bounds
    // check done in 32 bits, and it comes first so that the search has to go on past a refused
    // entry.
    put32(b, 16, 0xFFFFFFF0u);
    put32(b, 20, ENTRY);
    put32(b, ENTRY, 0x0100FFFFu);
    put32(b, ENTRY + 4, 0x14DA0049u);
    put32(b, ENTRY + 8, 12);
    put32(b, ENTRY + 16, DATA);
    // Start and end are relative to the entry. The 43 blocks take 688 bytes, so the end is 0x20 +
    // 0x2B0 = 0x2D0. It lies beyond the end-flagged block, so the decoder has to stop at the flag
    // and not at this bound.
    put32(b, ENTRY + 20, DATA + (uint32_t)blocks.size());
    memcpy(&b[ENTRY + DATA], blocks.data(), blocks.size());
    return b;
}

std::string make_iso(const std::string &stem, const std::vector<uint8_t> &bank_bytes)
{
    const std::string root = test_make_dir(stem.c_str());
    const std::string tree = root + "/tree";
    test_write_file(tree + "/S0/S000000D.NSF",
                    std::string(bank_bytes.begin(), bank_bytes.end()));
    const std::string iso = root + "/disc.iso";
    const RunResult r = test_run({"/usr/bin/genisoimage", "-quiet", "-o", iso, tree}, test_home());
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return iso;
}

std::vector<int16_t> ffmpeg_decode(const std::vector<uint8_t> &blocks)
{
    const std::string dir = test_make_dir("ffmpeg");
    // A VAG header is 48 bytes and, unlike the bank, stores its numbers high byte first: version
    // at 4, data size at 12 and sample rate at 16.
    std::vector<uint8_t> vag(48, 0);
    memcpy(vag.data(), "VAGp", 4);
    const uint32_t size = (uint32_t)blocks.size(), rate = 11025;
    for (int i = 0; i < 4; i++) {
        vag[4 + i] = (uint8_t)(0x20 >> (24 - 8 * i));
        vag[12 + i] = (uint8_t)(size >> (24 - 8 * i));
        vag[16 + i] = (uint8_t)(rate >> (24 - 8 * i));
    }
    vag.insert(vag.end(), blocks.begin(), blocks.end());
    test_write_file(dir + "/woah.vag", std::string(vag.begin(), vag.end()));
    const RunResult r = test_run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "vag", "-i",
                                  dir + "/woah.vag", "-f", "s16le", "-acodec", "pcm_s16le",
                                  dir + "/woah.raw"},
                                 test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string raw = test_read_file(dir + "/woah.raw");
    std::vector<int16_t> pcm(raw.size() / 2);
    // The raw file is little-endian, so this plain copy relies on a little-endian host.
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

// The query is a plain function pointer without a context argument, so its answer lives in a
// global that a test can change midway.
uint32_t s_overlay;
uint32_t overlay(void) { return s_overlay; }

class DemoWoahTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        demo_woah_reset();
        sfxpack_reset();
        gf_reset();
        s_overlay = DEMO_WOAH_OVERLAY_MAGIC;
        demo_woah_set_overlay_query(overlay);
    }
    void TearDown() override { demo_woah_reset(); }
    void init(const std::string &disc)
    {
        HostOptions o{};
        // An empty string becomes null, which stands for no disc given.
        o.disc = disc.empty() ? nullptr : disc.c_str();
        demo_woah_init(&o);
    }
    // The scene stays 3 either way and the two cheat words differ only in bit 0x10, so that bit
    // alone decides.
    void enter_cheat(bool on)
    {
        gf_write32(DEMO_SCENE, 3);
        gf_write32(DEMO_CHEAT, on ? 0x14 : 0x04);
    }
    // Register 4 is a0, the first argument in the MIPS calling convention, and here it carries the
    // sound number. A result of 0 lets the game's blip go ahead; 1 mutes it.
    int blip(void)
    {
        gf_cpu()->gpr[4] = 9;
        return demo_woah_blip_hook(gf_cpu(), DEMO_WOAH_BLIP_HOOK);
    }
};

TEST_F(DemoWoahTest, TheBankDecodesAsFfmpegAndRefCoreDecodeIt)
{
    const std::vector<uint8_t> blocks = adpcm_blocks();
    const std::string iso = make_iso("woah", bank(blocks));
    init(iso);
    // The wait sits inside the capture because the decoder logs when it finishes, which may be
    // after the tick has returned.
    const std::string log = test_capture_stderr([] {
        demo_woah_tick();
        demo_woah_wait_decoder();
    });
    size_t count = 0;
    const int16_t *pcm = demo_woah_samples(&count);
    ASSERT_NE(pcm, nullptr) << log;
    // 40 blocks of 28 samples make 1120. The block with the end flag adds none.
    EXPECT_EQ(count, (size_t)BLOCKS * 28);
    EXPECT_NE(log.find("tumbro-woah: decoded 1120 frames from " + iso), std::string::npos) << log;

    // ffmpeg gets only the blocks before the end flag, so its handling of the flag cannot affect
    // the comparison.
    const std::vector<uint8_t> before_end(blocks.begin(), blocks.begin() + BLOCKS * 16);
    const std::vector<int16_t> ff = ffmpeg_decode(before_end);
    ASSERT_GE(ff.size(), count);
    std::vector<int16_t> ref(blocks.size() / 16 * 28 + 28);
    const int n = RefX_SPU_DecodeSample(blocks.data(), (int)blocks.size(), ref.data(), nullptr, nullptr);
    // RefCore is given all 43 blocks, so only a minimum length is required of it.
    ASSERT_GE(n, (int)count);
    // Filter 0 (the first FILTER0_BLOCKS) predicts nothing, so the three agree to the sample;
    // with prediction ffmpeg rounds the prediction down and RefCore keeps an unrounded
    // history, so each stays within a few steps of the integer decode.
    int worst_ff = 0, worst_ref = 0;
    for (size_t i = 0; i < count; i++) {
        const int dff = abs(pcm[i] - ff[i]), dref = abs(pcm[i] - ref[i]);
        // The first 13 * 28 = 364 samples must match exactly; the rest only have to stay within
        // the bounds below.
        if (i < FILTER0_BLOCKS * 28) {
            ASSERT_EQ(pcm[i], ff[i]) << "sample " << i;
            ASSERT_EQ(pcm[i], ref[i]) << "sample " << i;
        }
        worst_ff = dff > worst_ff ? dff : worst_ff;
        worst_ref = dref > worst_ref ? dref : worst_ref;
    }
    // Printed on success too, so a difference creeping towards the limit can be seen before it
    // fails.
    printf("worst difference: ffmpeg %d, RefCore %d\n", worst_ff, worst_ref);
    EXPECT_LE(worst_ff, 64);
    EXPECT_LE(worst_ref, 64);
}

TEST_F(DemoWoahTest, PageScanAndDecoderEdges)
{
    const std::vector<uint8_t> blocks = adpcm_blocks();
    std::vector<uint8_t> page = bank(blocks);
    uint32_t start = 0, end = 0;
    ASSERT_EQ(demo_woah_find_entry(page.data(), PAGE, &start, &end), 1);
    // Both results are relative to the page: the start is 0x100 + 0x20 = 0x120 and the end 0x3D0.
    EXPECT_EQ(start, (uint32_t)(ENTRY + DATA));
    EXPECT_EQ(end, (uint32_t)(ENTRY + DATA + blocks.size()));
    // Each case spoils one word of a good page. Entry 0 is refused already, so spoiling entry 1
    // leaves nothing to find. The last two miss by a single byte: 0x100 + (PAGE - 0x100 + 1) and
    // (PAGE - 23) + 24 both come to PAGE + 1.
    const struct {
        const char *what;
        size_t at;
        uint32_t value;
    } refusals[] = {
        {"page magic", 0, 0x00041234u},     {"no entries", 8, 0},
        {"257 entries", 8, 257},            {"entry word", ENTRY + 4, 0x14DA004Au},
        {"start not before end", ENTRY + 16, DATA + (uint32_t)blocks.size()},
        {"end past the page", ENTRY + 20, PAGE - ENTRY + 1},
        {"entry past the page", 20, PAGE - 23},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> p = page;
        put32(p, r.at, r.value);
        EXPECT_EQ(demo_woah_find_entry(p.data(), PAGE, &start, &end), 0);
    }
    // The decoder stops before a block that would pass the data.
    std::vector<int16_t> out(BLOCKS * 28);
    // 63 bytes hold three whole blocks, 84 samples; the fourth is one byte short and is not
    // started.
    EXPECT_EQ(demo_woah_decode_adpcm(blocks.data(), 16 * 3 + 15, out.data(), out.size()), 84u);
    // The room in the output limits the count as well: space for 28 samples gives one block.
    EXPECT_EQ(demo_woah_decode_adpcm(blocks.data(), blocks.size(), out.data(), 28), 28u);
}

TEST_F(DemoWoahTest, TheCheatPlaysTheWoahOnceAndMutesRepeats)
{
    init(make_iso("cheat", bank(adpcm_blocks())));
    demo_woah_tick();
    demo_woah_wait_decoder();
    size_t count = 0;
    const int16_t *pcm = demo_woah_samples(&count);
    ASSERT_NE(pcm, nullptr);

    enter_cheat(false);
    EXPECT_EQ(blip(), 0);
    EXPECT_EQ(sfxpack_oneshot_pending(), 0) << "no cheat, no woah";
    enter_cheat(true);
    gf_cpu()->gpr[4] = 8;
    EXPECT_EQ(demo_woah_blip_hook(gf_cpu(), DEMO_WOAH_BLIP_HOOK), 0);
    EXPECT_EQ(sfxpack_oneshot_pending(), 0) << "another sound";
    // The first blip returns 0 on purpose: its voice has to start so that the queued woah can take
    // its place.
    std::string log = test_capture_stderr([&] { EXPECT_EQ(blip(), 0); });
    EXPECT_NE(log.find("tumbro demo cheat: suppressing LoadExec teardown, playing the woah in "
                       "place of the blip (0 repeat blip(s) muted so far)"),
              std::string::npos)
        << log;
    // The next voice to ask takes the one-shot, which is why none is pending afterwards.
    RefX_SampleReplacement r = {};
    ASSERT_EQ(sfxpack_voice_hook(0, 0x1000, 28, 0, &r), 1);
    EXPECT_EQ(r.rate, 11025);
    // The voice gets the decoder's own buffer and not a copy, so that memory must outlive the
    // playback.
    EXPECT_EQ(r.samples, pcm);
    EXPECT_EQ(r.count, (int32_t)count);
    EXPECT_EQ(blip(), 1);
    EXPECT_EQ(blip(), 1);
    EXPECT_EQ(demo_woah_muted_blips(), 2u);
    EXPECT_EQ(sfxpack_oneshot_pending(), 0);

    // The cheat state clears; the next entry plays again, and a one-shot nobody takes goes
    // after 30 ticks.
    enter_cheat(false);
    // This tick is what notices that the cheat has ended. Without it the next entry would look
    // like a repeat and be muted.
    demo_woah_tick();
    enter_cheat(true);
    log = test_capture_stderr([&] { EXPECT_EQ(blip(), 0); });
    // The muted count runs on across entries and still shows the two from the first.
    EXPECT_NE(log.find("(2 repeat blip(s) muted so far)"), std::string::npos) << log;
    for (int i = 0; i < 29; i++) demo_woah_tick();
    EXPECT_EQ(sfxpack_oneshot_pending(), 1);
    demo_woah_tick();
    EXPECT_EQ(sfxpack_oneshot_pending(), 0);
}

TEST_F(DemoWoahTest, TheTeardownIsSuppressedAndRestored)
{
    // Holding back the teardown does not depend on the sound, so no disc is needed.
    init("");
    gf_write32(TEARDOWN, 0x81);
    enter_cheat(false);
    EXPECT_EQ(demo_woah_loadexec_hook(gf_cpu(), DEMO_WOAH_LOADEXEC_HOOK), 0);
    EXPECT_EQ(gf_read32(TEARDOWN), 0x81u);
    enter_cheat(true);
    s_overlay = 7;
    EXPECT_EQ(demo_woah_loadexec_hook(gf_cpu(), DEMO_WOAH_LOADEXEC_HOOK), 0) << "another overlay";
    s_overlay = DEMO_WOAH_OVERLAY_MAGIC;
    EXPECT_EQ(demo_woah_loadexec_hook(gf_cpu(), DEMO_WOAH_LOADEXEC_HOOK), 1);
    // The hook saves the word and sets bit 0x40: 0x81 becomes 0xC1.
    EXPECT_EQ(gf_read32(TEARDOWN), 0xC1u);
    gf_write32(TEARDOWN, 0xC3);
    EXPECT_EQ(demo_woah_loadexec_hook(gf_cpu(), DEMO_WOAH_LOADEXEC_HOOK), 1);
    EXPECT_EQ(gf_read32(TEARDOWN), 0xC3u) << "saved the first time only";
    EXPECT_EQ(demo_woah_restore_hook(gf_cpu(), DEMO_WOAH_RESTORE_HOOK), 1);
    // The word saved by the first call comes back, not the 0xC3 that was there at the second.
    EXPECT_EQ(gf_read32(TEARDOWN), 0x81u);
    gf_write32(TEARDOWN, 0x05);
    EXPECT_EQ(demo_woah_restore_hook(gf_cpu(), DEMO_WOAH_RESTORE_HOOK), 1);
    // Nothing is saved any more, so the hook still returns 1 but leaves the word alone. Writing
    // the old value again would wipe out a newer one.
    EXPECT_EQ(gf_read32(TEARDOWN), 0x05u);
}

TEST_F(DemoWoahTest, NoDiscNoThreadAndTheBlipPlays)
{
    init("");
    const std::string log = test_capture_stderr([] {
        demo_woah_tick();
        demo_woah_wait_decoder();
    });
    EXPECT_EQ(log, "");
    EXPECT_EQ(demo_woah_samples(nullptr), nullptr);
    enter_cheat(true);
    // Without decoded samples the hook steps aside, so the cheat keeps its ordinary blip instead
    // of going silent.
    EXPECT_EQ(blip(), 0);
    EXPECT_EQ(sfxpack_oneshot_pending(), 0);
}

TEST_F(DemoWoahTest, MissingEntryAndEmptyDecodeWarn)
{
    std::vector<uint8_t> no_entry = bank(adpcm_blocks());
    // 0x300 lies within the page but in the middle of the sound data (0x120 to 0x3D0), so the
    // offset passes the bounds and the entry words do not match.
    put32(no_entry, 20, 0x300);
    const std::string missing = make_iso("missing", no_entry);
    init(missing);
    // The decode is called directly on the test's thread here, so there is nothing to wait for.
    std::string log = test_capture_stderr([] { demo_woah_decode(nullptr); });
    EXPECT_NE(log.find("tumbro-woah: sound entry not found in " + missing), std::string::npos) << log;
    EXPECT_EQ(demo_woah_samples(nullptr), nullptr);

    init(make_iso("empty", bank(adpcm_blocks(1))));
    log = test_capture_stderr([] { demo_woah_decode(nullptr); });
    EXPECT_NE(log.find("tumbro-woah: ADPCM decode produced no audio"), std::string::npos) << log;
    EXPECT_EQ(demo_woah_samples(nullptr), nullptr);

    init(test_home() + "/no-such-disc.iso");
    log = test_capture_stderr([] { demo_woah_decode(nullptr); });
    // A disc that cannot be opened gives the same warning as one without the entry.
    EXPECT_NE(log.find("sound entry not found"), std::string::npos) << log;
}

} // namespace
