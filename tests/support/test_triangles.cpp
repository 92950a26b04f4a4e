// tests/support/test_triangles.cpp: screen triangles of two sides paired nearest first (see
// test_triangles.h).
#include "tests/support/test_triangles.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Measures how well two lists of screen triangles agree. test_tri_compare scores every native and
// demo pair with test_tri_distance, sorts the near ones and takes them greedily. The vertex
// ordering that scored best travels with each candidate, so positions, colours and texture
// coordinates are compared between the same corners.
double test_tri_distance(const TestTri &a, const TestTri &b, int order[3])
{
    static const int k_orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                       {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    double best = 1e18;
    for (const auto &o : k_orders) {
        double d = 0;
        // The worst corner decides: gaps of 1, 2 and 5 px score 5, so a single stray corner puts
        // the pair past the 4 px limit of test_tri_compare.
        for (int k = 0; k < 3; k++)
            d = std::max(d, std::hypot(a.v[k].x - b.v[o[k]].x, a.v[k].y - b.v[o[k]].y));
        if (d < best) {
            best = d;
            std::copy(o, o + 3, order);
        }
    }
    return best;
}

// One triangle of the unpaired list.
static std::string text(const char *side, const TestTri &t)
{
    char line[160];
    snprintf(line, sizeof line, "  %s (%.1f,%.1f)(%.1f,%.1f)(%.1f,%.1f) tex=%d object=%08X\n", side,
             t.v[0].x, t.v[0].y, t.v[1].x, t.v[1].y, t.v[2].x, t.v[2].y, t.textured, t.object);
    return line;
}

TriComparison test_tri_compare(const std::vector<TestTri> &native, const std::vector<TestTri> &demo)
{
    struct Candidate {
        double d;
        size_t n, g;
        int order[3];
    };
    std::vector<Candidate> candidates;
    for (size_t n = 0; n < native.size(); n++)
        for (size_t g = 0; g < demo.size(); g++) {
            Candidate c{0, n, g, {0, 1, 2}};
            c.d = test_tri_distance(native[n], demo[g], c.order);
            if (c.d <= 4.0) candidates.push_back(c);
        }
    // The stable sort keeps equal distances in native, then demo index order, so ties pair the
    // same way on each run.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.d < b.d; });
    std::vector<bool> used_n(native.size()), used_g(demo.size());
    TriComparison out;
    out.native = native.size();
    out.demo = demo.size();
    double sum = 0, vertex_sum = 0;
    for (const Candidate &c : candidates) {
        // If native 0 and native 1 lie 1.0 and 1.5 px from demo 0, native 0 takes it and native 1
        // falls to its next candidate or stays unpaired.
        if (used_n[c.n] || used_g[c.g]) continue;
        used_n[c.n] = used_g[c.g] = true;
        out.matched++;
        sum += c.d;
        bool colour = true, uv = true;
        for (int k = 0; k < 3; k++) {
            const TestVertex &a = native[c.n].v[k], &b = demo[c.g].v[c.order[k]];
            vertex_sum += std::hypot(a.x - b.x, a.y - b.y);
            // The offsets are signed, so shifts in opposite directions cancel here while they
            // still add up in vertex_sum.
            out.dx += a.x - b.x;
            out.dy += a.y - b.y;
            colour &= a.colour == b.colour;
            uv &= a.u == b.u && a.v == b.v;
            // The gap covers the three low bytes; the top byte counts only in the equality test
            // above.
            for (int ch = 0; ch < 24; ch += 8)
                out.colour_worst = std::max(out.colour_worst, std::abs((int)(a.colour >> ch & 0xFF) -
                                                                       (int)(b.colour >> ch & 0xFF)));
            if (demo[c.g].textured && native[c.n].textured)
                out.uv_worst = std::max({out.uv_worst, std::abs(a.u - b.u), std::abs(a.v - b.v)});
        }
        out.colour_same += colour;
        // A demo triangle with texture whose partner has none adds to textured but not to uv_same.
        if (demo[c.g].textured) {
            out.textured++;
            out.uv_same += uv && native[c.n].textured;
        }
    }
    out.mean = out.matched ? sum / (double)out.matched : 0;
    out.vertex_mean = out.matched ? vertex_sum / (3.0 * (double)out.matched) : 0;
    if (out.matched) {
        out.dx /= 3.0 * (double)out.matched;
        out.dy /= 3.0 * (double)out.matched;
    }
    // At most 8 native lines are listed, then demo lines up to 16 in all: 3 native ones leave room
    // for 13.
    int shown = 0;
    for (size_t n = 0; n < native.size() && shown < 8; n++)
        if (!used_n[n]) out.unmatched += text("native", native[n]), shown++;
    for (size_t g = 0; g < demo.size() && shown < 16; g++)
        if (!used_g[g]) out.unmatched += text("demo", demo[g]), shown++;
    return out;
}
