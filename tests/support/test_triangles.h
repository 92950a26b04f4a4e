// tests/support/test_triangles.h: screen triangles of two sides (a native path's and the demo's
// own packets) paired nearest first, each at most once, and the pairs' figures.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TestVertex {
    double x, y;
    uint32_t colour;
    int u = 0, v = 0;
};
struct TestTri {
    TestVertex v[3];
    bool textured = false;
    uint32_t object = 0; // native: the guest object
};

// The largest vertex distance under the best of the six orderings of b's vertices, and that
// ordering.
double test_tri_distance(const TestTri &a, const TestTri &b, int order[3]);

struct TriComparison {
    size_t native = 0, demo = 0, matched = 0, colour_same = 0, uv_same = 0, textured = 0;
    int colour_worst = 0, uv_worst = 0; // the pairs' largest channel and texture-coordinate gaps
    double mean = 0, vertex_mean = 0, dx = 0, dy = 0; // dx, dy: the mean native - demo offset
    std::string unmatched;                            // the first unpaired triangles of either side
};

// Pairs nearest first, each triangle at most once, within 4 px; a pair's colours and texture
// coordinates are the same when every vertex's are under the pair's ordering (the texture
// coordinates counted over the demo's textured triangles).
TriComparison test_tri_compare(const std::vector<TestTri> &native,
                               const std::vector<TestTri> &demo);
