// bench/mod_materials_bench.cpp: material_resolve_draw over 255 live materials none of which
// selects the draw (the whole table scanned) against a plain loop making the same integer tests
// over 255 rows; and a cache-hit shader registration against reading the same .spv with fread.
// One line: "mod_materials_bench: resolve %.1f ns, loop %.1f ns, %.2fx; cache hit %.1f us,
// fread %.1f us, %.2fx".
#include "bench/bench_pair.h"
#include "core/host/base/log.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_shader.h"
#include "sdk/tindrel_mod_api.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The resolver's tests for an object draw, on a plain row.
struct PlainRow {
    // In channel, level, ident, klass and texture, -1 means the row doesn't test that value.
    int32_t live, enabled, owner_on, callback, channel, level, ident, klass, texture, priority;
    uint32_t flags;
};

// Returns the index of the matching row with the highest priority, or -1 if none matches. A
// negative level skips the level test.
static int plain_resolve(const PlainRow *rows, int n, uint32_t tag, int level)
{
    // Tag 0x1000012C splits into channel 1 and class 300.
    const int32_t channel = (int32_t)(tag >> 28), klass = (int32_t)(tag & 0xFFFF);
    int found = -1;
    for (int i = 0; i < n; i++) {
        const PlainRow &r = rows[i];
        if (!r.live || !r.enabled || !r.owner_on || r.callback) continue;
        if (r.channel != -1 && r.channel != channel) continue;
        if (r.level != -1 && level >= 0 && r.level != level) continue;
        if (r.ident >= 0 && r.ident != klass) continue;
        if (r.klass >= 0 && r.klass != klass) continue;
        if (r.texture >= 0 || (r.flags & 31u)) continue;
        // Strictly greater, so of two rows with equal priority the earlier one stays.
        if (found < 0 || r.priority > rows[found].priority) found = i;
    }
    return found;
}

int main()
{
    tindrel_log_parse_levels("*:error");
    // mkdtemp writes the folder's real name over the X's, so this must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/mod_materials_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    fs::create_directories(root + "/sdk/shaders");
    for (const char *inc : MOD_SHADER_SDK_INCLUDES)
        fs::copy_file(std::string(TD_SOURCE_DIR) + "/sdk/shaders/" + inc, root + "/sdk/shaders/" + inc);
    mods_set_program_dir(root.c_str());
    ModRecord mod = {};
    snprintf(mod.id, sizeof mod.id, "bench");
    snprintf(mod.folder, sizeof mod.folder, "%s/bench", root.c_str());
    snprintf(mod.log_tag, sizeof mod.log_tag, "mod:bench");
    mod.enabled = 1;
    fs::create_directories(root + "/bench/shaders");
    FILE *f = fopen((root + "/bench/shaders/b.frag").c_str(), "w");
    if (!f) return 1;
    fputs("#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"tindrel_shader_api.glsl\"\n"
          "void main() { td_color = texture(td_prev_pass, td_uv) * td_param(0); }\n",
          f);
    // Closed before registering, so no source text is still in stdio's buffer when the build reads
    // the file.
    fclose(f);
    // This first registration builds the shader and leaves the .spv behind; the timed ones later
    // find it there.
    const int32_t shader = shader_register(&mod, "shaders/b.frag");
    if (shader < 0) {
        fprintf(stderr, "mod_materials_bench: the shader did not build\n");
        return 1;
    }
    std::vector<PlainRow> rows(MOD_MATERIALS_MAX);
    for (int i = 0; i < MOD_MATERIALS_MAX; i++) {
        const MaterialSelector sel = {28, 1, -1, i, -1, -1, 0};
        // Handles must come out as 0, 1, 2 and so on, so that the table ends up holding these
        // materials and no others ahead of them.
        if (mod_material_register(&mod, &sel, -1, shader, nullptr) != i) return 1;
        // The plain row mirrors the selector: channel 1 matches the draw, then class i, at most
        // 254, fails against 300, so each row costs the tests up to klass and the loop returns -1.
        rows[(size_t)i] = PlainRow{1, 1, 1, 0, 1, -1, -1, i, -1, 0, 0};
    }
    const uint32_t tag = 1u << 28 | 300u; // class 300: no row selects it
    volatile int sink = 0;
    double resolve = 0, loop = 0, hit = 0, plain_read = 0;
    bench_best_pair(
        20000, [&] { sink = sink + material_resolve_draw(tag, nullptr); },
        [&] { sink = sink + plain_resolve(rows.data(), (int)rows.size(), tag, -1); }, &resolve, &loop);
    // The cached file's name is the source path with its slash turned into an underscore.
    const std::string spv = root + "/bench/.build/shaders/shaders_b.frag.spv";
    // Room for 1 MiB, allocated here so that only the open, read and close are timed.
    std::vector<uint32_t> words(1 << 18);
    bench_best_pair(
        200, [&] { sink = sink + shader_register(&mod, "shaders/b.frag"); },
        [&] {
            FILE *in = fopen(spv.c_str(), "rb");
            if (!in) return;
            sink = sink + (int)fread(words.data(), 4, words.size(), in);
            fclose(in);
        },
        &hit, &plain_read);
    printf("mod_materials_bench: resolve %.1f ns, loop %.1f ns, %.2fx; cache hit %.1f us, fread %.1f us, %.2fx\n",
           resolve * 1e9, loop * 1e9, resolve / loop, hit * 1e6, plain_read * 1e6, hit / plain_read);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(root, ec);
    return 0;
}
