// core/mods/mod_shader.h: the mods' shaders (GLSL compiled at run time with glslang against the
// SDK's shader includes, cached beside the mod; prebuilt SPIR-V accepted only for the current
// shader interface), the mod graphics lock between the renderer's frame and the mods' changes,
// and the list of retired renderer pipelines. Simulation thread unless a line says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ModRecord;

enum {
    MOD_SHADER_STAGE_VERTEX = 0,
    MOD_SHADER_STAGE_FRAGMENT = 4,
    MOD_SHADER_NAME_BYTES = 512,
    MOD_SHADER_FILE_MAX = 1 << 20, // sources, includes and SPIR-V files read at most
    MOD_SHADER_INCLUDE_DEPTH_MAX = 8,
    MOD_SHADER_SIBLINGS_MAX = 64,
    // The shader-local storage (input, output, private, function and workgroup variables) a mod
    // shader may declare: a driver builds such arrays into its pipeline whole.
    MOD_SHADER_LOCAL_STORAGE_MAX = 64 * 1024,
};

// The five SDK includes, in key order.
extern const char *const MOD_SHADER_SDK_INCLUDES[6];

// The host service (slot 18): mod_shader_register under the graphics lock. Handle or -1.
int32_t shader_register(ModRecord *mod, const char *file_name);
// Registers "<mod folder>/<name>": compiled (or read from the cache), or the prebuilt beside it.
// Handle (the row of the "shaders" table, valid for the run) or -1 with the reason logged.
int32_t mod_shader_register(ModRecord *mod, const char *name);
// The default build of a live shader and its stage, or null for a bad or dead handle.
const uint32_t *mod_shader_spirv(int32_t handle, size_t *words, int32_t *stage);
// The terrain-profile build, or null (none built, bad or dead handle).
const uint32_t *mod_shader_terrain_spirv(int32_t handle, size_t *words);
// The name (as registered) of the live shader whose default or terrain build is words, or null.
// Under the graphics lock or the renderer's frame hold.
const char *mod_shader_name_of(const uint32_t *words);
// The mod stopped: its shaders' SPIR-V freed and the rows marked dead (under the lock).
void mod_shaders_remove(const char *mod_id);
// The hot-reload fingerprint of "<folder>/shaders" into out (64 hex digits, or "-").
void mod_shaders_key(const char *folder, char out[65]);

// The bytes of shader-local storage the module's variables declare (input, output, private,
// function and workgroup), saturating at UINT64_MAX; a runtime array or a type the words do not
// define counts as UINT64_MAX. Words that are no module give UINT64_MAX too.
uint64_t mod_spirv_local_storage_bytes(const uint32_t *words, size_t count);

// The source key of a source file (its bytes given) and the interface key, as 64 hex digits.
void mod_shader_source_key(const char *source_path, const std::string &source, char out[65]);
void mod_shader_interface_key(char out[65]);
// SPIRV-Tools' validator for Vulkan 1.0: 1 valid, 0 not.
int mod_spirv_valid(const uint32_t *words, size_t count);
// The cache's acceptance: the .hash file's first line equals key and the .spv reads as a
// non-empty multiple of 4 bytes (at most 1 MiB) that passes the validator. 1 with the words in
// out, else 0.
int mod_shader_cache_read(const char *spv_path, const char *hash_path, const char *key,
                          std::vector<uint32_t> *out);
// The prebuilt's acceptance against the interface key: 0 with the words in out; 1 the sidecar
// is missing, 2 it names another interface, 3 the .spv is missing or malformed.
int mod_shader_prebuilt_read(const char *spv_path, const char *ihash_path, const char *ikey,
                             std::vector<uint32_t> *out);
// The glslang compile (GLSL 450, Vulkan 1.0, SPIR-V 1.0) with includes looked for in
// include_dirs[0] then include_dirs[1]; a failure writes log_path ("[parse]" or "[link]"
// first). The word count, 0 on failure.
size_t modshader_compile(const char *source, int32_t stage, const char *const include_dirs[2],
                         const char *preamble, const char *log_path, std::vector<uint32_t> *out);

// The mod graphics lock. mod_gfx_lock takes it for writing and answers 1, or answers 0 on the
// thread that holds it for the frame; mod_gfx_unlock(taken) releases only what was taken.
int mod_gfx_lock(void);
void mod_gfx_unlock(int taken);
// The renderer's hold for a whole frame (for reading, with its thread id). Rendering thread.
void mod_gfx_lock_frame(void);
void mod_gfx_unlock_frame(void);

// Retired renderer pipelines ("postfx_retired"): a handle of 2 or more is appended; the oldest
// min(capacity, listed) are moved out for the renderer to destroy. Any thread.
void mod_gfx_retire(uintptr_t handle);
int32_t mod_gfx_take_retired(uintptr_t *out, int32_t capacity);

// The table's rows, freed; the lock's frame holder cleared (tests).
void mod_shaders_reset(void);
