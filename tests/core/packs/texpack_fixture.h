// tests/core/packs/texpack_fixture.h: what the texture-pack tests share: the program's
// registration of the packs with the native VRAM mirror's hooks, a host table of their own (asset
// roots, enabled mods, the mods generation), LIBGPU uploads, and PNG pack files written with
// stb_image_write.
#pragma once
#include "core/native/native_mod_services.h"
#include "core/native/vram_mirror.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct TexpackTestHost {
    std::vector<std::pair<std::string, std::string>> roots; // folder, owner
    std::set<std::string> enabled;
    uint32_t generation = 0;
};
inline TexpackTestHost &texpack_test_host(void)
{
    static TexpackTestHost h;
    return h;
}

inline void texpack_test_install(void)
{
    static int done;
    if (done) return;
    done = 1;
    // Decodes happen at once on the asking thread; the decode test turns the thread on.
    texpack_decode_set_threaded_for_test(0);
    PackHostOps host = {};
    host.mod_asset_root_count = [] { return (int)texpack_test_host().roots.size(); };
    host.mod_asset_root_get = [](int i, const char **owner) -> const char * {
        if (i < 0 || i >= (int)texpack_test_host().roots.size()) return nullptr;
        const auto &r = texpack_test_host().roots[(size_t)i];
        *owner = r.second.empty() ? nullptr : r.second.c_str();
        return r.first.c_str();
    };
    host.mod_enabled = [](const char *id) { return texpack_test_host().enabled.count(id) ? 1 : 0; };
    host.mods_generation = [] { return texpack_test_host().generation; };
    host.vram_mirror = [] { return (const uint16_t *)vram_shadow(); };
    packs_set_host_ops(&host);
    NativeModServices ops = {};
    ops.texpack_init = texpack_init;
    ops.texpack_on_load_locked = texpack_on_load_locked;
    ops.texpack_on_move_locked = texpack_on_move_locked;
    ops.texpack_on_clear_locked = texpack_on_clear_locked;
    native_mod_services_set_ops(&ops);
    vram_install_hooks();
}

// Back to no identities, no sources, the given base folder and host; then started again.
inline std::string texpack_test_restart(const std::string &base_dir)
{
    texpack_test_install();
    std::string log = test_capture_stderr([] { texpack_shutdown(); });
    texpack_set_dir(base_dir.c_str());
    log += test_capture_stderr([] { texpack_init(); });
    return log;
}

inline void texpack_test_load(int x, int y, int w, int h, const std::vector<uint16_t> &px)
{
    const RECT r = {(int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h};
    LoadImage(&r, px.data());
}

inline std::vector<uint16_t> texpack_test_pattern(int w, int h, uint16_t seed)
{
    std::vector<uint16_t> px((size_t)w * h);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint16_t)(seed * 131 + i * 7 + (i >> 5));
    return px;
}

inline std::string texpack_key_name(const char *label, uint64_t thash, int x, int y, int w, int h, uint64_t phash,
                                    int bpp)
{
    char name[160];
    snprintf(name, sizeof name, "%s%s%016llx-%dx%d+%dx%d-%016llx-%dbpp.png", label, *label ? "-" : "",
             (unsigned long long)thash, x, y, w, h, (unsigned long long)phash, bpp);
    return name;
}

// A w x h PNG of one colour; 0 or -1.
int texpack_test_png(const std::string &path, int w, int h, uint32_t rgba);
