// demo-mobys: the host generator of the moby stage's content. It writes one C file for the
// console build: the four class models with their animation headers, the keyframes' vertex
// streams (full words and delta codes), the near and far face lists and colour tables (all in
// writable data, where the game keeps its models and a mod may change them; the fourth's
// special triangles carry the face records' special bit), the
// 4-bit texture with its eight CLUT rows, and the generator's own decode of every keyframe and
// face list, against which the demo's self-tests hold the demo's decoder.
//
//   demo-mobys OUT.c
//
// Exit codes: 0 done, 1 a model does not fit the formats or the file cannot be written, 2 usage.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Vec {
    int c[3];   // the stream's components: screen x, screen y (down), depth
};

struct Face {
    int n = 3;
    int v[4] = {0, 0, 0, 0};
    int col[4] = {0, 0, 0, 0};
    bool two_sided = false, textured = false, semi = false;
    bool special = false;   // a triangle of the metal and environment-mapped treatment
    unsigned uv[4][2] = {};
    unsigned clut = 0, tpage = 0;
};

struct Anim {
    std::vector<std::vector<Vec>> keys;   // the targets of every keyframe
};

struct Model {
    std::string name;
    int shift = 0, verts = 0, far_verts = 0;
    std::vector<Anim> anims;
    std::vector<Face> near_faces, far_faces;
    std::vector<uint32_t> near_colours, far_colours;
};

// What was written for one keyframe.
struct Key {
    std::vector<uint32_t> words;   // full words, then the delta codes two a word
    int full = 0, delta = 0;
    std::vector<Vec> decoded;
};

int sext(uint32_t v, int bits) { return (int)(v << (32 - bits)) >> (32 - bits); }

int fail(const char *what, const std::string &name)
{
    fprintf(stderr, "demo-mobys: %s: %s\n", name.c_str(), what);
    return 1;
}

// The stream decoder, as the console reads it: a full word gives the depth in bits 21-31, the
// first component in 11-21 and half the second in 0-11, each signed; a delta code (a half-word)
// adds bits 11-15 to the depth and takes bits 6-10 and 1-5 from the other two, each shifted
// left by the stream's shift. Bit 0 of either says the next vertex is a delta code.
struct Decoder {
    int c[3] = {0, 0, 0};
    int more = 0;
    void full(uint32_t w)
    {
        c[2] = sext(w >> 21, 11);
        c[0] = sext((w >> 11) & 0x7FF, 11);
        c[1] = sext(w & 0xFFF, 12) * 2;
        more = (int)(w & 1);
    }
    void delta(uint32_t h, int s)
    {
        c[2] += sext((h >> 11) & 31, 5) * (1 << s);
        c[0] -= sext((h >> 6) & 31, 5) * (1 << s);
        c[1] -= sext((h >> 1) & 31, 5) * (1 << s);
        more = (int)(h & 1);
    }
};

// The nearest value to v whose low bit is bit.
int with_low_bit(int v, int bit) { return (v & 1) == bit ? v : v + 1; }

// Encodes one keyframe: a vertex close enough to the one before it becomes a delta code,
// any other a full word; every vertex moves to the nearest point the code can hold (the full
// word's shared bits, the delta's steps), and the decoded vertices are what the model is.
bool encode(const std::vector<Vec> &target, int shift, Key *out, std::string *why)
{
    const int s = shift + 1, step = 1 << s, n = (int)target.size();
    std::vector<bool> is_delta(n + 1, false);
    for (int i = 1; i < n; i++) {
        int far = 0;
        for (int k = 0; k < 3; k++)
            far = std::max(far, std::abs(target[i].c[k] - target[i - 1].c[k]));
        is_delta[i] = far <= 13 * step;
    }
    std::vector<uint32_t> words;
    std::vector<uint16_t> halves;
    Decoder d;
    for (int i = 0; i < n; i++) {
        const int more = is_delta[i + 1] ? 1 : 0;
        if (!is_delta[i]) {
            int half = target[i].c[1] / 2;
            half = with_low_bit(half, more);
            const int c0 = with_low_bit(target[i].c[0], half < 0 ? 1 : 0);
            const int c2 = with_low_bit(target[i].c[2], c0 < 0 ? 1 : 0);
            if (c0 < -1024 || c0 > 1023 || c2 < -1024 || c2 > 1023 || half < -2048 || half > 2047) {
                *why = "a full vertex out of range";
                return false;
            }
            const uint32_t w = ((uint32_t)c2 & 0x7FF) << 21 | ((uint32_t)c0 & 0x7FF) << 11 |
                               ((uint32_t)half & 0xFFF);
            words.push_back(w);
            d.full(w);
            out->full++;
        } else {
            int q[3];
            for (int k = 0; k < 3; k++) {
                const int diff = target[i].c[k] - d.c[k];
                const int r = (int)std::floor((double)diff / step + 0.5);
                q[k] = k == 2 ? r : -r;
                if (q[k] < -16 || q[k] > 15) {
                    *why = "a delta out of range";
                    return false;
                }
            }
            const uint32_t h = ((uint32_t)q[2] & 31) << 11 | ((uint32_t)q[0] & 31) << 6 |
                               ((uint32_t)q[1] & 31) << 1 | (uint32_t)more;
            halves.push_back((uint16_t)h);
            d.delta(h, s);
            out->delta++;
        }
        if (d.more != more) {
            *why = "a continue bit lost";
            return false;
        }
        out->decoded.push_back({{d.c[0], d.c[1], d.c[2]}});
    }
    out->words = words;
    for (size_t i = 0; i < halves.size(); i += 2)
        out->words.push_back(halves[i] | (i + 1 < halves.size() ? (uint32_t)halves[i + 1] << 16 : 0));
    return out->full <= 255;
}

// ---- the models ----

double deg(double a) { return a * M_PI / 180.0; }

Vec vec(double x, double y, double z) { return {{(int)std::lround(x), (int)std::lround(y), (int)std::lround(z)}}; }

uint32_t rgb(int r, int g, int b) { return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16; }

// Turns a face so that the console sees it from outside: a triangle faces the camera when its
// screen winding is positive, a quad's first half when it is negative.
void orient(Face &f, const std::vector<Vec> &v, const double centre[3])
{
    double a[3], b[3], m[3] = {0, 0, 0};
    for (int k = 0; k < 3; k++) {
        a[k] = v[f.v[1]].c[k] - v[f.v[0]].c[k];
        b[k] = v[f.v[2]].c[k] - v[f.v[0]].c[k];
        for (int j = 0; j < f.n; j++)
            m[k] += v[f.v[j]].c[k] / (double)f.n;
    }
    const double nrm[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double out = nrm[0] * (m[0] - centre[0]) + nrm[1] * (m[1] - centre[1]) + nrm[2] * (m[2] - centre[2]);
    const bool flip = f.n == 3 ? out > 0 : out < 0;
    if (flip) {
        std::swap(f.v[1], f.v[2]);
        std::swap(f.col[1], f.col[2]);
        std::swap(f.uv[1], f.uv[2]);
    }
}

Face tri(int a, int b, int c) { Face f; f.n = 3; f.v[0] = a; f.v[1] = b; f.v[2] = c; f.col[0] = a; f.col[1] = b; f.col[2] = c; return f; }
Face quad(int a, int b, int c, int d) { Face f = tri(a, b, c); f.n = 4; f.v[3] = d; f.col[3] = d; return f; }

// Class 1: a twelve-sided crystal, flat on top and below. Vertices 0-11 the upper ring, 12 the
// top's centre, 13-24 the narrower lower ring (the far model ends here), 25 the bottom's centre.
// Animation 0 pulses through three keyframes, animation 1 squashes and stretches it in two
// without a twist, so that its side quads stay flat: a twisted quad's thin half, near the
// outline, would be seen close to edge-on. Seen from above with a ring vertex head-on, no face
// is near edge-on.
Model crystal()
{
    Model m;
    m.name = "crystal";
    m.shift = 1;
    m.verts = 26;
    m.far_verts = 25;
    auto pose = [](double radius, double twist, double height) {
        std::vector<Vec> v;
        for (int i = 0; i < 12; i++)
            v.push_back(vec(radius * std::cos(deg(30 * i)), -height, radius * std::sin(deg(30 * i))));
        v.push_back(vec(0, -height, 0));
        for (int i = 0; i < 12; i++)
            v.push_back(vec(radius * 0.8 * std::cos(deg(30 * i + twist)), height,
                            radius * 0.8 * std::sin(deg(30 * i + twist))));
        v.push_back(vec(0, height, 0));
        return v;
    };
    m.anims.push_back({{pose(80, 0, 40), pose(92, 2, 46), pose(72, -2, 36)}});
    m.anims.push_back({{pose(84, 0, 38), pose(76, 0, 42)}});
    const std::vector<Vec> &v = m.anims[0].keys[0];
    const double centre[3] = {0, 0, 0};
    for (int i = 0; i < 12; i++) {
        const int j = (i + 1) % 12;
        m.near_faces.push_back(tri(i, j, 12));
        m.near_faces.push_back(quad(i, j, 13 + i, 13 + j));
        m.near_faces.push_back(tri(13 + j, 13 + i, 25));
        m.far_faces.push_back(tri(i, j, 12));
        m.far_faces.push_back(quad(i, j, 13 + i, 13 + j));
    }
    for (Face &f : m.near_faces)
        orient(f, v, centre);
    for (Face &f : m.far_faces)
        orient(f, v, centre);
    for (int i = 0; i < 26; i++) {
        const int t = i < 12 ? i : i >= 13 && i < 25 ? i - 13 : 6;
        m.near_colours.push_back(rgb(60 + 12 * (t % 6), 150 + 8 * (t % 4) + (i >= 13 ? 40 : 0),
                                     200 - 10 * (t % 5) - (i == 25 ? 120 : 0)));
        m.far_colours.push_back(rgb(40 + 4 * (t % 3), 70 + 6 * (t % 4), 110 + 5 * (t % 5)));
    }
    return m;
}

constexpr unsigned kTexU = (1000 - 960) * 4;   // the texture's first texel in its page
constexpr unsigned kTpage = 0u << 7 | 1u << 4 | 15u;            // 4-bit, page (960, 256)
constexpr unsigned kTpageSemi = kTpage | 0u << 5;               // half back, half front
constexpr unsigned kClut = 480u << 6 | (1008u >> 4);

void texture(Face &f, int tile)
{
    f.textured = true;
    f.clut = kClut;
    f.tpage = kTpage;
    const unsigned u0 = kTexU + (tile & 1) * 16, v0 = (tile >> 1 & 1) * 16;
    const unsigned corner[4][2] = {{u0, v0}, {u0 + 15, v0}, {u0, v0 + 15}, {u0 + 15, v0 + 15}};
    for (int k = 0; k < f.n; k++) {
        f.uv[k][0] = corner[k][0];
        f.uv[k][1] = corner[k][1];
    }
}

// Class 2: a textured crate (the 4-bit texture, modulated by the corner colours) with a fin
// on its lid, seen from both sides; its front face is semi-transparent. Vertices 0-7 the box
// (the far model), 8-10 the fin. Animation 0 sways the fin in two keyframes.
Model crate()
{
    Model m;
    m.name = "crate";
    m.shift = 0;
    m.verts = 11;
    m.far_verts = 8;
    auto pose = [](double sway, double lid) {
        std::vector<Vec> v;
        for (int i = 0; i < 8; i++)
            v.push_back(vec(i & 1 ? 70 : -70, i & 2 ? 60 : -60 - lid, i & 4 ? 70 : -70));
        v.push_back(vec(-50, -60 - lid, 0));
        v.push_back(vec(50, -60 - lid, 0));
        v.push_back(vec(sway, -130 - lid, 0));
        return v;
    };
    m.anims.push_back({{pose(-20, 0), pose(24, 6)}});
    const std::vector<Vec> &v = m.anims[0].keys[0];
    const double centre[3] = {0, 0, 0};
    const int box[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 4, 2, 6}, {1, 5, 3, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}};
    for (int q = 0; q < 6; q++) {
        Face f = quad(box[q][0], box[q][1], box[q][2], box[q][3]);
        texture(f, q);
        f.semi = q == 0;
        if (f.semi)
            f.tpage = kTpageSemi;
        orient(f, v, centre);
        m.near_faces.push_back(f);
        Face g = f;
        g.semi = false;
        g.tpage = kTpage;
        m.far_faces.push_back(g);
    }
    Face fin = tri(8, 9, 10);
    fin.two_sided = true;
    texture(fin, 3);
    m.near_faces.push_back(fin);
    for (int i = 0; i < 11; i++) {
        m.near_colours.push_back(rgb(200 - 6 * i, 170 + 5 * (i % 4), 120 + 9 * (i % 5)));
        m.far_colours.push_back(rgb(110 - 3 * i, 90 + 2 * (i % 4), 80 + 4 * (i % 5)));
    }
    return m;
}

// Class 3: a hexagonal prism, drawn through the scale byte. Vertices 0-5 the upper ring, 6-11
// the lower (the far model), 12 and 13 the flat caps' centres. Animation 0 twists it in two
// keyframes.
Model prism()
{
    Model m;
    m.name = "prism";
    m.shift = 2;
    m.verts = 14;
    m.far_verts = 12;
    auto pose = [](double twist) {
        std::vector<Vec> v;
        for (int i = 0; i < 6; i++)
            v.push_back(vec(64 * std::cos(deg(60 * i)), -56, 64 * std::sin(deg(60 * i))));
        for (int i = 0; i < 6; i++)
            v.push_back(vec(64 * std::cos(deg(60 * i + twist)), 56, 64 * std::sin(deg(60 * i + twist))));
        v.push_back(vec(0, -56, 0));
        v.push_back(vec(0, 56, 0));
        return v;
    };
    m.anims.push_back({{pose(0), pose(6)}});
    const std::vector<Vec> &v = m.anims[0].keys[0];
    const double centre[3] = {0, 0, 0};
    for (int i = 0; i < 6; i++) {
        const int j = (i + 1) % 6;
        m.near_faces.push_back(quad(i, j, 6 + i, 6 + j));
        m.near_faces.push_back(tri(i, j, 12));
        m.near_faces.push_back(tri(6 + j, 6 + i, 13));
        m.far_faces.push_back(quad(i, j, 6 + i, 6 + j));
    }
    m.far_faces.push_back(quad(0, 1, 3, 2));
    m.far_faces.push_back(quad(3, 4, 0, 5));
    for (Face &f : m.near_faces)
        orient(f, v, centre);
    for (Face &f : m.far_faces)
        orient(f, v, centre);
    for (int i = 0; i < 14; i++) {
        m.near_colours.push_back(rgb(220 - 10 * (i % 6), 90 + 20 * (i % 3), 60 + (i >= 6 ? 80 : 0)));
        m.far_colours.push_back(rgb(120 - 4 * (i % 6), 60 + 6 * (i % 3), 70));
    }
    return m;
}

// Class 4: a tapered hexagonal nugget for the special draw, all triangles (a special face is
// a triangle). Vertices 0-5 the upper ring, 6-11 the narrower lower ring, 12 the flat top's
// centre, 13 the bottom's. The top's six faces and the upper half of each side are special:
// drawn flat as metal, or environment-mapped, by the object's colour word; the rest take the
// colour table. Each side's two halves lie in one plane, so with a side head-on no face is
// seen near edge-on. The far model is the near one (the stage keeps its objects near).
Model nugget()
{
    Model m;
    m.name = "nugget";
    m.shift = 1;
    m.verts = m.far_verts = 14;
    auto pose = [](double s) {
        std::vector<Vec> v;
        for (int i = 0; i < 6; i++)
            v.push_back(vec(72 * s * std::cos(deg(60 * i)), -26 * s, 72 * s * std::sin(deg(60 * i))));
        for (int i = 0; i < 6; i++)
            v.push_back(vec(60 * s * std::cos(deg(60 * i)), 26 * s, 60 * s * std::sin(deg(60 * i))));
        v.push_back(vec(0, -26 * s, 0));
        v.push_back(vec(0, 26 * s, 0));
        return v;
    };
    // two keyframes, the second a little larger: the stage steps every object's keyframe
    m.anims.push_back({{pose(1.0), pose(1.08)}});
    const std::vector<Vec> &v = m.anims[0].keys[0];
    const double centre[3] = {0, 0, 0};
    for (int i = 0; i < 6; i++) {
        const int j = (i + 1) % 6;
        Face top = tri(i, j, 12), upper = tri(i, j, 6 + i), lower = tri(6 + j, 6 + i, j), bottom = tri(6 + j, 6 + i, 13);
        top.special = upper.special = true;
        // the special faces' corners take the table's last colour, a grey that the environment
        // map's tint (8: red up, green and blue down) turns into 128 on every channel, so the
        // texture comes out as it is
        for (Face *f : {&top, &upper})
            f->col[0] = f->col[1] = f->col[2] = 14;
        for (Face *f : {&top, &upper, &lower, &bottom}) {
            orient(*f, v, centre);
            m.near_faces.push_back(*f);
        }
    }
    m.far_faces = m.near_faces;
    for (int i = 0; i < 14; i++) {
        const int g = 130 + 6 * (i % 6);
        m.near_colours.push_back(rgb(g, g + 4, g + 10));
        m.far_colours.push_back(rgb(g / 2, g / 2, g / 2 + 10));
    }
    m.near_colours.push_back(rgb(120, 136, 136));
    m.far_colours.push_back(rgb(64, 64, 64));
    return m;
}

// ---- the face list ----

std::vector<uint32_t> face_words(const std::vector<Face> &faces)
{
    std::vector<uint32_t> w = {0};
    for (const Face &f : faces) {
        const bool q = f.n == 4;
        w.push_back((q ? 0x80000000u : 0) | (uint32_t)f.v[0] << 22 | (uint32_t)f.v[1] << 13 |
                    (uint32_t)f.v[2] << 4 | (f.special ? 4u : 0) | (f.textured ? 2u : 0) |
                    (f.two_sided ? 1u : 0));
        w.push_back((uint32_t)f.col[0] << 19 | (uint32_t)f.col[1] << 10 | (uint32_t)f.col[2] << 1 |
                    (f.semi ? 1u : 0));
        if (q)
            w.push_back((uint32_t)f.col[3] << 11 | (uint32_t)f.v[3] << 2);
        if (f.textured) {
            w.push_back(f.uv[0][0] | f.uv[0][1] << 8 | f.clut << 16);
            w.push_back(f.uv[1][0] | f.uv[1][1] << 8 | f.tpage << 16);
            w.push_back(f.uv[2][0] | f.uv[2][1] << 8 | (q ? f.uv[3][0] << 16 | f.uv[3][1] << 24 : 0));
        }
    }
    w[0] = (uint32_t)w.size() * 4;
    return w;
}

// The coarse radius in units of 16 over every keyframe, in the moby view's quarter units (a
// model unit is 2^scale world units).
int radius16(const Model &m, int scale)
{
    double r = 0;
    for (const Anim &a : m.anims)
        for (const auto &k : a.keys)
            for (const Vec &v : k)
                r = std::max(r, std::sqrt((double)v.c[0] * v.c[0] + (double)v.c[1] * v.c[1] + (double)v.c[2] * v.c[2]));
    return (int)std::ceil(r * (1 << scale) / 4 / 16);
}

struct Out {
    std::string text;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
    // writable: the stage's model data, which the game keeps in RAM that mods may write
    void words(const std::string &name, const std::vector<uint32_t> &w, bool writable = false)
    {
        add("static %su32 %s[%zu] __attribute__((aligned(4))) = {", writable ? "" : "const ", name.c_str(),
            w.size());
        for (size_t i = 0; i < w.size(); i++)
            add("%s0x%08X,", i % 6 ? " " : "\n    ", w[i]);
        add("\n};\n");
    }
};

// The 4-bit texture: two diagonal ramps over 16 levels; the CLUT rows go from a warm ladder
// towards the far colours one eighth a row.
void texture_tables(Out &o)
{
    o.add("const u16 g_moby_texture[8 * 32] = {");
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 8; x++) {
            uint32_t v = 0;
            for (int k = 0; k < 4; k++) {
                const int u = x * 4 + k;
                const int level = ((u + y) / 2 + ((u / 8 + y / 8) & 1) * 5) & 15;
                v |= (uint32_t)level << (4 * k);
            }
            o.add("%s0x%04X,", (y * 8 + x) % 8 ? " " : "\n    ", v);
        }
    o.add("\n};\n");
    o.add("const u16 g_moby_cluts[8][16] = {\n");
    for (int row = 0; row < 8; row++) {
        o.add("    {");
        for (int i = 0; i < 16; i++) {
            const int r = 31 - i, g = 8 + i, b = 4 + i / 2;
            const int fr = 10, fg = 12, fb = 16;
            const int R = r + (fr - r) * row / 8, G = g + (fg - g) * row / 8, B = b + (fb - b) * row / 8;
            o.add("0x%04X,%s", (unsigned)(R | G << 5 | B << 10), i < 15 ? " " : "");
        }
        o.add("},\n");
    }
    o.add("};\n");
}

// ---- level 10's cube ----

// Level 10's cube (class entry 5): the level file's cube of side 256 level units, 1024 world units
// (the level lies at four world units a level unit) and 512 model units at scale 1, fine enough
// that the GTE's floored rotation of a near corner costs a fraction of a pixel,
// every face a textured quad over the 64 x 64 4-bit texture at VRAM (704, 0) with its CLUT at
// (704, 64). The level lit it with one white light from the upper left front and a little
// ambient, each corner by its own direction (the GTE's NCCT); the light follows the cube, so
// those colours are the class's colour table, one entry a face's corner. Its faces are two-sided: a
// face seen near edge-on is drawn either way, as the cube hides its back faces itself. Full vertex words
// only: the corners may move by a unit to fit the words' shared bits.
constexpr int kCubeScale = 1;
constexpr unsigned kCubeTpage = 0u << 7 | 0u << 4 | (704u >> 6);   // 4-bit, page (704, 0)
constexpr unsigned kCubeClut = 64u << 6 | (704u >> 4);

Model cube()
{
    Model m;
    m.name = "cube";
    m.shift = 0;
    m.verts = m.far_verts = 8;
    std::vector<Vec> v;
    for (int i = 0; i < 8; i++)
        v.push_back({{i & 1 ? 256 : -256, i & 2 ? 256 : -256, i & 4 ? 256 : -256}});
    m.anims.push_back({{v}});
    static const int quads[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2},
                                    {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7}};
    static const int colours[6][3] = {{128, 128, 128}, {160, 120, 100}, {100, 140, 160},
                                      {140, 160, 100}, {160, 160, 160}, {110, 110, 140}};
    static const unsigned uv[4][2] = {{0, 0}, {63, 0}, {0, 63}, {63, 63}};
    const double centre[3] = {0, 0, 0};
    for (int q = 0; q < 6; q++) {
        Face f = quad(quads[q][0], quads[q][1], quads[q][2], quads[q][3]);
        f.textured = true;
        f.two_sided = true;
        f.clut = kCubeClut;
        f.tpage = kCubeTpage;
        for (int k = 0; k < 4; k++) {
            const int c = quads[q][k];
            f.col[k] = 4 * q + k;
            f.uv[k][0] = uv[k][0];
            f.uv[k][1] = uv[k][1];
            // the light (-2365, -2365, -2365) on the corner's direction (+-2365 each), over
            // the ambient 0x500: 4096ths of the face's colour
            const int sum = (c & 1 ? 1 : -1) + (c & 2 ? 1 : -1) + (c & 4 ? 1 : -1);
            const int light = std::max(0, -sum * 2365 * 2365 / 4096);
            const int ir = 0x500 + light;
            int out[3];
            for (int j = 0; j < 3; j++)
                out[j] = std::min(255, colours[q][j] * ir / 4096);
            m.near_colours.push_back(rgb(out[0], out[1], out[2]));
        }
        orient(f, v, centre);
        m.near_faces.push_back(f);
    }
    m.far_faces = m.near_faces;
    m.far_colours = m.near_colours;
    return m;
}

// The level's texture in 16 colours: a light frame, then tiles of two colours, the one's green
// rising downwards and the other's to the right.
void cube_texture(Out &o)
{
    o.add("const u16 g_level10_cube_texture[16 * 64] = {");
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 16; x++) {
            uint32_t w = 0;
            for (int k = 0; k < 4; k++) {
                const int u = 4 * x + k;
                int index;
                if (u < 2 || y < 2 || u >= 62 || y >= 62)
                    index = 15;
                else if (((u / 16) ^ (y / 16)) & 1)
                    index = y * 7 / 64;
                else
                    index = 7 + u / 8;
                w |= (uint32_t)index << (4 * k);
            }
            o.add("%s0x%04X,", (y * 16 + x) % 8 ? " " : "\n    ", w);
        }
    o.add("\n};\nconst u16 g_level10_cube_clut[16] = {");
    for (int i = 0; i < 16; i++) {
        int r, g, b;
        if (i == 15)
            r = g = b = 31;
        else if (i < 7)
            r = 28, g = 12 + i, b = 4;
        else
            r = 6, g = 10 + (i - 7), b = 24;
        o.add("%s0x%04X,", i % 8 ? " " : "\n    ", (unsigned)(r | g << 5 | b << 10));
    }
    o.add("\n};\n");
}

// The cube's turns: the level turned it by yaw i and, half as fast, pitch i / 2 (256ths of a
// turn), its matrix Rx(pitch) Ry(yaw); an object's angle word gives base x Ry(-Y) x Rx(X) x
// Rz(Z) (the Y turn's sine the other way round), so entry i (512 of them, one period) holds the
// Y, X and Z angles of that matrix, each to the nearest step, of its two the one nearer the
// entry before, so the angles change smoothly.
int cube_turns(Out &o)
{
    o.add("const u32 g_level10_cube_turns[512] = {");
    auto mul = [](const double a[3][3], const double b[3][3], double out[3][3]) {
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    };
    auto ry = [](double t, double m[3][3]) {
        const double v[3][3] = {{cos(t), 0, sin(t)}, {0, 1, 0}, {-sin(t), 0, cos(t)}};
        std::copy(&v[0][0], &v[0][0] + 9, &m[0][0]);
    };
    auto rx = [](double t, double m[3][3]) {
        const double v[3][3] = {{1, 0, 0}, {0, cos(t), -sin(t)}, {0, sin(t), cos(t)}};
        std::copy(&v[0][0], &v[0][0] + 9, &m[0][0]);
    };
    auto rz = [](double t, double m[3][3]) {
        const double v[3][3] = {{cos(t), -sin(t), 0}, {sin(t), cos(t), 0}, {0, 0, 1}};
        std::copy(&v[0][0], &v[0][0] + 9, &m[0][0]);
    };
    auto steps = [](const double a[3]) {
        uint32_t w = 0;
        for (int k = 0; k < 3; k++)
            w |= (uint32_t)((int)std::lround(a[k] * 128 / M_PI) & 255) << (16 - 8 * k);
        return w;
    };
    auto distance = [](uint32_t a, uint32_t b) {
        int d = 0;
        for (int k = 0; k < 24; k += 8) {
            const int x = (int)((a >> k) - (b >> k)) & 255;
            d += std::min(x, 256 - x);
        }
        return d;
    };
    uint32_t previous = 0;
    for (int i = 0; i < 512; i++) {
        double y[3][3], p[3][3], m[3][3];
        ry(2 * M_PI * (i & 255) / 256, y);
        rx(2 * M_PI * ((i / 2) & 255) / 256, p);
        mul(p, y, m);
        // m = Ry(alpha) Rx(beta) Rz(gamma) with the usual signs, two ways; at the pole (cos beta
        // 0) alpha and gamma are not apart, and the turn before stands in for a frame
        const double beta = std::asin(std::max(-1.0, std::min(1.0, -m[1][2])));
        uint32_t word = previous;
        if (std::fabs(std::cos(beta)) > 1e-6) {
            const double alpha = std::atan2(m[0][2], m[2][2]), gamma = std::atan2(m[1][0], m[1][1]);
            const double ways[2][3] = {{alpha, beta, gamma}, {alpha + M_PI, M_PI - beta, gamma + M_PI}};
            uint32_t best = 0;
            for (int w = 0; w < 2; w++) {
                double a[3][3], b[3][3], c[3][3], ab[3][3], back[3][3];
                ry(ways[w][0], a);
                rx(ways[w][1], b);
                rz(ways[w][2], c);
                mul(a, b, ab);
                mul(ab, c, back);
                for (int r = 0; r < 3; r++)
                    for (int k = 0; k < 3; k++)
                        if (std::fabs(back[r][k] - m[r][k]) > 1e-9)
                            return fail("a turn does not decompose", "cube");
                // the object's Y turns the other way round
                const double angles[3] = {-ways[w][0], ways[w][1], ways[w][2]};
                const uint32_t candidate = steps(angles);
                if (w == 0 || (i > 0 && distance(candidate, previous) < distance(best, previous)))
                    best = candidate;
            }
            word = best;
        }
        o.add("%s0x%06X,", i % 8 ? " " : "\n    ", word);
        previous = word;
    }
    o.add("\n};\n");
    return 0;
}

// The cube's class model, its header and streams, its texture and its turns.
int write_cube(Out &o)
{
    const Model m = cube();
    Key key;
    std::string why;
    if (!encode(m.anims[0].keys[0], m.shift, &key, &why))
        return fail(why.c_str(), m.name);
    o.words("k_cube_faces", face_words(m.near_faces));
    o.words("k_cube_colours", m.near_colours);
    o.words("k_cube_key0", key.words);
    o.add("static const MobyAnimHeader k_cube_anim0 = {\n");
    o.add("    .frames = 1, .colours = %zu, .scale = %d, .shift = %d, .radius = %d,\n",
          m.near_colours.size(), kCubeScale, m.shift, radius16(m, kCubeScale));
    o.add("    .verts = %d, .far_verts = %d,\n", m.verts, m.far_verts);
    o.add("    .near_faces = k_cube_faces, .near_colours = k_cube_colours,\n");
    o.add("    .far_faces = k_cube_faces, .far_colours = k_cube_colours,\n");
    o.add("    .frame = {{k_cube_key0, %du << 24}},\n};\n", key.full);
    o.add("const MobyClassModel g_level10_cube = {.word0 = 1, .anims = {&k_cube_anim0}};\n\n");
    cube_texture(o);
    return cube_turns(o);
}

int write_content(const char *path)
{
    const Model models[4] = {crystal(), crate(), prism(), nugget()};
    Out o;
    o.add("/* Generated by demo-mobys (demo/host/moby_gen.cpp): the moby stage's content. */\n");
    o.add("#include \"demo/src/moby.h\"\n\n");
    std::vector<std::string> key_checks, face_checks, verts, faces;
    int nverts = 0, nfaces = 0;
    for (int c = 0; c < 4; c++) {
        const Model &m = models[c];
        if (m.verts > 255 || m.far_verts > m.verts || m.near_colours.size() > 512)
            return fail("the model does not fit its header", m.name);
        const int radius = radius16(m, 2);
        for (int lod = 0; lod < 2; lod++) {
            const std::vector<Face> &fl = lod ? m.far_faces : m.near_faces;
            const int limit = lod ? m.far_verts : m.verts;
            for (const Face &f : fl)
                for (int k = 0; k < f.n; k++)
                    if (f.v[k] >= limit)
                        return fail("a face names a vertex past its model", m.name);
            const std::string name = "k_" + m.name + (lod ? "_far" : "_near");
            o.words(name + "_faces", face_words(fl), true);
            o.words(name + "_colours", lod ? m.far_colours : m.near_colours, true);
            face_checks.push_back("{" + name + "_faces, " + std::to_string(fl.size()) + ", " +
                                  std::to_string(nfaces) + "}");
            for (const Face &f : fl) {
                char buf[256];
                const bool q = f.n == 4;
                snprintf(buf, sizeof buf,
                         "{{%d, %d, %d, %d}, {%d, %d, %d, %d}, %d, %d, %d, %d, %d, {0x%08X, 0x%08X, 0x%08X}}",
                         f.v[0], f.v[1], f.v[2], q ? f.v[3] : 0, 4 * f.col[0], 4 * f.col[1], 4 * f.col[2],
                         q ? 4 * f.col[3] : 0, q, f.two_sided, f.textured, f.semi, f.special,
                         f.textured ? f.uv[0][0] | f.uv[0][1] << 8 | f.clut << 16 : 0,
                         f.textured ? f.uv[1][0] | f.uv[1][1] << 8 | f.tpage << 16 : 0,
                         f.textured ? f.uv[2][0] | f.uv[2][1] << 8 | (q ? f.uv[3][0] << 16 | f.uv[3][1] << 24 : 0) : 0);
                faces.push_back(buf);
                nfaces++;
            }
        }
        for (size_t a = 0; a < m.anims.size(); a++) {
            const Anim &an = m.anims[a];
            if (an.keys.size() > 4)
                return fail("too many keyframes", m.name);
            const std::string hname = "k_" + m.name + "_anim" + std::to_string(a);
            std::vector<std::string> frames;
            for (size_t k = 0; k < an.keys.size(); k++) {
                if ((int)an.keys[k].size() != m.verts)
                    return fail("keyframes of one model differ in their vertex count", m.name);
                Key key;
                std::string why;
                if (!encode(an.keys[k], m.shift, &key, &why))
                    return fail(why.c_str(), m.name);
                const std::string sname = hname + "_key" + std::to_string(k);
                o.words(sname, key.words, true);
                char buf[128];
                snprintf(buf, sizeof buf, "{%s, %du << 24}", sname.c_str(), key.full);
                frames.push_back(buf);
                snprintf(buf, sizeof buf, "{&%s, %zu, %d, %d, %d, %d}", hname.c_str(), k, m.verts,
                         key.full, key.delta, nverts);
                key_checks.push_back(buf);
                for (const Vec &v : key.decoded) {
                    snprintf(buf, sizeof buf, "{%d, %d, %d}", v.c[0], v.c[1], v.c[2]);
                    verts.push_back(buf);
                    nverts++;
                }
            }
            o.add("static MobyAnimHeader %s = {\n", hname.c_str());
            o.add("    .frames = %zu, .colours = %zu, .scale = 2, .shift = %d, .radius = %d,\n",
                  an.keys.size(), m.near_colours.size(), m.shift, radius);
            o.add("    .verts = %d, .far_verts = %d,\n", m.verts, m.far_verts);
            o.add("    .near_faces = k_%s_near_faces, .near_colours = k_%s_near_colours,\n",
                  m.name.c_str(), m.name.c_str());
            o.add("    .far_faces = k_%s_far_faces, .far_colours = k_%s_far_colours,\n",
                  m.name.c_str(), m.name.c_str());
            o.add("    .frame = {");
            for (const std::string &f : frames)
                o.add("%s, ", f.c_str());
            o.add("},\n};\n");
        }
        o.add("static MobyClassModel k_%s = {.word0 = %zu, .anims = {", m.name.c_str(),
              m.anims.size());
        for (size_t a = 0; a < m.anims.size(); a++)
            o.add("&k_%s_anim%zu, ", m.name.c_str(), a);
        o.add("}};\n\n");
    }
    o.add("const MobyClassModel *const g_moby_models[MOBY_CLASSES] = {&k_crystal, &k_crate, &k_prism, &k_nugget};\n\n");
    o.add("const MobyKeyCheck g_moby_key_checks[] = {\n");
    for (const std::string &k : key_checks)
        o.add("    %s,\n", k.c_str());
    o.add("};\nconst int g_moby_key_check_count = %zu;\n", key_checks.size());
    o.add("const s16 g_moby_check_verts[][3] = {\n");
    for (const std::string &v : verts)
        o.add("    %s,\n", v.c_str());
    o.add("};\n");
    o.add("const MobyFaceCheck g_moby_face_checks[] = {\n");
    for (const std::string &f : face_checks)
        o.add("    %s,\n", f.c_str());
    o.add("};\nconst int g_moby_face_check_count = %zu;\n", face_checks.size());
    o.add("const MobyFace g_moby_check_faces[] = {\n");
    for (const std::string &f : faces)
        o.add("    %s,\n", f.c_str());
    o.add("};\n\n");
    texture_tables(o);
    if (write_cube(o) != 0)
        return 1;

    const std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return fail("cannot write", tmp);
    const bool ok = fwrite(o.text.data(), 1, o.text.size(), f) == o.text.size();
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path) != 0) {
        remove(tmp.c_str());
        return fail("cannot write", path);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: demo-mobys OUT.c\n");
        return 2;
    }
    return write_content(argv[1]);
}
