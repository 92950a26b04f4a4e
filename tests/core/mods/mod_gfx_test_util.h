// tests/core/mods/mod_gfx_test_util.h: mods for the graphics tests: a program folder with the
// SDK's shader includes, mod records made by hand (id, folder, load index, enabled) and their
// shaders compiled for real.
#pragma once
#include "core/mods/mod_build.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mods.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

struct GfxMods {
    std::vector<std::unique_ptr<ModRecord>> records;

    // A fresh program folder with the SDK's shader includes; the mod state emptied.
    void begin(void)
    {
        mods_reset();
        const std::string program = test_make_dir("program");
        std::filesystem::create_directories(program + "/sdk/shaders");
        for (const char *inc : MOD_SHADER_SDK_INCLUDES)
            std::filesystem::copy_file(test_source_dir() + "/sdk/shaders/" + inc, program + "/sdk/shaders/" + inc);
        mods_set_program_dir(program.c_str());
    }
    void end(void)
    {
        mods_set_program_dir(nullptr);
        mods_reset();
        records.clear();
    }
    // A mod record "<id>" at load index index, enabled, with a folder of its own.
    ModRecord *mod(const char *id, uint32_t index)
    {
        records.emplace_back(new ModRecord{});
        ModRecord *r = records.back().get();
        r->index = index;
        snprintf(r->id, sizeof r->id, "%s", id);
        snprintf(r->folder, sizeof r->folder, "%s", test_make_dir(id).c_str());
        snprintf(r->log_tag, sizeof r->log_tag, "mod:%s", id);
        r->enabled = 1;
        r->started = 1;
        return r;
    }
    // Writes "<folder>/<name>" and registers it; the handle (-1 on failure).
    static int32_t shader(ModRecord *r, const char *name, const std::string &source)
    {
        test_write_file(std::string(r->folder) + "/" + name, source);
        return shader_register(r, name);
    }
};

// A fragment shader writing one colour, and a vertex shader, without includes.
inline std::string solid_frag(float r, float g, float b)
{
    char text[256];
    snprintf(text, sizeof text,
             "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(%g, %g, %g, 1.0); }\n", r, g, b);
    return text;
}
inline const char *plain_vert(void)
{
    return "#version 450\nlayout(location = 0) in vec3 p;\nvoid main() { gl_Position = vec4(p, 1.0); }\n";
}
