// The demo disc as the build leaves it: the image read back with isoinfo and bchunk, the boot
// executable's header as the loader reads it, the WAD's overlay table, the recompiler
// manifest in the reader's line forms, and the build's two checks refusing bad layouts.
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the finished demo build from the outside, by reading its files under kOut and by running
// the disc, compiler and packing tools on them. The first tests follow the data from the disc
// image to the boot executable and the WAD, comparing bytes at fixed sectors and guest addresses.
// The manifest tests then hold the lists written for the recompiler against the ELF symbols and
// the file digests. The last ones give the build's own checkers small bad inputs and expect a
// refusal with a given message. Each test that writes files uses its own work folder.
const std::string kOut = TD_DEMO_OUT;

std::string out_file(const std::string &name) { return test_read_file(kOut + "/" + name); }

// The bytes go through uint8_t because char may be signed: 0x80 would otherwise spread ones over
// the bytes above it. The top byte is widened to uint32_t so that the shift by 24 cannot run into
// an int's sign bit. The offset is not checked, so at + 3 must lie inside d.
uint32_t le32(const std::string &d, size_t at)
{
    return (uint8_t)d[at] | (uint8_t)d[at + 1] << 8 | (uint8_t)d[at + 2] << 16 |
           (uint32_t)(uint8_t)d[at + 3] << 24;
}

// Splits at \n only, so a \r stays at the end of its line, which the SYSTEM.CNF test counts on. A
// final newline does not add an empty line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// name -> address of the global functions (T) of an ELF, as mipsel-linux-gnu-nm lists them.
std::map<std::string, uint32_t> nm_functions(const std::string &elf, const std::string &home)
{
    RunResult r = test_run({TD_MIPSEL_NM, "--defined-only", elf}, home);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::map<std::string, uint32_t> out;
    for (const std::string &line : lines_of(r.output)) {
        std::istringstream f(line);
        std::string addr, type, name;
        // Local functions (t) are taken as well as global ones, and other symbol types are
        // skipped. Only the last eight digits count, so an address printed as ffffffff80010000
        // becomes 0x80010000. If a name occurs twice, the later line wins.
        if (f >> addr >> type >> name && (type == "T" || type == "t") && addr.size() >= 8)
            out[name] = (uint32_t)std::stoul(addr.substr(addr.size() - 8), nullptr, 16);
    }
    return out;
}

// Kept as text because each entry is used in two ways: appended to "func_" it is the symbol name,
// and read as hex it is the address that symbol must have.
const char *const kRequired[] = {
    "800168DC", "80017FE4", "800181AC", "80018880", "800189F0", "800190D4", "8001C694",
    "8001ED5C", "8001F798", "80020F34", "80022A2C", "80023AC4", "800258F0", "80034358",
    "8003DFA4", "8004EBA8", "8004F000", "8004F4BC", "8004FEA0", "80050240", "80050BE0",
    "800573C8", "800580F4", "800584C4", "80058864", "80058D64", "80059A48", "80059F8C",
};
// These have no fixed address. They must lie at or above 0x80090000 inside the loaded image, and
// the manifest's main list must contain them.
const char *const kEntries[] = {
    "test_memmap", "test_alu", "test_bios", "test_events", "test_vsync_callback", "test_ot",
    "test_image", "test_gte", "test_cd", "test_overlay", "test_pad", "test_card", "test_spu",
    "test_printf", "test_plumbing", "test_patch_points", "test_sky", "test_transition", "test_hero",
    "test_shadow", "test_flame", "fail_stub_hit", "fail_hang",
    "test_moby_stream", "test_moby_faces", "test_moby_draw", "test_shaded_draw",
    "test_text_moby", "test_effects",
    "fail_cdsync_spin", "fail_recurse",
};
// The SDK calls the program replaces (and the two it only stubs).
const char *const kSdk[] = {
    "CdControl", "CdControlB", "CdControlF", "CdInit", "CdIntToPos", "CdLastCom", "CdMix",
    "CdPosToInt", "CdRead", "CdReadCallback", "CdSync", "ClearImage", "DrawOTag", "DrawSync",
    "InitGeom", "LoadExec", "LoadImage", "MemCardAccept", "MemCardCreateFile", "MemCardExist",
    "MemCardFormat", "MemCardInit", "MemCardReadFile", "MemCardStart", "MemCardStop",
    "MemCardSync", "MemCardWriteFile", "MoveImage", "MulMatrix", "MulMatrix0", "PadGetState",
    "PadInfoMode", "PadInitDirect", "PadSetAct", "PadSetActAlign", "PadSetMainMode",
    "PadStartCom", "PadStopCom", "PutDispEnv", "PutDrawEnv", "ResetGraph", "SetDefDispEnv",
    "SetDefDrawEnv", "SetDispMask", "SetDrawMode", "SetGeomOffset", "SetGeomScreen",
    "SetGraphDebug", "SetTransMatrix", "SpuGetAllKeysStatus", "SpuGetKeyStatus",
    "SpuGetVoiceVolume", "SpuInit", "SpuIsTransferCompleted", "SpuRead", "SpuSetCommonAttr",
    "SpuSetKey", "SpuSetTransferMode", "SpuSetTransferStartAddr", "SpuSetVoiceAttr",
    "SpuSetVoiceVolume", "SpuWrite", "StopCallback", "StoreImage", "VSync", "VSyncCallback",
    "_96_init", "_96_remove", "__main", "exit", "memcpy", "printf", "rand", "sprintf", "srand",
    "strlen",
};

std::string sha256sum(const std::string &path, const std::string &home)
{
    RunResult r = test_run({TD_SHA256SUM, path}, home);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The tool prints the digest first and the file name after it; a SHA-256 digest is 64 hex
    // digits.
    return r.output.substr(0, 64);
}

}  // namespace

TEST(DemoDisc, IsoinfoListsTheFilesAtTheirSectors)
{
    const std::string home = test_make_dir("list");
    RunResult r = test_run({TD_ISOINFO, "-l", "-i", kOut + "/demo.iso"}, home);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Rounds up to whole sectors: 2048 bytes take one and 2049 take two. The boot file follows the
    // WAD directly, so its expected sector moves with the WAD's size.
    const uint32_t wad_sectors = (uint32_t)(out_file("files/DEMO.WAD").size() + 2047) / 2048;
    char boot[64];
    snprintf(boot, sizeof boot, "[%7u 00]  KLTV_506.13;1", 37 + wad_sectors);
    for (const std::string &line : {std::string("[     23 00]  SYSTEM.CNF;1"),
                                   std::string("[     24 00]  TEX.TIM;1"),
                                   std::string("[     32 00]  LEVEL.DAT;1"),
                                   std::string("[     37 00]  DEMO.WAD;1"), std::string(boot)})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    const std::string iso = out_file("demo.iso");
    ASSERT_GT(iso.size(), 17u * 2048);
    // An ISO 9660 volume descriptor starts at sector 16 with a type byte, here 1, and the letters
    // CD001.
    EXPECT_EQ(iso.substr(16 * 2048, 6), std::string("\1CD001"));
    // The root directory record begins at byte 156 of the descriptor, and its little-endian sector
    // number two bytes later.
    EXPECT_EQ(le32(iso, 16 * 2048 + 158), 22u);   // the root directory's sector
}

// The Tumbro demo's sound bank in its directory: one 64 KiB page whose second entry is the
// sound entry the program decodes (the first is of another kind), its ADPCM data inside the
// page and ending in an end block.
TEST(DemoDisc, TumbroSoundBankInItsDirectory)
{
    const std::string home = test_make_dir("bank");
    // With -x isoinfo writes the file's bytes to its output, so r.output is the bank itself.
    RunResult r = test_run({TD_ISOINFO, "-i", kOut + "/demo.iso", "-x", "/S0/S000000D.NSF;1"}, home);
    ASSERT_EQ(r.exit_code, 0);
    const std::string bank = r.output;
    ASSERT_EQ(bank.size(), 65536u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 64 KiB binary strings.
    EXPECT_TRUE(bank == out_file("files/S000000D.NSF"));
    EXPECT_EQ(le32(bank, 0), 0x00031234u);
    ASSERT_EQ(le32(bank, 8), 2u);
    // The words at 16 and 20 are the offsets of the two entries within the page, and the word 8
    // bytes into an entry tells its kind: 8 here, 12 for the sound entry below.
    EXPECT_EQ(le32(bank, le32(bank, 16) + 8), 8u);   // not a sound entry
    const uint32_t e = le32(bank, 20);
    EXPECT_EQ(le32(bank, e), 0x0100FFFFu);
    EXPECT_EQ(le32(bank, e + 4), 0x14DA0049u);
    EXPECT_EQ(le32(bank, e + 8), 12u);
    // Both offsets count from the start of the entry and not of the page, which is why e is added
    // before they are compared with the bank's size or used as an index.
    const uint32_t start = le32(bank, e + 16), end = le32(bank, e + 20);
    ASSERT_LT(start, end);
    ASSERT_LE(e + end, bank.size());
    // ADPCM data comes in blocks of 16 bytes whose second byte holds flags, with bit 0 marking the
    // end. The last block starts at end - 16, so its flags are at end - 15; the first block must
    // not have the bit set.
    EXPECT_EQ((end - start) % 16, 0u);
    EXPECT_EQ(bank[e + end - 16 + 1] & 1, 1);       // the last block ends the sound
    EXPECT_EQ(bank[e + start + 1] & 1, 0);
}

TEST(DemoDisc, BchunkTurnsTheRawImageIntoTheIso)
{
    const std::string dir = test_make_dir("bchunk");
    // The image and its cue sheet are copied so that bchunk reads and writes inside the work
    // folder. It adds the number and extension to the "track" prefix by itself, giving
    // track01.iso.
    test_write_file(dir + "/demo.bin", out_file("demo.bin"));
    test_write_file(dir + "/demo.cue", out_file("demo.cue"));
    RunResult r = test_run({TD_BCHUNK, dir + "/demo.bin", dir + "/demo.cue", dir + "/track"}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(test_read_file(dir + "/track01.iso") == out_file("demo.iso"));
}

TEST(DemoDisc, SystemCnfNamesTheBootFile)
{
    const std::string home = test_make_dir("extract");
    RunResult cnf = test_run({TD_ISOINFO, "-i", kOut + "/demo.iso", "-x", "/SYSTEM.CNF;1"}, home);
    ASSERT_EQ(cnf.exit_code, 0);
    // The line must end in a carriage return, which lines_of leaves in place.
    EXPECT_EQ(lines_of(cnf.output).at(0), "BOOT = cdrom:\\KLTV_506.13;1\r");
    RunResult exe = test_run({TD_ISOINFO, "-i", kOut + "/demo.iso", "-x", "/KLTV_506.13;1"}, home);
    ASSERT_EQ(exe.exit_code, 0);
    // The boot file on the disc is PSX.EXE byte for byte under another name, so the header checks
    // made on PSX.EXE hold for the disc too.
    EXPECT_TRUE(exe.output == out_file("PSX.EXE"));
}

TEST(DemoExe, HeaderAsTheLoaderReadsIt)
{
    const std::string exe = out_file("PSX.EXE");
    ASSERT_GE(exe.size(), 2048u);
    EXPECT_EQ(exe.substr(0, 8), "PS-X EXE");
    const uint32_t pc = le32(exe, 16), load = le32(exe, 24), size = le32(exe, 28);
    const uint32_t bss = le32(exe, 40), bss_size = le32(exe, 44), stack = le32(exe, 48);
    EXPECT_EQ(load, 0x80010000u);
    // The image after the 2048-byte header is padded to whole sectors, and the size field must
    // account for the rest of the file exactly.
    EXPECT_EQ(size % 2048, 0u);
    EXPECT_EQ(exe.size(), 2048u + size);
    EXPECT_EQ(pc % 4, 0u);
    EXPECT_TRUE(pc >= load && pc < load + size) << std::hex << pc;
    EXPECT_GE(bss, load);
    // The mask turns a cached guest address into a physical one, 0x80010000 into 0x10000, so the
    // end of the cleared area can be compared with the 2 MiB of main memory. The next check is
    // stricter and keeps it in the lower half.
    EXPECT_LE((bss & 0x1FFFFFFF) + bss_size, 0x200000u);
    EXPECT_LE(bss + bss_size, 0x80100000u);
    EXPECT_EQ(stack, 0x801FFFF0u);
    EXPECT_EQ(le32(exe, 52), 0u);

    const auto funcs = nm_functions(kOut + "/demo.elf", test_make_dir("nm"));
    EXPECT_EQ(funcs.at("_start"), pc);
    // every required function is a global function at its address; the three without a
    // drawing role return at once, every other one calls the known-packet writer above
    // 0x80090000 with its own address and then the routines it draws through, from its own
    // body; the hero-drawing one first stores its three arguments in the hero record; the sky
    // stage's three and the hero draw call their stage entry instead (which writes the known
    // packet off the stage), and so do the terrain hook, the moby draws, the text functions
    // and the text frame mark (theirs off the title) and the portal renderer and its three
    // draws (theirs off the portal stage); the level-transition routine its edge fill from its
    // own body; the interface's
    // add routine writes the packet only for a0 = 0
    const uint32_t writer = funcs.at("plumbing_packet");
    EXPECT_GE(writer, 0x80090000u);
    // Turns a guest address into a file offset by skipping the header: 0x800168DC lies 0x68DC
    // after the load address, so its word is at 0x800 + 0x68DC = 0x70DC.
    const auto word = [&](uint32_t addr) { return le32(exe, 2048 + addr - load); };
    // Builds the MIPS jal word: opcode 3 in the top six bits and the target divided by four in the
    // lower 26. For 0x8004F000 that is 0x0C013C00. The top four address bits are not stored, so
    // caller and target must share them.
    const auto jal = [](uint32_t target) { return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu); };
    // Calls expected after the first one, in order. An address without an entry goes from its
    // first call straight to the return.
    const std::map<uint32_t, std::vector<uint32_t>> callees = {
        {0x8001C694u, {0x8004F000u, funcs.at("sky_freeze_leave")}}};
    // Functions whose first call goes to an entry of their own instead of the packet writer. An
    // address added here changes the body expected below from the five-word form to the four-word
    // one.
    const std::map<uint32_t, std::string> stage = {{0x8001C694u, "sky_freeze_enter"},
                                                   {0x8004EBA8u, "sky_function"},
                                                   {0x8004F000u, "sky_fill_function"},
                                                   {0x800258F0u, "terrain_function"},
                                                   {0x80023AC4u, "hero_function"},
                                                   {0x80059A48u, "hero_shadow_function"},
                                                   {0x80059F8Cu, "moby_shadow_function"},
                                                   {0x80058D64u, "flame_function"},
                                                   {0x800573C8u, "particle_function"},
                                                   {0x800580F4u, "glow_function"},
                                                   {0x800584C4u, "sparkle_function"},
                                                   {0x80058864u, "star_function"},
                                                   {0x800189F0u, "tracer_function"},
                                                   {0x8001F798u, "moby_function"},
                                                   {0x80020F34u, "moby_spec_function"},
                                                   {0x80022A2Cu, "moby_shaded_function"},
                                                   {0x80017FE4u, "text_function_a"},
                                                   {0x800181ACu, "text_function_b"},
                                                   {0x80018880u, "text_mark_function"},
                                                   {0x8003DFA4u, "hero_reset_function"},
                                                   {0x80050BE0u, "portal_render_function"},
                                                   {0x8004FEA0u, "portal_close_function"},
                                                   {0x8004F4BCu, "portal_secondary_function"},
                                                   {0x80050240u, "portal_blended_function"}};
    for (const char *a : kRequired) {
        SCOPED_TRACE(a);
        const uint32_t addr = (uint32_t)std::stoul(a, nullptr, 16);
        ASSERT_TRUE(funcs.count(std::string("func_") + a));
        EXPECT_EQ(funcs.at(std::string("func_") + a), addr);
        // These two have no frame and no call, so the first word is already the return and the
        // body checks below would not fit them.
        if (addr == 0x8001ED5Cu || addr == 0x80034358u) {
            EXPECT_EQ(word(addr), 0x03E00008u); // jr ra
            continue;
        }
        // Walks forward through the function. Each check that passes over code moves it on, so the
        // order of the blocks below is the order of the instructions.
        uint32_t at = addr;
        if (addr == 0x80023AC4u) {
            // The store offset 0x8A58 is sign-extended to a negative number, so lui loads 0x8008
            // and not 0x8007: 0x80080000 - 0x75A8 = 0x80078A58. The three arguments are saved
            // before the frame is made and the stage entry is called.
            const uint32_t hero_body[] = {0x3C088008u, 0xAD048A58u, 0xAD058A5Cu, 0xAD068A60u};
            for (uint32_t w : hero_body) { // lui t0; sw a0..a2
                EXPECT_EQ(word(at), w);
                at += 4;
            }
        }
        const auto entry = stage.find(addr);
        // Opens a 24-byte frame, saves ra, and passes the function's own address in a0. The ori
        // comes after the jal because it sits in the delay slot and runs before the writer's first
        // instruction. For 0x800190D4 the halves are 0x8001 and 0x90D4; ori does not sign-extend,
        // so the upper half needs no correction.
        std::vector<uint32_t> body = {0x27BDFFE8u, 0xAFBF0010u, 0x3C040000u | addr >> 16,
                                      jal(writer), 0x34840000u | (addr & 0xFFFF)};
        // The stage form passes no address, so a0 to a3 reach the entry as the caller left them,
        // and the delay slot holds a nop.
        if (entry != stage.end()) body = {0x27BDFFE8u, 0xAFBF0010u, jal(funcs.at(entry->second)), 0};
        // the interface's add routine: a0 = 0 writes the known packet, else links the packet
        if (addr == 0x800168DCu)
            body = {0x27BDFFE8u, 0xAFBF0010u, 0x14800006u, 0,         0x3C048001u, jal(writer),
                    0x348468DCu, 0x10000003u, 0,           jal(funcs.at("gfx_hud_link")), 0};
        // For 0x800168DC the body holds two paths. The bnez at word 2 skips six words past its
        // delay slot to word 9, the jal to gfx_hud_link. With a0 = 0 the code falls through to the
        // writer, and the branch at word 7 jumps to word 11, the shared return.
        for (uint32_t w : body) { // frame; a0 = addr; jal writer (or: jal the stage entry; nop)
            EXPECT_EQ(word(at), w);
            at += 4;
        }
        const auto c = callees.find(addr);
        for (uint32_t callee : c == callees.end() ? std::vector<uint32_t>{} : c->second) {
            EXPECT_EQ(word(at), jal(callee)) << std::hex << callee;
            // A call takes two words, the jal and its delay slot. The slot's content is left open
            // here.
            at += 8;
        }
        EXPECT_EQ(word(at + 8), 0x03E00008u); // lw ra; addiu sp; jr ra
    }
    // The camera routine the free camera replaces: a frame, then its entry.
    ASSERT_TRUE(funcs.count("func_80037BD4"));
    EXPECT_EQ(funcs.at("func_80037BD4"), 0x80037BD4u);
    const uint32_t camera[] = {0x27BDFFE8u, 0xAFBF0010u, jal(funcs.at("camera_function")), 0};
    // After these four words come the reload of ra and the stack release, so the return is at word
    // 6, byte 24, the same shape as the stage functions above.
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(word(0x80037BD4u + 4 * i), camera[i]);
    EXPECT_EQ(word(0x80037BD4u + 24), 0x03E00008u);
    // The per-frame routine the primitive-buffer guard watches: it only returns.
    ASSERT_TRUE(funcs.count("func_80016784"));
    EXPECT_EQ(funcs.at("func_80016784"), 0x80016784u);
    EXPECT_EQ(word(0x80016784u), 0x03E00008u); // jr ra
    for (const char *e : kEntries) {
        SCOPED_TRACE(e);
        ASSERT_TRUE(funcs.count(e));
        // The upper bound is the end of the image in the file, so an entry cannot lie in the
        // cleared area behind it.
        EXPECT_TRUE(funcs.at(e) >= 0x80090000u && funcs.at(e) < load + size);
    }
}

TEST(DemoWad, OverlayTableAtItsByteOffsets)
{
    const std::string wad = out_file("files/DEMO.WAD");
    ASSERT_GE(wad.size(), 2048u);
    const std::string iso = out_file("demo.iso");
    EXPECT_TRUE(iso.substr(37 * 2048, wad.size()) == wad);   // the WAD starts at sector 37
    // pos is the byte offset of a table entry, which holds the overlay's offset and then its size.
    // Levels start at 72 with 16 bytes each: level_14 is at 72 + 4 x 16 = 136, and tumbro at 616
    // is slot 34. The title screen at 16 and the credits at 648 are outside the 36 slots walked at
    // the end.
    const struct { const char *name; uint32_t pos, magic; } present[] = {
        {"titlescreen", 16, 1}, {"level_10", 72, 10}, {"level_11", 88, 11}, {"level_12", 104, 12},
        {"level_13", 120, 13}, {"level_14", 136, 14}, {"credits", 648, 100}, {"tumbro", 616, 48},
    };
    std::set<uint32_t> used;
    for (const auto &p : present) {
        SCOPED_TRACE(p.name);
        const uint32_t offset = le32(wad, p.pos), size = le32(wad, p.pos + 4);
        const std::string ovl = out_file(std::string("overlays/") + p.name + ".ovl");
        EXPECT_EQ(offset % 2048, 0u);
        EXPECT_EQ(size, ovl.size());
        ASSERT_LE(offset + size, wad.size());
        EXPECT_TRUE(wad.substr(offset, size) == ovl);
        EXPECT_EQ(le32(ovl, 0), p.magic);                       // the magic word at 0x8007AA38
        // The size is rounded up to whole sectors before it is compared with the overlay window,
        // which is 0x14000 bytes or 40 sectors. An overlay that fits by its bytes but not by its
        // sectors is refused.
        EXPECT_LE((size + 2047) / 2048 * 2048, 0x8008EA38u - 0x8007AA38u);
        used.insert(p.pos);
    }
    // every other level slot is empty
    for (uint32_t i = 0; i < 36; i++) {
        // An empty slot is recognised by its size word alone; its offset word is not looked at.
        if (!used.count(72 + 16 * i)) {
            EXPECT_EQ(le32(wad, 72 + 16 * i + 4), 0u) << i;
        }
    }
}

// Read the way the program reads it: unindented lines, exact prefixes, magic in decimal.
TEST(DemoManifest, LineFormsAndDigests)
{
    const std::string home = test_make_dir("manifest");
    std::string main_sha;
    struct Block { std::string name, magic, sha; };
    std::vector<Block> blocks;
    // A digest before the first [[overlay]] line belongs to the main executable, and later ones to
    // the latest block. Name and magic lines are accepted only inside a block, so the same lines
    // higher up fall through to the last branch and fail.
    bool in_overlay = false;
    for (const std::string &line : lines_of(out_file("manifest/manifest.toml"))) {
        if (line == "[[overlay]]") {
            blocks.push_back({});
            in_overlay = true;
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            ADD_FAILURE() << "indented line: " << line;
        } else if (line.rfind("sha256 = \"", 0) == 0 && line.back() == '"') {
            (in_overlay ? blocks.back().sha : main_sha) = line.substr(10, line.size() - 11);
        } else if (in_overlay && line.rfind("name = \"", 0) == 0 && line.back() == '"') {
            // The prefix up to the opening quote has 8 characters and the closing quote is one
            // more, hence size - 9. The digest line works the same way with 10 and 11.
            blocks.back().name = line.substr(8, line.size() - 9);
        } else if (in_overlay && line.rfind("magic = ", 0) == 0) {
            // The magic is kept as text, so a hex or padded spelling of the right number fails the
            // comparison below.
            blocks.back().magic = line.substr(8);
        } else {
            EXPECT_TRUE(line.empty() || line[0] == '#') << line;
        }
    }
    EXPECT_EQ(main_sha, sha256sum(kOut + "/PSX.EXE", home));
    ASSERT_EQ(blocks.size(), 8u);
    // The Tumbro demo is named by the WAD slot it lies in, level 64's.
    const struct { const char *name, *magic, *file; } want[] = {
        {"titlescreen", "1", "titlescreen"}, {"level_10", "10", "level_10"}, {"level_11", "11", "level_11"},
        {"level_12", "12", "level_12"}, {"level_13", "13", "level_13"}, {"level_14", "14", "level_14"},
        {"credits", "100", "credits"}, {"level_64", "48", "tumbro"}};
    // Blocks are compared by position, so the order in the manifest counts as well as the content.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(blocks[i].name, want[i].name);
        EXPECT_EQ(blocks[i].magic, want[i].magic);
        EXPECT_EQ(blocks[i].sha, sha256sum(kOut + "/overlays/" + want[i].file + ".ovl", home));
    }
}

TEST(DemoManifest, SdkListAndFunctionLists)
{
    const std::string home = test_make_dir("lists");
    const auto funcs = nm_functions(kOut + "/demo.elf", home);
    const std::vector<std::string> psyq = lines_of(out_file("manifest/psyq.toml"));
    std::set<std::string> names;
    std::set<uint32_t> sdk_addrs;
    bool table = false;
    // An entry is accepted only after the [functions] line, and each name must be a function of
    // the ELF at exactly the listed address.
    for (const std::string &line : psyq) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "[functions]") {
            table = true;
            continue;
        }
        ASSERT_TRUE(table) << line;
        const size_t eq = line.find(" = 0x");
        ASSERT_NE(eq, std::string::npos) << line;
        const std::string name = line.substr(0, eq);
        const uint32_t addr = (uint32_t)std::stoul(line.substr(eq + 5), nullptr, 16);
        // A name listed twice is reported here, since the set comparison below would not notice
        // it.
        EXPECT_TRUE(names.insert(name).second) << name;
        ASSERT_TRUE(funcs.count(name)) << name;
        EXPECT_EQ(funcs.at(name), addr) << name;
        sdk_addrs.insert(addr);
    }
    // Comparing whole sets fails on a missing name and on an extra one alike.
    EXPECT_EQ(names, std::set<std::string>(std::begin(kSdk), std::end(kSdk)));

    auto addresses = [](const std::string &text) {
        std::set<uint32_t> out;
        for (const std::string &line : lines_of(text))
            if (!line.empty() && line[0] != '#')
                out.insert((uint32_t)std::stoul(line, nullptr, 16));
        return out;
    };
    const std::set<uint32_t> main_list = addresses(out_file("manifest/main_exe.funcs.txt"));
    for (const char *a : kRequired)
        EXPECT_TRUE(main_list.count((uint32_t)std::stoul(a, nullptr, 16))) << a;
    for (const char *e : kEntries)
        EXPECT_TRUE(main_list.count(funcs.at(e))) << e;
    // the level entry and the credits routine, which the program hooks and calls, the
    // Tumbro demo's restore and load-and-execute routines, which it hooks, the pad-read
    // routine, which its pad-read probe times, and the slot, level-word and portal-name
    // routines, which its level operations hook
    for (uint32_t a : {0x8003385Cu, 0x8002D228u, 0x8002BAB8u, 0x80056B28u, 0x80053C68u, 0x8005A470u, 0x8001364Cu,
                       0x8003C358u}) {
        char name[16];
        snprintf(name, sizeof name, "func_%08X", a);
        // The count guard turns a missing function into 0, so it fails this check by name; at()
        // would throw and end the test.
        EXPECT_EQ(funcs.count(name) ? funcs.at(name) : 0u, a) << name;
        EXPECT_TRUE(main_list.count(a)) << name;
    }
    // The SDK functions are replaced and not recompiled, so an address in both lists would give
    // one function two roles.
    for (uint32_t a : main_list)
        EXPECT_FALSE(sdk_addrs.count(a)) << std::hex << a;
    // The list and the overlay have separate names because level_64's function list describes the
    // file tumbro.ovl.
    const struct { const char *list, *ovl; } overlays[] = {
        {"titlescreen", "titlescreen"}, {"level_10", "level_10"}, {"level_11", "level_11"}, {"level_12", "level_12"},
        {"level_13", "level_13"}, {"level_14", "level_14"}, {"credits", "credits"}, {"level_64", "tumbro"}};
    for (const auto &o : overlays) {
        const char *ovl = o.ovl;
        const std::set<uint32_t> list = addresses(out_file(std::string("manifest/") + o.list + ".funcs.txt"));
        const uint32_t size = (uint32_t)out_file(std::string("overlays/") + ovl + ".ovl").size();
        EXPECT_FALSE(list.empty()) << ovl;
        EXPECT_FALSE(list.count(0x8007AA38)) << ovl;   // the header is data
        // The lower bound is strict because the magic word fills the first four bytes, so no
        // function can start there. The upper bound follows each overlay's own size.
        for (uint32_t a : list)
            EXPECT_TRUE(a > 0x8007AA38 && a < 0x8007AA38 + size) << ovl << " " << std::hex << a;
    }
    // the Tumbro demo's sound routine, which the program hooks
    EXPECT_TRUE(addresses(out_file("manifest/level_64.funcs.txt")).count(0x8007AAD4));
}

// Small ELF files placed where the layout check must refuse them.
TEST(DemoLayoutCheck, RefusesCodeOrDataOnGuardedAddresses)
{
    const std::string dir = test_make_dir("layout");
    // The smallest program that has the three kinds of section the check tells apart: ordinary
    // code, ordinary data, and one .req_ section that must hold exactly its function at the
    // address in its name.
    test_write_file(dir + "/t.S",
                    ".set noreorder\n.text\n.globl _start\n_start: jr $ra\nnop\n.data\n.word 1\n"
                    ".section .req_80050240,\"ax\"\n.globl func_80050240\n.type func_80050240,@function\n"
                    "func_80050240: jr $ra\nnop\n.size func_80050240, 8\n");
    // The same source is linked each time and only the section addresses change. The first case
    // must pass, which shows that the refusals come from the one address moved in each later case.
    // In the last, the section named for 0x80050240 is linked eight bytes higher.
    const struct { const char *what; std::vector<std::string> place; const char *msg; } cases[] = {
        {"clear", {"-Ttext=0x80090000", "-Tdata=0x800A0000", "-Wl,--section-start=.req_80050240=0x80050240"}, nullptr},
        {"data on the SDK state", {"-Ttext=0x80090000", "-Tdata=0x80075AC0", "-Wl,--section-start=.req_80050240=0x80050240"},
         "0x8005B988-0x8007AA37"},
        {"code over the pad-read function", {"-Ttext=0x80053C60", "-Tdata=0x800A0000", "-Wl,--section-start=.req_80050240=0x80050240"},
         "0x80053C68-0x80053C68"},
        {"required function moved", {"-Ttext=0x80090000", "-Tdata=0x800A0000", "-Wl,--section-start=.req_80050240=0x80050248"},
         "does not hold exactly func_80050240"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // --build-id=none keeps the linker from adding a build-id note section to the layout being
        // judged.
        std::vector<std::string> cc = {TD_MIPSEL_GCC, "-march=r3000", "-mfp32", "-msoft-float", "-mno-abicalls", "-fno-pic",
                                       "-nostdlib", "-static", "-no-pie", "-Wl,--build-id=none",
                                       "-o", dir + "/t.elf", dir + "/t.S"};
        cc.insert(cc.end(), c.place.begin(), c.place.end());
        RunResult built = test_run(cc, dir);
        // The link has to succeed first; otherwise a compiler failure could pass for a refusal by
        // the check.
        ASSERT_EQ(built.exit_code, 0) << built.output;
        RunResult r = test_run({TD_DEMO_PACK, "check-layout", dir + "/t.elf", std::string(TD_DEMO_SRC) + "/layout/guarded.txt", std::string(TD_DEMO_SRC) + "/layout/profile.txt"}, dir);
        if (!c.msg) {
            EXPECT_EQ(r.exit_code, 0) << r.output;
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.output.find(c.msg), std::string::npos) << r.output;
        }
    }
    // The real demo goes through the same two lists, so rules tight enough for the cases above
    // must still accept it.
    RunResult demo = test_run({TD_DEMO_PACK, "check-layout", kOut + "/demo.elf", std::string(TD_DEMO_SRC) + "/layout/guarded.txt", std::string(TD_DEMO_SRC) + "/layout/profile.txt"}, dir);
    EXPECT_EQ(demo.exit_code, 0) << demo.output;
}

// The game's records: a .profile_ section lands on its row of the profile list, within the
// row, and on no SDK state block or game word, even one a row claims.
TEST(DemoLayoutCheck, ProfileSectionsOnlyOnTheirRows)
{
    const std::string dir = test_make_dir("profile");
    // A list of two rows made for this test: four bytes at 0x80075820 and eight at 0x80075D18.
    // Both lie inside the large guarded block, and the second also overlaps the pad library's
    // record.
    test_write_file(dir + "/profile.txt",
                    "# rows\n80075820 4 ot_pointer\n80075D18 8 pad_claim   # over the pad library\n");
    // A row opens its address only to a .profile_ section of the same name that stays inside it:
    // one word at 0x80075820 fits, two words end at 0x80075828 and pass the row's end at
    // 0x80075824. A plain .data section there is refused, and no row can open an SDK state block.
    const struct {
        const char *what, *section;
        int words;
        const char *at;
        std::vector<const char *> msgs; // empty: accepted
    } cases[] = {
        {"on its row", ".profile_80075820", 1, "0x80075820", {}},
        {"past its row", ".profile_80075820", 2, "0x80075820",
         {"section .profile_80075820 [0x80075820, 0x80075828) runs past its row ot_pointer "
          "[0x80075820, 0x80075824)"}},
        {"unlisted address", ".profile_80075830", 1, "0x80075830",
         {"section .profile_80075830 [0x80075830, 0x80075834) is not on a row of"}},
        {"named for a row, placed off it", ".profile_80075820", 1, "0x80075824",
         {"section .profile_80075820 [0x80075824, 0x80075828) is not on a row of"}},
        {"a row over an SDK state block", ".profile_80075D18", 1, "0x80075D18",
         {"section .profile_80075D18 [0x80075D18, 0x80075D1C) covers guarded guest address "
          "0x80075D18-0x80075D7B (the pad library's device record)"}},
        {"a plain section on a row", ".data", 1, "0x80075820",
         {"section .data [0x80075820, ", "covers guarded guest address 0x8005B988-0x8007AA37"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string src = ".text\n.globl _start\n_start: jr $ra\nnop\n.section " +
                          std::string(c.section) + ",\"aw\"\n";
        // Each .word adds four bytes, so words sets the section's length against the length of its
        // row.
        for (int i = 0; i < c.words; i++) src += ".word 1\n";
        test_write_file(dir + "/t.S", src);
        RunResult built = test_run({TD_MIPSEL_GCC, "-march=r3000", "-mfp32", "-msoft-float", "-nostdlib", "-static", "-no-pie",
                                    "-fno-pic", "-mno-abicalls", "-Wl,--build-id=none",
                                    "-Ttext=0x80090000",
                                    std::string("-Wl,--section-start=") + c.section + "=" + c.at,
                                    "-o", dir + "/t.elf", dir + "/t.S"},
                                   dir);
        ASSERT_EQ(built.exit_code, 0) << built.output;
        RunResult r = test_run({TD_DEMO_PACK, "check-layout", dir + "/t.elf",
                                std::string(TD_DEMO_SRC) + "/layout/guarded.txt", dir + "/profile.txt"},
                               dir);
        EXPECT_EQ(r.exit_code, c.msgs.empty() ? 0 : 1) << r.output;
        for (const char *m : c.msgs) EXPECT_NE(r.output.find(m), std::string::npos) << r.output;
    }
    // malformed and overlapping rows are refused with their line
    for (const auto &[text, msg] : std::vector<std::pair<std::string, std::string>>{
             {"80075820 ot_pointer\n", "profile.txt:1: not an address, a length and a field name"},
             {"80075820 0 ot_pointer\n", "profile.txt:1: not an address, a length and a field name"},
             {"80075820 4\n", "profile.txt:1: not an address, a length and a field name"},
             {"FFFFFFFE 4 x\n", "profile.txt:1: not an address, a length and a field name"},
             {"80075820 99999999999999999999 x\n", "profile.txt:1: not an address, a length and a field name"},
             {"80075820 8 a\n80075824 4 b\n", "profile.txt:2: the row overlaps the row of a"}}) {
        SCOPED_TRACE(text);
        // The ELF stays the finished demo and only the list changes, so the message must come from
        // reading the list. FFFFFFFE with length 4 would run past 32 bits. In the last case the
        // first row reaches 0x80075827, and the second starts inside it at 0x80075824.
        test_write_file(dir + "/profile.txt", text);
        RunResult r = test_run({TD_DEMO_PACK, "check-layout", kOut + "/demo.elf",
                                std::string(TD_DEMO_SRC) + "/layout/guarded.txt", dir + "/profile.txt"},
                               dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find(msg), std::string::npos) << r.output;
    }
}

TEST(DemoExportsCheck, RefusesAnExecutableWithoutTheRequiredFunctions)
{
    const std::string dir = test_make_dir("exports");
    const std::string script = std::string(TD_DEMO_SRC) + "/cmake/check_exports.cmake";
    // The -D settings stand before -P because CMake gives the script only the definitions that
    // come first. An overlay ELF has neither kind of function, and finding both messages shows
    // that the script goes on after the first missing name.
    RunResult bad = test_run({TD_CMAKE, "-DNM=" TD_MIPSEL_NM, "-DELF=" + kOut + "/overlays/level_10.elf",
                              "-DSTAMP=" + dir + "/stamp", "-P", script}, dir);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.output.find("func_800168DC is missing"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("test_memmap is missing"), std::string::npos) << bad.output;
    RunResult good = test_run({TD_CMAKE, "-DNM=" TD_MIPSEL_NM, "-DELF=" + kOut + "/demo.elf",
                               "-DSTAMP=" + dir + "/stamp", "-P", script}, dir);
    EXPECT_EQ(good.exit_code, 0) << good.output;
}

TEST(DemoPack, RefusesMalformedInputs)
{
    const std::string dir = test_make_dir("pack");
    const std::string elf = out_file("demo.elf");
    test_write_file(dir + "/empty", "");
    // 40 bytes is less than the 52-byte header of a 32-bit ELF, so the file starts correctly but
    // ends inside its header.
    test_write_file(dir + "/short.elf", elf.substr(0, 40));
    std::string cut = elf;
    cut.resize(elf.size() / 2);   // the section table is past the end
    test_write_file(dir + "/cut.elf", cut);
    test_write_file(dir + "/data", "x");
    const std::string data = dir + "/data";
    // WAD arguments have the form position=file. 20 is a multiple of 4 and is still refused, while
    // 72 is a real position; 2048 is the first byte past the table's sector. For the host ELF the
    // packing tool is given its own executable, a valid ELF for the wrong machine.
    const struct { const char *what; std::vector<std::string> args; const char *msg; } cases[] = {
        {"empty ELF", {"exe", dir + "/empty", dir + "/out"}, "not a 32-bit little-endian MIPS ELF"},
        {"short ELF", {"exe", dir + "/short.elf", dir + "/out"}, "not a 32-bit little-endian MIPS ELF"},
        {"cut ELF", {"exe", dir + "/cut.elf", dir + "/out"}, "bad section table"},
        {"host ELF", {"exe", TD_DEMO_PACK, dir + "/out"}, "not a 32-bit little-endian MIPS ELF"},
        {"boot executable as overlay", {"overlay", kOut + "/demo.elf", dir + "/out"}, "outside the overlay window"},
        {"unaligned WAD entry", {"wad", dir + "/out", "20=" + data}, "bad WAD entry"},
        {"WAD entry past the table", {"wad", dir + "/out", "2048=" + data}, "bad WAD entry"},
        {"WAD entry twice", {"wad", dir + "/out", "16=" + data, "16=" + data}, "given twice"},
        {"empty WAD file", {"wad", dir + "/out", "16=" + dir + "/empty"}, "is empty"},
        {"missing WAD file", {"wad", dir + "/out", "16=" + dir + "/none"}, "cannot read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {TD_DEMO_PACK};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = test_run(argv, dir);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(c.msg), std::string::npos) << r.output;
        // A refused run must leave no output behind, or a later build step could pick up a partial
        // file. The cases share this path, so one that left a file would make the following ones
        // fail too.
        EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
    }
}
