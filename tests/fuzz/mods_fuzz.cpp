// mods_fuzz: the mod system's readers of outside files from the fuzzer's bytes. The first byte
// picks the reader: a mod.toml (with the game check), a config.toml (loaded, then a write of a
// few keys into it), an enabled.txt, a zip archive unpacked from memory into a scratch folder, or
// an SDK symbol list (read, installed and looked up).
#include "core/mods/mod_config.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_select.h"
#include "core/mods/mod_zip.h"
#include "core/mods/sdk_symbols.h"
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

static const std::string &scratch(void)
{
    return fuzz_scratch_dir("mods_fuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const char *text = (const char *)data + 1;
    const size_t len = size - 1;
    switch (data[0] % 5) {
    case 0: {
        ModRecord rec = {};
        mod_parse_manifest_text(text, len, "mod.toml", "/mods/m", &rec);
        mod_record_clear(&rec);
        mod_manifest_targets(text, len, "fuzz", "kelto-1");
        break;
    }
    case 1: {
        ModRecord rec = {};
        mod_config_load_text(&rec, text, len, "mod:fuzz");
        char out[32];
        config_string(&rec, "a.b", "d", out, sizeof out);
        const ConfigWrite rows[] = {
            {"a", 'i', 7, 0, nullptr},
            {"t.s", 's', 0, 0, "q\"\\\n"},
            {"t.u.f", 'd', 0, 2.5, nullptr},
        };
        std::string edited;
        mod_config_edit_text(text, len, "mod:fuzz", 3, rows, &edited);
        mod_config_reset();
        break;
    }
    case 2: {
        ModVec ids;
        mod_vec_init(&ids, sizeof(ModId), 8, nullptr, 0);
        mod_enabled_list_parse(text, len, &ids);
        mod_vec_free(&ids);
        break;
    }
    case 3: {
        const std::string target = scratch() + "/.unpacked/z";
        int files = 0;
        mod_zip_extract_memory(text, len, "z", target.c_str(), &files);
        std::error_code ec;
        std::filesystem::remove_all(target, ec);
        break;
    }
    case 4: {
        SdkSymbol *rows = nullptr;
        int count = 0;
        if (sdk_symbols_parse(text, len, "sdk_symbols.txt", &rows, &count) == 0) {
            sdk_symbols_install(rows, count);
            uint32_t off = 0;
            if (count > 0) sdk_symbol_lookup(rows[count / 2].name);
            sdk_symbol_for_address(0x80010000u, &off);
            sdk_symbols_install(nullptr, 0);
            free(rows);
        }
        break;
    }
    }
    return 0;
}
