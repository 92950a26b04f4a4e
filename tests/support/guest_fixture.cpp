// tests/support/guest_fixture.cpp: the guest-image fixture kit.
#include "tests/support/guest_fixture.h"
#include "core/native/game_profile.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/verify/path_checks.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include <cmath>
#include <cstring>

enum : uint32_t { END_MARK = 0xFFFFFFu, POLYLINE_END = 0x55555555u, MAX_FAKES = 64 };

struct Fake {
    uint32_t addr;
    GfGuestFn fn;
    GfCalls calls;
};
struct FixtureState {
    Fake fakes[MAX_FAKES];
    int fake_count;
    int registered;
};
static FixtureState s_gf;

CPUState *gf_cpu(void)
{
    return psx_cpu_context();
}

CPUState *gf_reset(void)
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    // Only the count is cleared, which drops the fakes with their counters; the registered flag
    // stays set because the module is registered once for the whole run.
    s_gf.fake_count = 0;
    path_checks_install(); // the verification library's tables, as the program's boot fills them
    return cpu;
}

uint32_t gf_read32(uint32_t addr)
{
    return psx_read32(gf_cpu(), addr);
}
void gf_write32(uint32_t addr, uint32_t value)
{
    psx_write32(gf_cpu(), addr, value);
}

// ---- Primitive buffer and packets ----

void gf_prim_buffer(uint32_t begin, uint32_t end)
{
    gf_write32(game_profile().prim_alloc, begin);
    gf_write32(game_profile().level_data_end, end);
}

uint32_t gf_prim_cursor(void)
{
    return gf_read32(game_profile().prim_alloc);
}

uint32_t gf_packet(const uint32_t *words, uint32_t n, int tag_len)
{
    const uint32_t at = gf_prim_cursor();
    const uint32_t end = gf_read32(game_profile().level_data_end);
    // The sum is 64-bit so that a cursor near the top of the address space cannot wrap and pass
    // the check. Four words at 0x80100000 end at 0x80100014; a packet ending exactly at the buffer
    // end fits.
    const uint64_t after = (uint64_t)at + 4u * (uint64_t)(n + 1);
    if (after > end) return 0;
    // Only the tag shows the caller's length; the words written and the cursor's step follow n.
    const uint32_t len = tag_len < 0 ? n : (uint32_t)tag_len;
    gf_write32(at, len << 24 | END_MARK);
    for (uint32_t i = 0; i < n; i++)
        gf_write32(at + 4 + 4 * i, words[i]);
    gf_write32(game_profile().prim_alloc, (uint32_t)after);
    return at;
}

static uint32_t xy(const GfVertex &v)
{
    // The casts to 16 bits keep a negative x out of y's half: x -1, y 2 gives 0x0002FFFF.
    return (uint32_t)(uint16_t)v.y << 16 | (uint16_t)v.x;
}

uint32_t gf_poly(uint32_t flags, const GfVertex *v, uint16_t clut, uint16_t tpage, int tag_len)
{
    const uint32_t code = 0x20 | (flags & 0x1F);
    const int n = (flags & GF_QUAD) ? 4 : 3;
    // Twelve words hold the largest polygon, a textured gouraud quad: the command word, three more
    // colours, four positions and four texture coordinates.
    uint32_t w[12];
    uint32_t k = 0;
    w[k++] = code << 24 | (v[0].rgb & 0xFFFFFF);
    for (int i = 0; i < n; i++) {
        if (i > 0 && (flags & GF_GOURAUD)) w[k++] = v[i].rgb & 0xFFFFFF;
        w[k++] = xy(v[i]);
        if (flags & GF_TEXTURED) {
            const uint32_t high = i == 0 ? clut : i == 1 ? tpage : 0;
            w[k++] = high << 16 | (uint32_t)v[i].v << 8 | v[i].u;
        }
    }
    return gf_packet(w, k, tag_len);
}

uint32_t gf_rect(const GfRect &r, int tag_len)
{
    // A size other than 1, 8 or 16 leaves these bits zero, which also adds the width and height
    // word below. A textured 8 x 8 sprite gets code 0x74 and three words.
    const uint32_t size_bits = r.size == 1 ? 0x08 : r.size == 8 ? 0x10 : r.size == 16 ? 0x18 : 0;
    const uint32_t code = 0x60 | size_bits | (r.flags & (GF_TEXTURED | GF_SEMI | GF_RAW));
    uint32_t w[4];
    uint32_t k = 0;
    w[k++] = code << 24 | (r.rgb & 0xFFFFFF);
    w[k++] = (uint32_t)(uint16_t)r.y << 16 | (uint16_t)r.x;
    if (r.flags & GF_TEXTURED) w[k++] = (uint32_t)r.clut << 16 | (uint32_t)r.v << 8 | r.u;
    if (size_bits == 0) w[k++] = (uint32_t)r.h << 16 | r.w;
    return gf_packet(w, k, tag_len);
}

uint32_t gf_line(uint32_t flags, const GfVertex *v, int n, int tag_len)
{
    const int poly = (flags & GF_QUAD) != 0;
    if (poly ? n < 3 || n > 4 : n != 2) return 0;
    // The parser tells the polylines' lengths by bit 2: three vertices without, four with.
    const uint32_t code =
        0x40 | (flags & (GF_GOURAUD | GF_SEMI)) | (poly ? 0x08 : 0) | (n == 4 ? 0x04 : 0);
    uint32_t w[12];
    uint32_t k = 0;
    w[k++] = code << 24 | (v[0].rgb & 0xFFFFFF);
    for (int i = 0; i < (poly ? n : 2); i++) {
        if (i > 0 && (flags & GF_GOURAUD)) w[k++] = v[i].rgb & 0xFFFFFF;
        w[k++] = xy(v[i]);
    }
    if (poly) w[k++] = POLYLINE_END;
    return gf_packet(w, k, tag_len);
}

uint32_t gf_packet_length(uint32_t packet)
{
    return gf_read32(packet) >> 24;
}
uint32_t gf_packet_code(uint32_t packet)
{
    return gf_read32(packet + 4) >> 24;
}

// ---- Ordering table ----

static uint32_t ot_table(void)
{
    return gf_read32(game_profile().ot_pointer);
}
static uint32_t ot_entry(uint32_t entry)
{
    return ot_table() + 8 * entry;
}

void gf_ot_setup(uint32_t table_addr)
{
    gf_write32(game_profile().ot_pointer, table_addr);
    for (uint32_t i = 0; i < game_profile().ot_entries; i++) {
        gf_write32(table_addr + 8 * i, 0);
        gf_write32(table_addr + 8 * i + 4, 0);
    }
}

static void link_to(uint32_t packet, uint32_t next)
{
    // Keeps the tag's length byte and replaces the 24-bit link, so linking never changes how many
    // words a packet claims.
    gf_write32(packet, (gf_read32(packet) & 0xFF000000u) | (next & 0xFFFFFFu));
}

// The entry's first word names the packet to link from; the second is set only by the packet that
// finds the entry empty. A new packet carries the end mark, so adding one after gf_ot_chain cuts
// the list there until the chain is built again.
void gf_ot_add(uint32_t entry, uint32_t packet)
{
    const uint32_t e = ot_entry(entry);
    const uint32_t last = gf_read32(e);
    if (!last)
        gf_write32(e + 4, packet);
    else
        link_to(last, packet);
    gf_write32(e, packet);
}

// Joins the entries' chains by rewriting links in the packets; the table's own words stay. With A
// and B in entry 5 and C in entry 2, the walk down from the top entry meets 5 first, sets first to
// A, then links B to C and closes C with the end mark.
uint32_t gf_ot_chain(void)
{
    uint32_t first = 0, tail = 0;
    for (uint32_t i = game_profile().ot_entries; i-- > 0;) {
        const uint32_t e = ot_entry(i);
        const uint32_t last = gf_read32(e), head = gf_read32(e + 4);
        if (!last || !head) continue;
        if (tail)
            link_to(tail, head);
        else
            first = head;
        tail = last;
    }
    if (tail) link_to(tail, END_MARK);
    return first;
}

std::vector<uint32_t> gf_list_packets(uint32_t first, size_t limit)
{
    std::vector<uint32_t> out;
    // Once begun, only the end mark or the limit stops the walk, so a list that loops still comes
    // back, with limit packets.
    for (uint32_t p = first; p && out.size() < limit;) {
        out.push_back(p);
        const uint32_t next = gf_read32(p) & 0xFFFFFFu;
        if (next == END_MARK) break;
        // A link has just the low 24 address bits; the top bit puts it back in the 0x80000000
        // range, 0x100040 to 0x80100040.
        p = next | 0x80000000u;
    }
    return out;
}

// ---- Draw buffers ----

uint32_t gf_draw_buffer(int index)
{
    return game_profile().drawbuf_base + (uint32_t)index * game_profile().drawbuf_size;
}

void gf_set_drawn(int index)
{
    gf_write32(game_profile().drawenv, gf_draw_buffer(index));
}

void gf_drawenv(int index, int16_t x, int16_t y, int16_t w, int16_t h, int16_t ofs_x, int16_t ofs_y,
                int isbg, uint8_t r, uint8_t g, uint8_t b)
{
    // DRAWENV: clip RECT, ofs[2], tw RECT, tpage, dtd, dfe, isbg, r0, g0, b0, then the packet.
    const uint32_t at = gf_draw_buffer(index) + game_profile().drawbuf_env_offset;
    // Built as bytes and written as seven words; bytes 12 to 23 stay zero, which leaves the
    // texture window, tpage, dtd and dfe clear.
    uint8_t rec[28] = {};
    const int16_t halves[6] = {x, y, w, h, ofs_x, ofs_y};
    memcpy(rec, halves, sizeof halves);
    rec[24] = (uint8_t)(isbg != 0); // after the texture window, tpage, dtd and dfe
    rec[25] = r;
    rec[26] = g;
    rec[27] = b;
    for (int i = 0; i < 28; i += 4) {
        uint32_t word;
        memcpy(&word, rec + i, 4);
        gf_write32(at + (uint32_t)i, word);
    }
}

// ---- The sky ----

uint32_t gf_sky_vertex(uint32_t dx, uint32_t dy, uint32_t dz)
{
    // dz takes bits 21 to 31, dx bits 10 to 20 and dy bits 0 to 9: dx 3, dy 5, dz 1 gives
    // 0x00200C05. The masks wrap a larger value instead of letting it spill into its neighbour.
    return (dz & 0x7FFu) << 21 | (dx & 0x7FFu) << 10 | (dy & 0x3FFu);
}

static uint32_t halves(int16_t lo, int16_t hi)
{
    return (uint32_t)(uint16_t)hi << 16 | (uint16_t)lo;
}

uint32_t gf_sky_sector(uint32_t addr, const GfSkySector &s, int format)
{
    // An explicit count changes only the header; the data below follows the vectors, so a test can
    // write a header that disagrees with it.
    const uint32_t nv = s.vert_count != ~0u ? s.vert_count : (uint32_t)s.verts.size();
    const uint32_t nc = s.colour_count != ~0u ? s.colour_count : (uint32_t)s.colours.size();
    gf_write32(addr, halves(s.cx, s.cy));
    gf_write32(addr + 4, halves(s.radius, s.cz));
    gf_write32(addr + 8, halves(s.bx, s.by));
    // The data starts after the profile's header size, and the header word at +20 is written last,
    // so a size under 24 bytes would let the header overwrite the first data words.
    uint32_t at = addr + game_profile().sky_header_size;
    for (uint32_t w : s.verts) gf_write32(at, w), at += 4;
    for (uint32_t c : s.colours) gf_write32(at, c), at += 4;
    if (format == 0) {
        gf_write32(addr + 12, (uint32_t)(uint16_t)s.bz << 16 | (nv & 0xFFFFu));
        // The faces follow the colours: their offset (bits 14 up) is four bytes a colour.
        gf_write32(addr + 16, nc << 16 | ((uint32_t)s.faces.size() & 0x1FFFu));
        for (const GfSkySector::Face &f : s.faces) {
            // Three index fields ten bits apart: 1, 2, 3 gives 0x0040200C. An index above 1023
            // would not fit its field.
            gf_write32(at, (uint32_t)f.v[0] << 22 | (uint32_t)f.v[1] << 12 | (uint32_t)f.v[2] << 2);
            gf_write32(at + 4, (uint32_t)f.c[0] << 22 | (uint32_t)f.c[1] << 12 | (uint32_t)f.c[2] << 2);
            at += 8;
        }
    } else {
        gf_write32(addr + 12, (uint32_t)(uint16_t)s.bz << 16 | (nc & 0xFFu) << 8 | (nv & 0xFFu));
        const uint32_t offset = 4 * (uint32_t)s.strips.size();
        // Both halves are in bytes: the strip words' size, then the index stream's. Two strips and
        // five entries give 0x0008000A.
        gf_write32(addr + 16, offset << 16 | (2 * (uint32_t)s.stream.size() & 0xFFFFu));
        for (uint32_t w : s.strips) gf_write32(at, w), at += 4;
        for (size_t i = 0; i < s.stream.size(); i += 2) {
            // An odd last entry is padded with a zero upper half; the header's length still counts
            // only the real entries.
            const uint32_t hi = i + 1 < s.stream.size() ? s.stream[i + 1] : 0u;
            gf_write32(at, hi << 16 | s.stream[i]);
            at += 4;
        }
    }
    gf_write32(addr + 20, 0x5A5A0000u); // the sixth header word, not interpreted
    return at;
}

void gf_sky(uint32_t count, uint32_t table, const std::vector<uint32_t> &sectors,
            uint32_t group_count, uint32_t groups, uint32_t back)
{
    const GameProfile &p = game_profile();
    gf_write32(p.sky_sector_count, count);
    gf_write32(p.sky_sectors, table);
    for (size_t i = 0; i < sectors.size(); i++) gf_write32(table + 4 * (uint32_t)i, sectors[i]);
    gf_write32(p.sky_occ_count, group_count);
    gf_write32(p.sky_occ_groups, groups);
    gf_write32(p.sky_back_colour, back);
}

void gf_sky_group(uint32_t groups, int index, uint32_t list, const std::vector<uint8_t> &sectors)
{
    gf_write32(groups + 4 * (uint32_t)index, list);
    for (size_t i = 0; i < sectors.size(); i++) psx_write8(gf_cpu(), list + (uint32_t)i, sectors[i]);
    psx_write8(gf_cpu(), list + (uint32_t)sectors.size(), 0xFF);
}

// ---- Camera, screen registers, sine table, far colour ----

static void write_matrix(uint32_t at, const int16_t m[9])
{
    // Eight elements go in pairs, the lower index in the low half; the ninth has a word to itself
    // with a zero upper half.
    for (int k = 0; k < 4; k++)
        gf_write32(at + 4u * k, (uint32_t)(uint16_t)m[2 * k + 1] << 16 | (uint16_t)m[2 * k]);
    gf_write32(at + 16, (uint16_t)m[8]);
}

void gf_camera(const int16_t m[9], const int16_t m_b[9], const int32_t pos[3], uint32_t angles)
{
    const GameProfile &g = game_profile();
    write_matrix(g.camera, m);
    write_matrix(g.camera_matrix_b, m_b);
    for (uint32_t i = 0; i < 3; i++)
        gf_write32(g.camera_position + 4 * i, (uint32_t)pos[i]);
    gf_write32(g.camera_angles, angles);
}

void gf_gte_screen(int32_t ofx, int32_t ofy, uint16_t h)
{
    CPUState *cpu = gf_cpu();
    cpu->cop2_ctrl[24] = (uint32_t)ofx;
    cpu->cop2_ctrl[25] = (uint32_t)ofy;
    cpu->cop2_ctrl[26] = h;
}

int16_t gf_sine_entry(int i)
{
    return (int16_t)lround(4096.0 * sin(2.0 * M_PI * i / 256.0));
}

void gf_sine_table(void)
{
    const uint32_t at = game_profile().sine_table;
    // A turn and a quarter, so that a cosine read 64 entries further on stays inside the table for
    // each of the 256 angles.
    for (int i = 0; i < 320; i++)
        psx_write16(gf_cpu(), at + 2u * (uint32_t)i, (uint16_t)gf_sine_entry(i));
}

void gf_far_colour(uint32_t rgb)
{
    const GameProfile &g = game_profile();
    if (g.far_colour_format == 0) {
        gf_write32(g.far_colour, rgb & 0xFFFFFFu);
        return;
    }
    // Each channel goes out as its value times 16, red first: 0x102030 becomes 0x300, 0x200,
    // 0x100.
    for (uint32_t i = 0; i < 3; i++)
        gf_write32(g.far_colour + 4 * i, ((rgb >> (8 * i)) & 0xFFu) << 4);
}

// ---- Fake module ----

static Fake *find_fake(uint32_t addr)
{
    for (int i = 0; i < s_gf.fake_count; i++)
        if (s_gf.fakes[i].addr == addr) return &s_gf.fakes[i];
    return nullptr;
}

static int fake_dispatch(CPUState *cpu, uint32_t addr)
{
    Fake *f = find_fake(addr);
    if (!f) return 0;
    // Counted before the call, so a fake that asks gf_calls about its own address sees the current
    // run included.
    f->calls.dispatched++;
    f->fn(cpu, addr);
    return 1;
}

static int fake_required(CPUState *cpu, uint32_t addr)
{
    Fake *f = find_fake(addr);
    if (!f) return 0;
    f->calls.required++;
    f->fn(cpu, addr);
    return 1;
}

static const RecompModuleDescriptor FAKE_MODULE = {TINDREL_RECOMP_ABI_VERSION, "fixture", "",
                                                   fake_dispatch};
static const PathModuleCalls FAKE_CALLS = {fake_required};

void gf_fake_function(uint32_t addr, GfGuestFn fn)
{
    if (!s_gf.registered) {
        tindrel_recomp_register(&FAKE_MODULE);
        s_gf.registered = 1;
    }
    path_module_calls_set_ops(&FAKE_CALLS);
    if (Fake *f = find_fake(addr)) {
        // A second fake for an address replaces the function and keeps the counts so far.
        f->fn = fn;
        return;
    }
    // With 64 fakes stored a new address is dropped, and gf_calls reports zeros for it.
    if (s_gf.fake_count < (int)MAX_FAKES) s_gf.fakes[s_gf.fake_count++] = {addr, fn, {}};
}

GfCalls gf_calls(uint32_t addr)
{
    const Fake *f = find_fake(addr);
    return f ? f->calls : GfCalls{};
}

// ---- Native scene ----

void gf_scene_feed(int32_t frame, uint32_t group, int count)
{
    native_scene_begin_frame(frame);
    // Set before the triangles and cleared after them, so that later ones do not inherit the
    // group. Group 3 gives 0x30000000; only its low four bits survive the shift.
    native_scene_set_tag(group << 28);
    SceneTri t = {};
    for (int i = 0; i < count; i++)
        native_scene_add_tri(&t, 0, 0);
    native_scene_set_tag(0);
}

std::vector<SceneTri> gf_scene_tris(void)
{
    SceneWords w;
    native_scene_words(&w);
    const SceneTri *t = native_scene_tris();
    return std::vector<SceneTri>(t, t + (w.count > 0 ? w.count : 0));
}
