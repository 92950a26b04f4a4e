// demo-pack: the host side of the demo's build. It turns the cross-built ELF files into the
// boot executable (a PS-X EXE) and raw overlay images, makes the game's data files (the
// texture, the level, SYSTEM.CNF) and the WAD, writes the recompiler manifest folder from the
// ELF symbol tables, and checks the executable's layout against the guest addresses the
// program's per-game hooks use. It also writes level 10's data part (its sound bank) and the
// example sound mod "resound", the example WAD mod "wadtext", the example texture mod's
// replacement of the font page and the files of the example mods "levels" and "sfx".
//
//   demo-pack exe ELF OUT
//   demo-pack overlay ELF OUT
//   demo-pack symbols ELF OUT.ld
//   demo-pack tim OUT
//   demo-pack level OUT
//   demo-pack cnf BOOTNAME OUT
//   demo-pack wad OUT POS=FILE ...
//   demo-pack manifest DIR EXE MAIN_ELF [NAME=ELF,IMAGE ...]
//   demo-pack check-layout ELF GUARDED_LIST PROFILE_LIST
//   demo-pack level-data OUT
//   demo-pack stage-data OUT
//   demo-pack resound DIR
//   demo-pack wadtext LEVEL_OVL DIR
//   demo-pack retexture DIR
//   demo-pack levels LEVEL_OVL LEVEL_DATA DIR
//   demo-pack sfx DIR
//
// Exit codes: 0 done, 1 a check failed or input is malformed, 2 usage.
#include "core/host/base/sha256.h"
#include "demo/src/demo_font.h"
#include "demo/src/demo_sample.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace {

constexpr uint32_t kExeLoad = 0x80010000;
constexpr uint32_t kOverlayWindow = 0x8007AA38;
constexpr uint32_t kOverlayWindowEnd = 0x8008EA38;
constexpr uint32_t kSector = 2048;

using Bytes = std::vector<uint8_t>;

// One line on stderr; returns 1, the exit code of a failed step.
int fail(const char *fmt, const char *a = "", const char *b = "")
{
    fprintf(stderr, "demo-pack: ");
    fprintf(stderr, fmt, a, b);
    fprintf(stderr, "\n");
    return 1;
}

// The same, for the readers that answer with a bool.
bool refuse(const char *fmt, const char *a = "", const char *b = "")
{
    fail(fmt, a, b);
    return false;
}

bool read_file(const char *path, Bytes *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Written to a temporary name and renamed, so a failed write never leaves a half file.
bool write_file(const std::string &path, const void *data, size_t size)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    ok = (fclose(f) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        remove(tmp.c_str());
    return ok;
}

bool write_text(const std::string &path, const std::string &text)
{
    return write_file(path, text.data(), text.size());
}

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void wr32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
void wr16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// ---- ELF32 little-endian MIPS reader: sections and symbols, every offset checked ----

struct Section {
    std::string name;
    uint32_t type, flags, addr, offset, size;
};
struct Symbol {
    std::string name;
    uint32_t value, size;
    uint8_t type, bind;
    uint16_t shndx;
};
struct Elf {
    Bytes data;
    uint32_t entry = 0;
    std::vector<Section> sections;
    std::vector<Symbol> symbols;
};

enum { SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_NOBITS = 8, SHF_ALLOC = 2 };
enum { STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4 };

bool in_range(const Bytes &d, uint64_t off, uint64_t len) { return off + len <= d.size(); }

std::string cstr_at(const Bytes &d, uint64_t off)
{
    std::string s;
    while (off < d.size() && d[off])
        s += (char)d[off++];
    return s;
}

bool load_elf(const char *path, Elf *elf)
{
    if (!read_file(path, &elf->data))
        return refuse("cannot read %s: %s", path, strerror(errno));
    const Bytes &d = elf->data;
    static const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1};
    if (d.size() < 52 || memcmp(d.data(), ident, sizeof ident) != 0 || rd16(&d[18]) != 8)
        return refuse("%s is not a 32-bit little-endian MIPS ELF file", path);
    elf->entry = rd32(&d[24]);
    uint32_t shoff = rd32(&d[32]), shentsize = rd16(&d[46]), shnum = rd16(&d[48]),
             shstrndx = rd16(&d[50]);
    if (shentsize < 40 || !in_range(d, shoff, (uint64_t)shentsize * shnum) || shstrndx >= shnum)
        return refuse("%s: bad section table", path);
    std::vector<Section> raw(shnum);
    std::vector<uint32_t> name_off(shnum), link(shnum), entsize(shnum);
    for (uint32_t i = 0; i < shnum; i++) {
        const uint8_t *h = &d[shoff + (uint64_t)i * shentsize];
        raw[i] = {"", rd32(h + 4), rd32(h + 8), rd32(h + 12), rd32(h + 16), rd32(h + 20)};
        name_off[i] = rd32(h);
        link[i] = rd32(h + 24);
        entsize[i] = rd32(h + 36);
        if (raw[i].type != SHT_NOBITS && raw[i].type != 0 && !in_range(d, raw[i].offset, raw[i].size))
            return refuse("%s: a section lies outside the file", path);
    }
    const Section &names = raw[shstrndx];
    for (uint32_t i = 0; i < shnum; i++)
        raw[i].name = cstr_at(d, (uint64_t)names.offset + name_off[i]);
    elf->sections = raw;
    for (uint32_t i = 0; i < shnum; i++) {
        if (raw[i].type != SHT_SYMTAB)
            continue;
        if (entsize[i] < 16 || link[i] >= shnum)
            return refuse("%s: bad symbol table", path);
        const Section &strtab = raw[link[i]];
        for (uint64_t off = 0; off + 16 <= raw[i].size; off += entsize[i]) {
            const uint8_t *s = &d[raw[i].offset + off];
            Symbol sym{cstr_at(d, (uint64_t)strtab.offset + rd32(s)), rd32(s + 4), rd32(s + 8),
                       (uint8_t)(s[12] & 15), (uint8_t)(s[12] >> 4), rd16(s + 14)};
            elf->symbols.push_back(sym);
        }
    }
    return true;
}

const Symbol *find_symbol(const Elf &elf, const char *name)
{
    for (const Symbol &s : elf.symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool is_loaded(const Section &s) { return (s.flags & SHF_ALLOC) && s.size > 0; }

// The bytes of every loaded PROGBITS section from base up to the end of the last one;
// gaps are zero. Fails when a section lies below base.
bool flat_image(const Elf &elf, uint32_t base, Bytes *out, const char *what)
{
    uint64_t end = base;
    for (const Section &s : elf.sections) {
        if (!is_loaded(s) || s.type != SHT_PROGBITS)
            continue;
        if (s.addr < base)
            return refuse("%s: section %s lies below the load address", what, s.name.c_str());
        if ((uint64_t)s.addr + s.size > end)
            end = (uint64_t)s.addr + s.size;
    }
    if (end - base > 0x200000)
        return refuse("%s: the image is larger than guest RAM", what);
    out->assign((size_t)(end - base), 0);
    for (const Section &s : elf.sections)
        if (is_loaded(s) && s.type == SHT_PROGBITS)
            memcpy(out->data() + (s.addr - base), &elf.data[s.offset], s.size);
    return true;
}

// ---- subcommands ----

// PS-X EXE: a 2048-byte header, then the payload (a whole number of sectors) loaded at
// 0x80010000; the loader zeroes the BSS and starts at the ELF's entry with sp 0x801FFFF0.
int cmd_exe(const char *elf_path, const char *out)
{
    Elf elf;
    if (!load_elf(elf_path, &elf))
        return 1;
    Bytes payload;
    if (!flat_image(elf, kExeLoad, &payload, elf_path))
        return 1;
    if (elf.entry < kExeLoad || elf.entry - kExeLoad >= payload.size() || elf.entry % 4 != 0)
        return fail("%s: the entry point lies outside the image", elf_path);
    payload.resize((payload.size() + kSector - 1) / kSector * kSector, 0);
    const Symbol *bss = find_symbol(elf, "__bss_start"), *bss_end = find_symbol(elf, "__bss_end");
    if (!bss || !bss_end || bss_end->value < bss->value)
        return fail("%s: no __bss_start/__bss_end", elf_path);
    Bytes exe(kSector, 0);
    memcpy(exe.data(), "PS-X EXE", 8);
    wr32(&exe[16], elf.entry);
    wr32(&exe[20], 0);
    wr32(&exe[24], kExeLoad);
    wr32(&exe[28], (uint32_t)payload.size());
    wr32(&exe[40], bss->value);
    wr32(&exe[44], bss_end->value - bss->value);
    wr32(&exe[48], 0x801FFFF0);
    wr32(&exe[52], 0);
    exe.insert(exe.end(), payload.begin(), payload.end());
    if (!write_file(out, exe.data(), exe.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// An overlay image: its bytes from the overlay window on, exactly as long as its code and
// data; its zeroed storage must also stay inside the window.
int cmd_overlay(const char *elf_path, const char *out)
{
    Elf elf;
    if (!load_elf(elf_path, &elf))
        return 1;
    for (const Section &s : elf.sections)
        if (is_loaded(s) && (s.addr < kOverlayWindow || (uint64_t)s.addr + s.size > kOverlayWindowEnd))
            return fail("%s: section %s lies outside the overlay window", elf_path, s.name.c_str());
    Bytes image;
    if (!flat_image(elf, kOverlayWindow, &image, elf_path))
        return 1;
    if (image.size() < 4)
        return fail("%s: the overlay has no header", elf_path);
    if (!write_file(out, image.data(), image.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// A linker script that names the boot executable's global symbols, so overlays link against
// it (the linker's --just-symbols sign-extends these addresses and breaks jumps).
int cmd_symbols(const char *elf_path, const char *out)
{
    Elf elf;
    if (!load_elf(elf_path, &elf))
        return 1;
    std::string text = "/* generated from the boot executable's symbol table */\n";
    char line[512];
    for (const Symbol &s : elf.symbols) {
        if (s.bind != 1 || s.shndx == 0 || s.name.empty() || s.type == STT_SECTION ||
            s.type == STT_FILE)
            continue;
        snprintf(line, sizeof line, "%s = 0x%08X;\n", s.name.c_str(), s.value);
        text += line;
    }
    if (!write_text(out, text))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// The level's texture: a 64 x 64 16-bit TIM for VRAM (640, 0), tiles of two colours with a
// light frame, so its orientation on the cube's faces shows.
int cmd_tim(const char *out)
{
    const int w = 64, h = 64;
    Bytes tim(20 + w * h * 2, 0);
    wr32(&tim[0], 0x10);
    wr32(&tim[4], 2);
    wr32(&tim[8], 12 + w * h * 2);
    wr16(&tim[12], 640);
    wr16(&tim[14], 0);
    wr16(&tim[16], w);
    wr16(&tim[18], h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int r, g, b;
            if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2)
                r = g = b = 31;
            else if (((x / 16) ^ (y / 16)) & 1)
                r = 28, g = 12 + y / 8, b = 4;
            else
                r = 6, g = 10 + x / 8, b = 24;
            wr16(&tim[20 + (y * w + x) * 2], (uint16_t)(r | g << 5 | b << 10));
        }
    if (!write_file(out, tim.data(), tim.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// The level file: header {"TDLV", version 1, vertex and face counts, start camera angles,
// camera distance, background colour}, vertices, vertex normals, faces {3 vertex indices,
// 3 uv pairs, colour}. The object is a cube of side 256.
int cmd_level(const char *out)
{
    static const int16_t corner[8][3] = {
        {-128, -128, -128}, {128, -128, -128}, {-128, 128, -128}, {128, 128, -128},
        {-128, -128, 128},  {128, -128, 128},  {-128, 128, 128},  {128, 128, 128},
    };
    // two triangles per face, wound clockwise on screen when the face looks at the camera
    static const uint8_t quads[6][4] = {
        {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2}, {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7},
    };
    static const uint8_t colours[6][3] = {
        {128, 128, 128}, {160, 120, 100}, {100, 140, 160}, {140, 160, 100}, {160, 160, 160},
        {110, 110, 140},
    };
    Bytes f(24, 0);
    memcpy(&f[0], "TDLV", 4);
    wr16(&f[4], 1);
    wr16(&f[6], 8);
    wr16(&f[8], 12);
    wr16(&f[12], 8);          // start yaw
    wr16(&f[14], 16);         // start pitch: looking down a little
    wr32(&f[16], 700);        // camera distance
    f[20] = 16, f[21] = 24, f[22] = 48;
    auto put16 = [&f](int v) { f.push_back((uint8_t)v); f.push_back((uint8_t)(v >> 8)); };
    for (auto &c : corner) {
        put16(c[0]); put16(c[1]); put16(c[2]); put16(0);
    }
    for (auto &c : corner) {  // corner directions: 4096 / sqrt(3) per axis
        put16(c[0] < 0 ? -2365 : 2365); put16(c[1] < 0 ? -2365 : 2365);
        put16(c[2] < 0 ? -2365 : 2365); put16(0);
    }
    for (int q = 0; q < 6; q++) {
        const uint8_t *v = quads[q];
        const uint8_t tris[2][3] = {{0, 1, 2}, {1, 3, 2}};
        static const uint8_t uv[4][2] = {{0, 0}, {63, 0}, {0, 63}, {63, 63}};
        for (auto &t : tris) {
            for (int k = 0; k < 3; k++)
                put16(v[t[k]]);
            for (int k = 0; k < 3; k++) {
                f.push_back(uv[t[k]][0]);
                f.push_back(uv[t[k]][1]);
            }
            f.push_back(colours[q][0]); f.push_back(colours[q][1]); f.push_back(colours[q][2]);
            f.push_back(0);
        }
    }
    if (!write_file(out, f.data(), f.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

int cmd_cnf(const char *boot, const char *out)
{
    std::string text = std::string("BOOT = cdrom:\\") + boot +
                       ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
    if (!write_text(out, text))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// The WAD: sector 0 is the table of {byte offset from the WAD's start, byte size} entries,
// each at the byte position given; the files follow, each starting on a sector.
int cmd_wad(const char *out, int n, char **entries)
{
    Bytes wad(kSector, 0);
    for (int i = 0; i < n; i++) {
        const char *eq = strchr(entries[i], '=');
        char *end = nullptr;
        long pos = eq ? strtol(entries[i], &end, 0) : -1;
        if (!eq || end != eq || pos < 0 || pos % 8 != 0 || pos + 8 > (long)kSector)
            return fail("bad WAD entry %s (want POS=FILE, POS a multiple of 8 below 2048)",
                        entries[i]);
        if (rd32(&wad[pos]) || rd32(&wad[pos + 4]))
            return fail("WAD position %s given twice", entries[i]);
        Bytes file;
        if (!read_file(eq + 1, &file))
            return fail("cannot read %s: %s", eq + 1, strerror(errno));
        if (file.empty())
            return fail("%s is empty", eq + 1);
        wr32(&wad[pos], (uint32_t)wad.size());
        wr32(&wad[pos + 4], (uint32_t)file.size());
        wad.insert(wad.end(), file.begin(), file.end());
        wad.resize((wad.size() + kSector - 1) / kSector * kSector, 0);
    }
    if (!write_file(out, wad.data(), wad.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

bool sha256_of(const char *path, std::string *hex)
{
    Bytes data;
    if (!read_file(path, &data))
        return false;
    Sha256Ctx ctx;
    uint8_t digest[32];
    char text[65];
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    sha256_final(&ctx, digest);
    sha256_hex(digest, text);
    *hex = text;
    return true;
}

const Section *section_named(const Elf &elf, const char *name)
{
    for (const Section &s : elf.sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool inside(const Section &s, uint32_t addr) { return addr >= s.addr && addr - s.addr < s.size; }

// Function entry points: every function symbol, except the SDK layer's, in address order.
std::string funcs_list(const Elf &elf, const Section *sdk, const char *what)
{
    std::vector<uint32_t> addrs;
    for (const Symbol &s : elf.symbols)
        if (s.type == STT_FUNC && s.shndx != 0 && !(sdk && inside(*sdk, s.value)))
            addrs.push_back(s.value);
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    std::string text = std::string("# function entry points of ") + what +
                       ", from its symbol table\n";
    char line[32];
    for (uint32_t a : addrs) {
        snprintf(line, sizeof line, "0x%08X\n", a);
        text += line;
    }
    return text;
}

// The gameplay-state table of the demo, from its symbols: the game record and the VBL counter,
// the display buffers (gameplay-neutral: they hold what was drawn), the level's file buffer
// (overwritten by CD loads) and its header pointer, and every other stretch of the boot
// executable's writable data and BSS between them, in address order.
bool state_regions_text(const Elf &main_elf, const Elf &level, std::string *out)
{
    struct Row {
        uint32_t addr, size;
        std::string name, kind, extra;
    };
    std::vector<Row> named;
    const struct {
        const Elf *elf;
        const char *symbol, *kind, *extra;
        uint32_t size; // 0: the symbol's own
    } wanted[] = {
        {&main_elf, "g_game", "plain", "", 0},
        {&main_elf, "g_vbl_count", "plain", "", 0},
        {&main_elf, "s_fb", "plain", "gameplay_neutral = true\n", 0},
        {&level, "s_level_file", "plain", "cd_transient = true\n", 0},
        {&level, "s_level", "pointer", "", 24}, // the level file's 24-byte header
    };
    for (const auto &w : wanted) {
        const Symbol *s = find_symbol(*w.elf, w.symbol);
        if (!s || !s->size)
            return refuse("state regions: no sized symbol %s", w.symbol);
        named.push_back({s->value, w.size ? w.size : s->size, w.symbol, w.kind, w.extra});
    }
    std::vector<Row> rows;
    for (const Section &sec : main_elf.sections) {
        if (!is_loaded(sec) || !(sec.flags & 1)) // SHF_WRITE
            continue;
        uint32_t at = sec.addr;
        const uint32_t end = sec.addr + sec.size;
        std::vector<Row> inside_sec;
        for (const Row &r : named)
            if (r.kind == "plain" && inside(sec, r.addr))
                inside_sec.push_back(r);
        std::sort(inside_sec.begin(), inside_sec.end(),
                  [](const Row &a, const Row &b) { return a.addr < b.addr; });
        char name[64];
        for (const Row &r : inside_sec) {
            if (r.addr > at) {
                snprintf(name, sizeof name, "%s_%08X", sec.name.c_str() + 1, at);
                rows.push_back({at, r.addr - at, name, "plain", ""});
            }
            rows.push_back(r);
            at = std::max(at, r.addr + r.size);
        }
        if (at < end) {
            snprintf(name, sizeof name, "%s_%08X", sec.name.c_str() + 1, at);
            rows.push_back({at, end - at, name, "plain", ""});
        }
    }
    for (const Row &r : named) // the overlay's rows
        if (std::none_of(rows.begin(), rows.end(), [&](const Row &x) { return x.name == r.name; }))
            rows.push_back(r);
    std::string text =
        "# The demo's gameplay-state regions, written by demo-pack from the symbols of the boot\n"
        "# executable and the level overlay.\n";
    char line[160];
    for (const Row &r : rows) {
        snprintf(line, sizeof line,
                 "\n[[region]]\nname = \"%s\"\nkind = \"%s\"\naddress = 0x%08X\nsize = %u\n",
                 r.name.c_str(), r.kind.c_str(), r.addr, r.size);
        text += line + r.extra;
    }
    *out = text;
    return true;
}

// The manifest folder: manifest.toml (digests of the boot executable and each overlay, with
// the overlay's name and magic), psyq.toml (the SDK layer's functions), one function list per
// binary and the channel-site list.
// The SDK symbol list mods override by name: the boot executable's global functions and data
// (the SDK functions among them), "NAME 0xADDR" a line, sorted by name.
std::string sdk_symbols_text(const Elf &elf)
{
    enum { STB_GLOBAL = 1 };
    std::vector<std::pair<std::string, uint32_t>> rows;
    for (const Symbol &s : elf.symbols)
        if ((s.type == STT_FUNC || s.type == STT_OBJECT) && s.bind == STB_GLOBAL && s.shndx != 0 && !s.name.empty())
            rows.emplace_back(s.name, s.value);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto &a, const auto &b) { return a.first == b.first; }),
               rows.end());
    std::string text = "# SDK symbols of the demo, written by demo-pack from the boot executable: NAME 0xADDR\n";
    char line[256];
    for (auto &r : rows) {
        snprintf(line, sizeof line, "%s 0x%08X\n", r.first.c_str(), r.second);
        text += line;
    }
    return text;
}

// The call sites the program patches: each site_ function of src/sites.S begins with the
// instructions its patch point replaces; the line gives the point, its result and arguments.
bool channel_sites_text(const Elf &elf, std::string *out)
{
    static const struct {
        const char *symbol, *call;
    } sites[] = {
        {"site_cone_widen_permoby", "psx_runtime_cone_widen_permoby  v0  a0 a1 a2 a3"},
        {"site_cone_widen_shaded", "psx_runtime_cone_widen_shaded  v0  a0 a1"},
        {"site_dist_gate_lower", "psx_runtime_dist_gate_lower  -  a0"},
        {"site_dist_gate_upper", "psx_runtime_dist_gate_upper  -  a0"},
        {"site_mwasdrawn_clear_store", "psx_runtime_mwasdrawn_clear_store  -  cpu a0+0x2E a1"},
        {"site_mwasdrawn_store", "psx_runtime_mwasdrawn_store  -  cpu a0+0x2E a1"},
        {"site_part_drawn_store", "psx_runtime_part_drawn_store  -  cpu a0 a1"},
        {"site_part_cull_sx1", "psx_runtime_part_cull_sx1  v0  a0 a1"},
        {"site_part_cull_sx2", "psx_runtime_part_cull_sx2  v0  a0 a1"},
        {"site_part_cull_4vert", "psx_runtime_part_cull_4vert  v0  a0"},
        {"site_sparkle_canon_sx", "psx_runtime_sparkle_canon_sx  v0  span=3"},
    };
    std::string text = "# call sites replaced by runtime patch points, written by demo-pack from the "
                       "site_ functions of the boot executable\n";
    char line[160];
    for (const auto &site : sites) {
        const Symbol *s = find_symbol(elf, site.symbol);
        if (!s || s->type != STT_FUNC)
            return refuse("the boot executable has no function %s", site.symbol);
        snprintf(line, sizeof line, "0x%08X  %s\n", s->value, site.call);
        text += line;
    }
    *out = text;
    return true;
}

int cmd_manifest(const char *dir, const char *exe, const char *main_elf_path, int n, char **ovls)
{
    Elf main_elf;
    if (!load_elf(main_elf_path, &main_elf))
        return 1;
    const Section *sdk = section_named(main_elf, ".sdk");
    if (!sdk)
        return fail("%s has no .sdk section", main_elf_path);
    std::string digest;
    if (!sha256_of(exe, &digest))
        return fail("cannot read %s: %s", exe, strerror(errno));
    std::string manifest =
        "# Recompiler manifest of the demo disc: the boot executable's digest, then one block\n"
        "# per overlay (name, magic at the overlay window, digest).\n"
        "sha256 = \"" + digest + "\"\n";
    std::vector<std::pair<std::string, std::string>> files;
    Elf level;
    bool have_level = false;
    for (int i = 0; i < n; i++) {
        std::string arg = ovls[i];
        size_t eq = arg.find('='), comma = arg.find(',');
        if (eq == std::string::npos || comma == std::string::npos || comma < eq)
            return fail("bad overlay %s (want NAME=ELF,IMAGE)", ovls[i]);
        std::string name = arg.substr(0, eq), elf_path = arg.substr(eq + 1, comma - eq - 1),
                    image = arg.substr(comma + 1);
        Elf ovl;
        if (!load_elf(elf_path.c_str(), &ovl))
            return 1;
        Bytes bytes;
        if (!read_file(image.c_str(), &bytes) || bytes.size() < 4)
            return fail("cannot read the overlay image %s", image.c_str());
        if (!sha256_of(image.c_str(), &digest))
            return fail("cannot read %s", image.c_str());
        manifest += "\n[[overlay]]\nname = \"" + name + "\"\nmagic = " +
                    std::to_string((int32_t)rd32(bytes.data())) + "\nsha256 = \"" + digest + "\"\n";
        files.emplace_back(name + ".funcs.txt", funcs_list(ovl, nullptr, ("overlay " + name).c_str()));
        if (name == "level_10") {
            level = ovl;
            have_level = true;
        }
    }
    if (!have_level)
        return fail("no level_10 overlay for the gameplay-state regions");
    std::string regions;
    if (!state_regions_text(main_elf, level, &regions))
        return 1;
    files.emplace_back("gameplay_state_regions.toml", regions);
    files.emplace_back("main_exe.funcs.txt", funcs_list(main_elf, sdk, "the boot executable"));
    files.emplace_back("manifest.toml", manifest);

    std::vector<std::pair<uint32_t, std::string>> sdk_funcs;
    for (const Symbol &s : main_elf.symbols)
        if (s.type == STT_FUNC && s.shndx != 0 && inside(*sdk, s.value))
            sdk_funcs.emplace_back(s.value, s.name);
    std::sort(sdk_funcs.begin(), sdk_funcs.end());
    std::string psyq = "# SDK functions of the demo: compiled code calls psyq_<name>(cpu)\n[functions]\n";
    char line[256];
    for (auto &f : sdk_funcs) {
        snprintf(line, sizeof line, "%s = 0x%08X\n", f.second.c_str(), f.first);
        psyq += line;
    }
    files.emplace_back("psyq.toml", psyq);
    files.emplace_back("sdk_symbols.txt", sdk_symbols_text(main_elf));
    std::string sites;
    if (!channel_sites_text(main_elf, &sites))
        return 1;
    files.emplace_back("channel_sites.txt", sites);
    for (auto &f : files)
        if (!write_text(std::string(dir) + "/" + f.first, f.second))
            return fail("cannot write %s/%s", dir, f.first.c_str());
    return 0;
}

// One line of a layout list: an address or inclusive range, and what its comment names.
struct Guarded {
    uint32_t lo, hi;
    bool area;         // only the game's records of the profile list may lie here
    std::string label; // the line's comment, for the messages
};

// One row of the profile list: a record the program's game profile names by a field.
struct ProfileRow {
    uint32_t addr, length;
    std::string field;
};

// The text after '#' with its spaces trimmed; the line is cut there.
std::string take_comment(char *line)
{
    char *hash = strchr(line, '#');
    if (!hash)
        return "";
    *hash = 0;
    std::string c = hash + 1;
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r' || c.back() == ' '))
        c.pop_back();
    size_t at = c.find_first_not_of(' ');
    return at == std::string::npos ? "" : c.substr(at);
}

char *skip_blanks(char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

bool at_line_end(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return !*p;
}

// The guarded list: one address or an inclusive range "A-B" per line, optionally after the
// word "area"; '#' starts a comment.
bool load_guarded(const char *path, std::vector<Guarded> *out)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return refuse("cannot read %s: %s", path, strerror(errno));
    char line[512];
    int no = 0;
    bool ok = true;
    while (fgets(line, sizeof line, f)) {
        no++;
        std::string label = take_comment(line);
        char *p = skip_blanks(line);
        if (at_line_end(p))
            continue;
        bool area = strncmp(p, "area", 4) == 0 && (p[4] == ' ' || p[4] == '\t');
        if (area)
            p = skip_blanks(p + 4);
        char *end;
        unsigned long a = strtoul(p, &end, 16), b = a;
        if (end == p)
            ok = false;
        if (ok && *end == '-') {
            char *q = end + 1;
            b = strtoul(q, &end, 16);
            ok = end != q && b >= a;
        }
        if (!ok || a > 0xFFFFFFFFul || b > 0xFFFFFFFFul || !at_line_end(end)) {
            fprintf(stderr, "demo-pack: %s:%d: not an address or range\n", path, no);
            ok = false;
            break;
        }
        out->push_back({(uint32_t)a, (uint32_t)b, area, label});
    }
    fclose(f);
    return ok;
}

// The profile list: "ADDRESS LENGTH FIELD" per line (hexadecimal address, decimal length),
// '#' comments; rows never overlap.
bool load_profile(const char *path, std::vector<ProfileRow> *out)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return refuse("cannot read %s: %s", path, strerror(errno));
    char line[512];
    int no = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        no++;
        take_comment(line);
        char *p = skip_blanks(line);
        if (at_line_end(p))
            continue;
        char *end;
        unsigned long a = strtoul(p, &end, 16);
        ok = end != p && (*end == ' ' || *end == '\t') && a <= 0xFFFFFFFFul;
        unsigned long n = 0;
        if (ok) {
            p = skip_blanks(end);
            n = strtoul(p, &end, 10);
            ok = end != p && (*end == ' ' || *end == '\t') && n > 0 && n <= 0xFFFFFFFFul &&
                 a + n - 1 <= 0xFFFFFFFFul;
        }
        std::string field;
        if (ok) {
            p = skip_blanks(end);
            while (*p == '_' || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))
                field += *p++;
            ok = !field.empty() && at_line_end(p);
        }
        for (const ProfileRow &r : *out)
            if (ok && a <= (uint64_t)r.addr + r.length - 1 && a + n - 1 >= r.addr) {
                fprintf(stderr, "demo-pack: %s:%d: the row overlaps the row of %s\n", path, no,
                        r.field.c_str());
                fclose(f);
                return false;
            }
        if (!ok) {
            fprintf(stderr, "demo-pack: %s:%d: not an address, a length and a field name\n", path,
                    no);
            break;
        }
        out->push_back({(uint32_t)a, (uint32_t)n, field});
    }
    fclose(f);
    return ok;
}

std::string hex8(uint32_t v)
{
    char text[9];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string named(const Guarded &g)
{
    char text[64];
    snprintf(text, sizeof text, "0x%08X-0x%08X", g.lo, g.hi);
    return g.label.empty() ? text : std::string(text) + " (" + g.label + ")";
}

// Every loaded section must miss every guarded address, except the sections that hold the
// functions the program hooks by address: each of those must hold exactly its function, at
// the address its name gives. A section .profile_<ADDR> holds one of the game's records: it
// starts at a row of the profile list, ends within it, and may lie in an area but must miss
// every other guarded line.
int cmd_check_layout(const char *elf_path, const char *list, const char *profile_list)
{
    Elf elf;
    std::vector<Guarded> guarded;
    std::vector<ProfileRow> profile;
    if (!load_elf(elf_path, &elf) || !load_guarded(list, &guarded) ||
        !load_profile(profile_list, &profile))
        return 1;
    int errors = 0;
    for (const Section &s : elf.sections) {
        if (!is_loaded(s))
            continue;
        if (s.name.rfind(".req_", 0) == 0) {
            uint32_t want = (uint32_t)strtoul(s.name.c_str() + 5, nullptr, 16);
            std::string func = "func_" + s.name.substr(5);
            const Symbol *sym = find_symbol(elf, func.c_str());
            if (s.addr != want || !sym || sym->value != want || sym->size != s.size) {
                fprintf(stderr, "demo-pack: %s: section %s does not hold exactly %s at 0x%08X\n",
                        elf_path, s.name.c_str(), func.c_str(), want);
                errors++;
            }
            continue;
        }
        uint64_t lo = s.addr, hi = (uint64_t)s.addr + s.size - 1;
        const bool record = s.name.rfind(".profile_", 0) == 0;
        if (record) {
            const ProfileRow *row = nullptr;
            for (const ProfileRow &r : profile)
                if (s.name == ".profile_" + hex8(r.addr))
                    row = &r;
            if (!row || s.addr != row->addr) {
                fprintf(stderr,
                        "demo-pack: %s: section %s [0x%08X, 0x%08llX) is not on a row of %s\n",
                        elf_path, s.name.c_str(), s.addr, (unsigned long long)hi + 1,
                        profile_list);
                errors++;
            } else if (hi > (uint64_t)row->addr + row->length - 1) {
                fprintf(stderr,
                        "demo-pack: %s: section %s [0x%08X, 0x%08llX) runs past its row %s "
                        "[0x%08X, 0x%08llX)\n",
                        elf_path, s.name.c_str(), s.addr, (unsigned long long)hi + 1,
                        row->field.c_str(), row->addr,
                        (unsigned long long)row->addr + row->length);
                errors++;
            }
        }
        for (auto &g : guarded)
            if (g.lo <= hi && g.hi >= lo && !(record && g.area)) {
                fprintf(stderr,
                        "demo-pack: %s: section %s [0x%08X, 0x%08llX) covers guarded guest "
                        "address %s\n",
                        elf_path, s.name.c_str(), s.addr, (unsigned long long)hi + 1,
                        named(g).c_str());
                errors++;
            }
    }
    return errors ? 1 : 0;
}

// The demo's sound effect as the game uploads it.
Bytes demo_sample()
{
    Bytes s((size_t)DEMO_SAMPLE_BLOCKS * 16);
    demo_sample_build(s.data());
    return s;
}

// Level 10's data part in the game's entry layout: a 2048-byte header {bank block offset, its
// size, data block offset, its size}, the bank block (512 KiB of zeroed VRAM image, then the
// sound bank holding the demo's sample), and a data block ending in the sound table (256 sound
// ids all mapping to definition 0, the count 1, one 20-byte record: the sample at bank offset
// 0, pitch 0x1000).
int cmd_level_data(const char *out)
{
    const Bytes sample = demo_sample();
    const uint32_t vram = 0x80000, block = vram + (uint32_t)sample.size();
    Bytes data(64, 0);
    data.resize(data.size() + 256 + 4 + 20, 0);
    uint8_t *table = &data[64];
    wr32(table + 256, 1);
    wr16(table + 260 + 10, 0x1000);
    Bytes e(kSector, 0);
    wr32(&e[0], kSector);
    wr32(&e[4], block);
    wr32(&e[8], kSector + block);
    wr32(&e[12], (uint32_t)data.size());
    e.resize(kSector + vram, 0);
    e.insert(e.end(), sample.begin(), sample.end());
    e.insert(e.end(), data.begin(), data.end());
    if (!write_file(out, e.data(), e.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// A stage level's data part: the header alone, naming an empty bank block and an empty data
// block (the stages make their world in code). The game's level table counts a level as there
// by its data part's size.
int cmd_stage_data(const char *out)
{
    Bytes e(kSector, 0);
    wr32(&e[0], kSector);
    wr32(&e[8], kSector);
    if (!write_file(out, e.data(), e.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

// A 16-bit PCM WAV of a sine at hz (each channel the same).
Bytes tone_wav(double hz, uint32_t frames, uint32_t channels, uint32_t rate)
{
    const uint32_t data = frames * channels * 2;
    Bytes w(44 + data);
    memcpy(&w[0], "RIFF", 4);
    wr32(&w[4], 36 + data);
    memcpy(&w[8], "WAVEfmt ", 8);
    wr32(&w[16], 16);
    wr32(&w[20], 1 | channels << 16);
    wr32(&w[24], rate);
    wr32(&w[28], rate * channels * 2);
    wr32(&w[32], channels * 2 | 16u << 16);
    memcpy(&w[36], "data", 4);
    wr32(&w[40], data);
    for (uint32_t i = 0; i < frames; i++) {
        const int16_t v = (int16_t)lround(12000.0 * sin(2.0 * M_PI * hz * i / rate));
        for (uint32_t c = 0; c < channels; c++) {
            uint8_t *p = &w[44 + (i * channels + c) * 2];
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)((uint16_t)v >> 8);
        }
    }
    return w;
}

// The example texture mod "retexture"'s one file, in DIR/assets/textures: the game's font page
// (as src/gfx.c builds and uploads it) at twice the size in magenta, the rest transparent. Every
// texel the stock page lights stays lit (a glyph drawn at any scale keeps each stroke), and the
// inner corner of each diagonal step gains a fine texel on both sides, which the stock page
// cannot draw, so the finer page shows. Named by the key of the page's upload, so it follows
// the font.
int cmd_retexture(const char *dir)
{
    std::error_code ec;
    const std::string folder = std::string(dir) + "/assets/textures";
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create %s: %s", folder.c_str(), ec.message().c_str());
    // A page written for an older font would stay as a second entry that never matches.
    for (const auto &de : std::filesystem::directory_iterator(folder, ec)) {
        const std::string n = de.path().filename().string();
        if (n.rfind("demo-", 0) == 0) std::filesystem::remove(de.path(), ec);
    }
    std::vector<uint16_t> page((size_t)FONT_PAGE_W * FONT_PAGE_H, 0);
    demo_font_page(page.data());
    const uint64_t thash = XXH3_64bits(page.data(), page.size() * 2);
    const auto lit = [&page](int tx, int ty) {
        return tx >= 0 && ty >= 0 && tx < FONT_PAGE_W && ty < FONT_PAGE_H && page[(size_t)ty * FONT_PAGE_W + tx] != 0;
    };
    const int w = FONT_PAGE_W * 2, h = FONT_PAGE_H * 2;
    std::vector<uint8_t> rgba((size_t)w * h * 4, 0);
    const auto set = [&rgba, w](int x, int y) {
        uint8_t *p = &rgba[((size_t)y * w + x) * 4];
        p[0] = 255;
        p[2] = 255;
        p[3] = 255;
    };
    for (int ty = 0; ty < FONT_PAGE_H; ty++)
        for (int tx = 0; tx < FONT_PAGE_W; tx++) {
            if (lit(tx, ty)) {
                for (int d = 0; d < 4; d++) set(tx * 2 + (d & 1), ty * 2 + (d >> 1));
                continue;
            }
            // An unlit texel between two lit ones that meet only at a corner: its fine texel in
            // that corner joins the step.
            for (int dy = -1; dy <= 1; dy += 2)
                for (int dx = -1; dx <= 1; dx += 2)
                    if (lit(tx + dx, ty) && lit(tx, ty + dy) && !lit(tx + dx, ty + dy))
                        set(tx * 2 + (dx > 0), ty * 2 + (dy > 0));
        }
    char name[128];
    snprintf(name, sizeof name, "demo-%016llx-0x0+%dx%d-0000000000000000-16bpp.png", (unsigned long long)thash,
             FONT_PAGE_W, FONT_PAGE_H);
    const std::string path = folder + "/" + name, tmp = path + ".tmp";
    if (!stbi_write_png(tmp.c_str(), w, h, 4, rgba.data(), w * 4)) return fail("cannot write %s", tmp.c_str());
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail("cannot write %s: %s", path.c_str(), ec.message().c_str());
    return 0;
}

// The example mod "resound": no code, only assets. The demo's sound effect replaced by key with
// a 150 ms 2000 Hz tone, and the music of track 0 (the demo's streams) by 8 s of 300 Hz stereo. A
// music override is never looped, so the WAV outlasts the longest stream: the level's, which the
// game restarts every 200 frames (400 VBLs, 6.7 s).
int cmd_resound(const char *dir)
{
    std::error_code ec;
    const std::string root = dir;
    std::filesystem::create_directories(root + "/assets/sfx", ec);
    std::filesystem::create_directories(root + "/assets/music", ec);
    if (ec) return fail("cannot create %s: %s", dir, ec.message().c_str());
    const Bytes sample = demo_sample();
    char key[17];
    snprintf(key, sizeof key, "%016llx", (unsigned long long)XXH3_64bits(sample.data(), sample.size()));
    const Bytes effect = tone_wav(2000.0, 44100 * 150 / 1000, 1, 44100);
    const Bytes music = tone_wav(300.0, 8 * 44100, 2, 44100);
    const std::string toml = "# A declarative mod: the demo's sound effect and its music replaced by WAV files.\n"
                             "[mod]\n"
                             "id = \"resound\"\n"
                             "version = \"1.0\"\n"
                             "name = \"Resound\"\n"
                             "game = \"kelto-1\"\n"
                             "sim_mutative = false\n"
                             "state = \"none\"\n"
                             "runahead = \"pure\"\n";
    const std::string sfx = root + "/assets/sfx/" + key + ".wav";
    if (!write_text(root + "/mod.toml", toml) || !write_file(sfx, effect.data(), effect.size()) ||
        !write_file(root + "/assets/music/track_00.wav", music.data(), music.size()))
        return fail("cannot write the files of %s", dir);
    return 0;
}

// The example mod "wadtext": no code, only a WAD override. Level 10's overlay, exactly as long,
// with the HUD's "LEVEL 10" replaced by a text of its own.
int cmd_wadtext(const char *ovl_path, const char *dir)
{
    Bytes ovl;
    if (!read_file(ovl_path, &ovl)) return fail("cannot read %s: %s", ovl_path, strerror(errno));
    static const char kStock[] = "LEVEL 10", kMine[] = "WAD TEXT";
    const auto at = std::search(ovl.begin(), ovl.end(), kStock, kStock + 8);
    if (at == ovl.end() || std::search(at + 1, ovl.end(), kStock, kStock + 8) != ovl.end())
        return fail("%s holds \"%s\" not exactly once", ovl_path, kStock);
    std::copy(kMine, kMine + 8, at);
    const std::string root = dir;
    std::error_code ec;
    std::filesystem::create_directories(root + "/assets/wad", ec);
    if (ec) return fail("cannot create %s: %s", dir, ec.message().c_str());
    const std::string toml = "# A declarative mod: level 10's code overlay replaced in the WAD as the game reads it.\n"
                             "[mod]\n"
                             "id = \"wadtext\"\n"
                             "version = \"1.0\"\n"
                             "name = \"WAD text\"\n"
                             "game = \"kelto-1\"\n"
                             "sim_mutative = true\n"
                             "state = \"none\"\n"
                             "runahead = \"pure\"\n";
    if (!write_text(root + "/mod.toml", toml) ||
        !write_file(root + "/assets/wad/level10.ovl.bin", ovl.data(), ovl.size()))
        return fail("cannot write the files of %s", dir);
    return 0;
}

// Level 10's overlay, exactly as long, with the HUD's "LEVEL 10" replaced by eight characters of
// text; false when the overlay does not hold the stock line exactly once.
bool overlay_saying(Bytes *ovl, const char *text)
{
    static const char kStock[] = "LEVEL 10";
    const auto at = std::search(ovl->begin(), ovl->end(), kStock, kStock + 8);
    if (at == ovl->end() || std::search(at + 1, ovl->end(), kStock, kStock + 8) != ovl->end()) return false;
    std::copy(text, text + 8, at);
    return true;
}

// The example mod "levels"'s files (its mod.toml is staged with the other examples): two custom
// levels on level 10's code and data, "CUSTOM A" in place of level 10 and "CUSTOM B" in a level
// of its own, each saying its name in the HUD's first line, and the replacement's song, 8 s of
// 300 Hz stereo.
int cmd_levels(const char *ovl_path, const char *data_path, const char *dir)
{
    Bytes ovl, data;
    if (!read_file(ovl_path, &ovl)) return fail("cannot read %s: %s", ovl_path, strerror(errno));
    if (!read_file(data_path, &data)) return fail("cannot read %s: %s", data_path, strerror(errno));
    const std::string root = dir;
    std::error_code ec;
    std::filesystem::create_directories(root + "/levels", ec);
    std::filesystem::create_directories(root + "/music", ec);
    std::filesystem::create_directories(root + "/assets", ec);
    if (ec) return fail("cannot create %s: %s", dir, ec.message().c_str());
    const Bytes song = tone_wav(300.0, 8 * 44100, 2, 44100);
    static const struct {
        const char *name, *text;
    } kLevels[] = {{"a", "CUSTOM A"}, {"b", "CUSTOM B"}};
    for (const auto &level : kLevels) {
        Bytes mine = ovl;
        const char *name = level.name;
        if (!overlay_saying(&mine, level.text)) return fail("%s holds \"LEVEL 10\" not exactly once", ovl_path);
        const std::string stem = root + "/levels/" + name;
        if (!write_file(stem + ".ovl", mine.data(), mine.size()) || !write_file(stem + ".wad", data.data(), data.size()))
            return fail("cannot write the levels of %s", dir);
    }
    if (!write_file(root + "/music/song.wav", song.data(), song.size())) return fail("cannot write the song of %s", dir);
    return 0;
}

// The example mod "sfx"'s own sound (its code is staged with the other examples):
// assets/sfx/own/chime.wav, 400 ms of an 800 Hz tone, mono at 44,100 Hz.
int cmd_sfx(const char *dir)
{
    const std::string own = std::string(dir) + "/assets/sfx/own";
    std::error_code ec;
    std::filesystem::create_directories(own, ec);
    if (ec) return fail("cannot create %s: %s", own.c_str(), ec.message().c_str());
    const Bytes chime = tone_wav(800.0, 44100 * 400 / 1000, 1, 44100);
    if (!write_file(own + "/chime.wav", chime.data(), chime.size())) return fail("cannot write %s/chime.wav", own.c_str());
    return 0;
}

// The example mod "cratetex"'s own texture (its code is staged with the other examples):
// assets/textures/own/0c8a.png, 32 x 32, a checker of 8-pixel squares in magenta and yellow.
int cmd_cratetex(const char *dir)
{
    const std::string own = std::string(dir) + "/assets/textures/own";
    std::error_code ec;
    std::filesystem::create_directories(own, ec);
    if (ec) return fail("cannot create %s: %s", own.c_str(), ec.message().c_str());
    const int side = 32;
    std::vector<uint8_t> rgba((size_t)side * side * 4);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            uint8_t *p = &rgba[((size_t)y * side + x) * 4];
            const bool magenta = ((x / 8) + (y / 8)) % 2 == 0;
            p[0] = 255;
            p[1] = magenta ? 0 : 255;
            p[2] = magenta ? 255 : 0;
            p[3] = 255;
        }
    const std::string path = own + "/0c8a.png", tmp = path + ".tmp";
    if (!stbi_write_png(tmp.c_str(), side, side, 4, rgba.data(), side * 4)) return fail("cannot write %s", tmp.c_str());
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail("cannot write %s: %s", path.c_str(), ec.message().c_str());
    return 0;
}

// The Tumbro demo's sound bank, S0/S000000D.NSF: one 64 KiB page {0x00031234, 0, the entry
// count 2, 0, the entries' offsets}. The first entry is of another kind (its third word 8);
// the second is a sound entry {0x0100FFFF, 0x14DA0049, 12, 0, data start, data end} whose data
// is the cheat's sound as SPU ADPCM: 0.6 s at 11,025 Hz of a 787.5 Hz square wave (seven
// samples up, seven down), filter 0, shift 1, then an end block.
int cmd_tumbro_bank(const char *out)
{
    const uint32_t page = 0x10000, other = 0x40, entry = 0x80, start = 0x20, blocks = 237;
    Bytes bank(page, 0);
    wr32(&bank[0], 0x00031234u);
    wr32(&bank[8], 2);
    wr32(&bank[16], other);
    wr32(&bank[20], entry);
    const uint32_t kinds[2][3] = {{0x0100FFFFu, 0x14DA0049u, 8}, {0x0100FFFFu, 0x14DA0049u, 12}};
    for (int k = 0; k < 2; k++)
        for (int w = 0; w < 3; w++)
            wr32(&bank[(k ? entry : other) + 4 * w], kinds[k][w]);
    wr32(&bank[entry + 16], start);
    wr32(&bank[entry + 20], start + (blocks + 1) * 16);
    for (uint32_t b = 0; b <= blocks; b++) {
        uint8_t *blk = &bank[entry + start + 16 * b];
        blk[0] = 1;
        blk[1] = b == blocks ? 1 : 0;
        for (int i = 0; i < 14 && b < blocks; i++) {
            const int lo = (2 * i) % 14 < 7 ? 0x6 : 0xA, hi = (2 * i + 1) % 14 < 7 ? 0x6 : 0xA;
            blk[2 + i] = (uint8_t)(lo | hi << 4);
        }
    }
    if (!write_file(out, bank.data(), bank.size()))
        return fail("cannot write %s: %s", out, strerror(errno));
    return 0;
}

int usage()
{
    fprintf(stderr,
            "usage: demo-pack exe ELF OUT | overlay ELF OUT | symbols ELF OUT | tim OUT |\n"
            "       level OUT | cnf BOOTNAME OUT | wad OUT POS=FILE... |\n"
            "       manifest DIR EXE MAIN_ELF [NAME=ELF,IMAGE...] |\n"
            "       check-layout ELF GUARDED_LIST PROFILE_LIST | level-data OUT | stage-data OUT |\n"
            "       resound DIR |"
            "       wadtext LEVEL_OVL DIR | retexture DIR | levels LEVEL_OVL LEVEL_DATA DIR | sfx DIR |\n"
            "       tumbro-bank OUT | cratetex DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "exe" && argc == 4) return cmd_exe(argv[2], argv[3]);
    if (cmd == "overlay" && argc == 4) return cmd_overlay(argv[2], argv[3]);
    if (cmd == "symbols" && argc == 4) return cmd_symbols(argv[2], argv[3]);
    if (cmd == "tim" && argc == 3) return cmd_tim(argv[2]);
    if (cmd == "level" && argc == 3) return cmd_level(argv[2]);
    if (cmd == "cnf" && argc == 4) return cmd_cnf(argv[2], argv[3]);
    if (cmd == "wad" && argc >= 4) return cmd_wad(argv[2], argc - 3, argv + 3);
    if (cmd == "manifest" && argc >= 5)
        return cmd_manifest(argv[2], argv[3], argv[4], argc - 5, argv + 5);
    if (cmd == "check-layout" && argc == 5) return cmd_check_layout(argv[2], argv[3], argv[4]);
    if (cmd == "level-data" && argc == 3) return cmd_level_data(argv[2]);
    if (cmd == "stage-data" && argc == 3) return cmd_stage_data(argv[2]);
    if (cmd == "resound" && argc == 3) return cmd_resound(argv[2]);
    if (cmd == "retexture" && argc == 3) return cmd_retexture(argv[2]);
    if (cmd == "wadtext" && argc == 4) return cmd_wadtext(argv[2], argv[3]);
    if (cmd == "levels" && argc == 5) return cmd_levels(argv[2], argv[3], argv[4]);
    if (cmd == "sfx" && argc == 3) return cmd_sfx(argv[2]);
    if (cmd == "tumbro-bank" && argc == 3) return cmd_tumbro_bank(argv[2]);
    if (cmd == "cratetex" && argc == 3) return cmd_cratetex(argv[2]);
    return usage();
}
