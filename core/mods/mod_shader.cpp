// core/mods/mod_shader.cpp: see mod_shader.h.
//
// Where it departs from what callers might assume: the source key names the glslang this program
// links ("glslang 12.0.0" from its build_info.h); a prebuilt or cached .spv must pass SPIRV-Tools'
// validator for Vulkan 1.0 (unchecked words would reach the driver); an include name holding
// ".." or starting with "/" is refused.
#include "core/mods/mod_shader.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/host/base/sha256.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_loader.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mods_internal.h"
#include "core/platform/fs.h"
#include "core/platform/safe_write.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/build_info.h>
#include <mutex>
#include <shared_mutex>
#include <spirv-tools/libspirv.h>
#include <thread>
#include <unordered_map>

// Turns a mod's GLSL source or prebuilt SPIR-V into words held in a table and addressed by integer
// handles. Registration reads the source, reuses a cached compile when its key matches, or
// compiles through glslang; without readable source it accepts a prebuilt file whose interface key
// matches. The words then pass a storage limit and are copied into a row that keeps its index
// after removal. A shared lock, held by the frame's thread while it records, keeps registration
// and removal on other threads from changing rows under it. Replaced pipeline handles wait in a
// separate list with its own mutex until they are collected.
const char *const MOD_SHADER_SDK_INCLUDES[6] = {
    "tindrel_shader_api.glsl", "tindrel_psx_material.glsl", "tindrel_psx_common.glsl",
    "tindrel_psx_decal.glsl",  "psx_key_contest.glsl",      "terrain_shade.glsl",
};

namespace {

// One registered shader. Both word arrays come from malloc and belong to the row; terrain_spirv is
// null when there is no terrain variant. The owner pointer is borrowed from the mod record, so
// that id must stay readable while the row is live. Removal clears live and the arrays but leaves
// the row in place.
struct ModShader {
    const char *owner;
    char name[MOD_SHADER_NAME_BYTES];
    int32_t stage;
    uint32_t *spirv;
    size_t words;
    uint32_t *terrain_spirv;
    size_t terrain_words;
    int32_t live;
};

// The table and the glslang library are set up separately and on first use. Resetting the shaders
// clears ready but leaves glslang_ready set, so the library is initialised once per process.
struct ShaderState {
    ModStableTable table;
    int ready;
    int glslang_ready;
};
ShaderState s_sh;

// The lock itself lives for the process; its frame holder is the renderer's thread while it
// records a frame.
std::shared_mutex s_gfx;
// A default-constructed id matches no running thread, so it stands for "no frame in progress".
std::atomic<std::thread::id> s_frame_holder{};

// Guards only the retired list, so a pipeline can be retired without taking the graphics lock.
std::mutex s_retired_mutex;
ModVec s_retired;

// Creates the table on first use, and again after a reset. There is no lock in here, so two
// threads must not make the first call together.
void ready(void)
{
    if (s_sh.ready) return;
    mod_stable_table_init(&s_sh.table, sizeof(ModShader), 256, "shaders", 256);
    s_sh.ready = 1;
}

// Setting the table up first lets a lookup before any registration reach a valid, empty table. A
// removed shader still has its row, so callers test live as well.
ModShader *row(int32_t handle)
{
    if (handle < 0) return nullptr;
    ready();
    return (ModShader *)mod_stable_table_get(&s_sh.table, (size_t)handle);
}

enum { READ_TOO_LARGE = -2, READ_NOT_A_FILE = -3 };

// The whole file, at most MOD_SHADER_FILE_MAX bytes. 0, -1 (missing, unreadable),
// READ_TOO_LARGE or READ_NOT_A_FILE: a FIFO, device or folder is refused without waiting (a
// FIFO named x.frag would hold the mod's entry until a writer came).
int read_capped(const char *path, std::string *out)
{
    FILE *f = plat_fopen_read_regular(path);
    // errno is read straight after the failed open, before another call can change it; EINVAL is
    // the case reported as not a regular file.
    if (!f) return errno == EINVAL ? READ_NOT_A_FILE : -1;
    std::string text;
    char buf[65536];
    size_t got;
    int bad = 0; // 1 too large, -1 unreadable
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before appending, so the text never grows past the cap, and a file of exactly
        // MOD_SHADER_FILE_MAX bytes is accepted.
        if (text.size() + got > (size_t)MOD_SHADER_FILE_MAX) {
            bad = 1;
            break;
        }
        text.append(buf, got);
    }
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. On
    // failure *out keeps its old content.
    if (ferror(f)) bad = -1;
    fclose(f);
    if (bad) return bad > 0 ? READ_TOO_LARGE : -1;
    *out = std::move(text);
    return 0;
}

// A file's bytes as SPIR-V words: a non-empty multiple of 4 bytes. 0 or -1.
int words_of(const std::string &bytes, std::vector<uint32_t> *out)
{
    if (bytes.size() < 4 || bytes.size() % 4) return -1;
    out->resize(bytes.size() / 4);
    // Copying into a uint32_t vector gives the words proper alignment, which a cast of the
    // string's bytes would not promise.
    memcpy(out->data(), bytes.data(), bytes.size());
    return 0;
}

// The text from the last "." of a name ("" without one).
const char *extension(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot ? dot : "";
}

// The names in folder with one of the extensions (shorter than 128 characters, at most 64 as
// the listing yields them), sorted byte-wise.
std::vector<std::string> listing(const std::string &folder, const char *const *exts, size_t n_exts)
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && names.size() < MOD_SHADER_SIBLINGS_MAX; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 128) continue;
        const char *ext = extension(name.c_str());
        for (size_t e = 0; e < n_exts; e++)
            if (strcmp(ext, exts[e]) == 0) {
                names.push_back(name);
                break;
            }
    }
    // Directory order is not fixed, and the hashes built from this list depend on the order of the
    // files.
    std::sort(names.begin(), names.end());
    return names;
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string sdk_shaders_dir(void) { return std::string(mods_sdk_dir()) + "/shaders"; }

// Feeds in what every shader depends on: the API version, the glslang version and the SDK's
// include files. The source key adds the mod's own files to this, while the interface key consists
// of this alone. Changing the order or content here makes existing cache entries and prebuilt
// sidecars stop matching.
void key_prefix(Sha256Ctx *ctx)
{
    const uint8_t version[4] = {MOD_API_VERSION, 0, 0, 0};
    sha256_update(ctx, version, sizeof version);
    char text[48];
    const int n = snprintf(text, sizeof text, "glslang %d.%d.%d", GLSLANG_VERSION_MAJOR, GLSLANG_VERSION_MINOR,
                           GLSLANG_VERSION_PATCH);
    sha256_update(ctx, text, (size_t)n);
    const std::string sdk = sdk_shaders_dir();
    for (const char *inc : MOD_SHADER_SDK_INCLUDES) {
        std::string bytes;
        // An SDK file that cannot be read adds nothing, and the key is still produced.
        if (read_capped((sdk + "/" + inc).c_str(), &bytes) == 0) sha256_update(ctx, bytes.data(), bytes.size());
    }
}

// Finishes the hash, so ctx takes no more data afterwards. The output is 64 hex digits and a
// terminator.
void key_hex(Sha256Ctx *ctx, char out[65])
{
    uint8_t digest[32];
    sha256_final(ctx, digest);
    sha256_hex(digest, out);
}

// Includes looked for in the SDK's shaders folder, then the source's own folder.
class Includer : public glslang::TShader::Includer {
  public:
    Includer(const char *const dirs[2]) : dirs_{dirs[0], dirs[1]} {}
    // Both include forms use the same search, so <x> and "x" find the same file.
    IncludeResult *includeSystem(const char *name, const char *from, size_t depth) override
    {
        return find(name, from, depth);
    }
    IncludeResult *includeLocal(const char *name, const char *from, size_t depth) override
    {
        return find(name, from, depth);
    }
    void releaseInclude(IncludeResult *r) override
    {
        if (!r) return;
        // The result only points into the string kept in userData, so the text has to live until
        // glslang releases the include, and both objects are freed here.
        delete (std::string *)r->userData;
        delete r;
    }

  private:
    IncludeResult *find(const char *name, const char *, size_t depth)
    {
        // A null result makes glslang report the include as failed, which then fails the parse.
        if (depth > MOD_SHADER_INCLUDE_DEPTH_MAX || !name || !*name || name[0] == '/' || strstr(name, ".."))
            return nullptr;
        // The SDK folder is first in the array that registration passes, so a mod's own file
        // cannot replace an SDK include of the same name.
        for (const char *dir : dirs_) {
            if (!dir) continue;
            std::string bytes;
            if (read_capped((std::string(dir) + "/" + name).c_str(), &bytes) != 0) continue;
            std::string *kept = new std::string(std::move(bytes));
            return new IncludeResult(name, kept->data(), kept->size(), kept);
        }
        return nullptr;
    }
    const char *dirs_[2];
};

void write_log(const char *path, const char *what, const char *info, const char *debug)
{
    if (!path) return;
    std::string text = std::string("[") + what + "]\n" + (info ? info : "") + "\n" + (debug ? debug : "") + "\n";
    plat_safe_write_file(path, text.data(), text.size());
}

int write_words(const char *path, const std::vector<uint32_t> &w)
{
    return plat_safe_write_file(path, w.data(), w.size() * sizeof(uint32_t));
}

// The cached compile: the cache when its key matches, else a compile that refreshes it.
size_t compile_cached(const ModRecord *mod, const char *name, const std::string &source, int32_t stage,
                      const char *key, const char *suffix, const char *preamble, const char *const dirs[2],
                      std::vector<uint32_t> *out, std::string *log_path)
{
    char flat[MOD_SHADER_NAME_BYTES];
    mods_copy(flat, sizeof flat, name);
    // Slashes become underscores so that the cache stays in one flat folder: "fx/glow.frag" is
    // stored as "fx_glow.frag.spv".
    for (char *c = flat; *c; c++)
        if (*c == '/' || *c == '\\') *c = '_';
    const std::string base = std::string(mod->folder) + "/.build/shaders/" + flat;
    // The suffix keeps the terrain variant's words and hash apart from the main ones, which lets
    // both use the same key. The log has no suffix, so the two variants share it.
    const std::string spv = base + suffix + ".spv", hash = base + suffix + ".hash";
    *log_path = base + ".log";
    if (mod_shader_cache_read(spv.c_str(), hash.c_str(), key, out)) return out->size();
    // The hold is released right after the compile and before the failure return, so both outcomes
    // leave it balanced.
    mod_loading_hold(1);
    const size_t n = modshader_compile(source.c_str(), stage, dirs, preamble, log_path->c_str(), out);
    mod_loading_hold(0);
    if (n == 0) {
        // Without the hash file the next registration misses the cache and compiles again.
        remove(hash.c_str());
        return 0;
    }
    // The key is stored only once the words are on disk. If writing them fails, the new key is not
    // put beside older words, and the compile still succeeds for this run.
    if (write_words(spv.c_str(), *out) == 0) mods_write_hash_file(hash.c_str(), key);
    tindrel_logf(TD_LOG_INFO, mod->log_tag, "%s: shader %s%s compiled (%zu words)", mod->id, name, suffix, n);
    return n;
}

uint32_t *copy_words(const std::vector<uint32_t> &w)
{
    uint32_t *p = (uint32_t *)malloc(w.size() * sizeof(uint32_t));
    if (p) memcpy(p, w.data(), w.size() * sizeof(uint32_t));
    return p;
}

} // namespace

// The key covers the shared prefix, the source text and the shader files listed beside it. Editing
// a neighbouring .glsl therefore changes the key and forces a recompile, even where the source
// does not include that file.
void mod_shader_source_key(const char *source_path, const std::string &source, char out[65])
{
    Sha256Ctx ctx;
    sha256_init(&ctx);
    key_prefix(&ctx);
    sha256_update(&ctx, source.data(), source.size());
    static const char *const EXTS[] = {".vert", ".frag", ".glsl"};
    const std::string folder = folder_of(source_path);
    for (const std::string &name : listing(folder, EXTS, 3)) {
        std::string bytes;
        if (read_capped((folder + "/" + name).c_str(), &bytes) == 0) sha256_update(&ctx, bytes.data(), bytes.size());
    }
    key_hex(&ctx, out);
}

// Contains nothing of the mod itself, so a prebuilt file can be checked against the SDK and
// compiler in use when its source is absent.
void mod_shader_interface_key(char out[65])
{
    Sha256Ctx ctx;
    sha256_init(&ctx);
    key_prefix(&ctx);
    key_hex(&ctx, out);
}

int mod_spirv_valid(const uint32_t *words, size_t count)
{
    if (!words || count == 0) return 0;
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
    if (!ctx) return 0;
    spv_diagnostic diag = nullptr;
    const spv_result_t r = spvValidateBinary(ctx, words, count, &diag);
    // The diagnostic text is not reported; callers learn only whether the words are valid.
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return r == SPV_SUCCESS;
}

namespace {

enum : uint32_t {
    OP_TYPE_BOOL = 20, OP_TYPE_INT = 21, OP_TYPE_FLOAT = 22, OP_TYPE_VECTOR = 23, OP_TYPE_MATRIX = 24,
    OP_TYPE_ARRAY = 28, OP_TYPE_STRUCT = 30, OP_TYPE_POINTER = 32, OP_CONSTANT = 43, OP_SPEC_CONSTANT = 50,
    OP_VARIABLE = 59,
    SC_INPUT = 1, SC_OUTPUT = 3, SC_WORKGROUP = 4, SC_PRIVATE = 6, SC_FUNCTION = 7,
};
// The largest value doubles as "unknown". The saturating helpers carry it through sums and
// products, so one unresolved member makes the total exceed any cap.
const uint64_t STORAGE_UNKNOWN = UINT64_MAX;

uint64_t sat_mul(uint64_t a, uint64_t b) { return a && b > UINT64_MAX / a ? UINT64_MAX : a * b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

} // namespace

// Adds up the variables a shader keeps in input, output, workgroup, private and function storage.
// One pass is enough because SPIR-V declares types and constants before their use. For a private
// vec4 array of 256, the float gives 32 / 8 = 4 bytes, the vector 16 and the array 4096. Struct
// members are summed without padding.
uint64_t mod_spirv_local_storage_bytes(const uint32_t *words, size_t count)
{
    if (!words || count < 5 || words[0] != 0x07230203u) return STORAGE_UNKNOWN;
    std::unordered_map<uint32_t, uint64_t> size;      // type id -> bytes
    std::unordered_map<uint32_t, uint64_t> constant;  // constant id -> value (integer constants)
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> pointer; // id -> storage, pointee
    auto size_of = [&](uint32_t id) {
        const auto it = size.find(id);
        return it == size.end() ? STORAGE_UNKNOWN : it->second;
    };
    uint64_t total = 0;
    // The first five words are the module header, and instructions begin after it.
    for (size_t at = 5; at < count;) {
        const uint32_t n = words[at] >> 16, op = words[at] & 0xffffu;
        // The high half of an instruction's first word is its length in words. A length of 0 would
        // loop forever, and one beyond the remaining words would read past the end.
        if (n == 0 || n > count - at) return STORAGE_UNKNOWN;
        const uint32_t *w = words + at;
        switch (op) {
        case OP_TYPE_BOOL:
            if (n >= 2) size[w[1]] = 4;
            break;
        case OP_TYPE_INT:
        case OP_TYPE_FLOAT:
            if (n >= 3) size[w[1]] = w[2] / 8;
            break;
        case OP_TYPE_VECTOR:
        case OP_TYPE_MATRIX:
            // A matrix is counted as its column type times the number of columns, so the vector
            // rule fits it too.
            if (n >= 4) size[w[1]] = sat_mul(size_of(w[2]), w[3]);
            break;
        case OP_TYPE_ARRAY:
            if (n >= 4) {
                const auto len = constant.find(w[3]);
                // The length operand is the id of a constant, not a number. An id not recorded as
                // a constant makes the size unknown.
                size[w[1]] = len == constant.end() ? STORAGE_UNKNOWN : sat_mul(size_of(w[2]), len->second);
            }
            break;
        case OP_TYPE_STRUCT:
            if (n >= 2) {
                uint64_t sum = 0;
                for (uint32_t m = 2; m < n; m++) sum = sat_add(sum, size_of(w[m]));
                size[w[1]] = sum;
            }
            break;
        case OP_TYPE_POINTER:
            if (n >= 4) pointer[w[1]] = {w[2], w[3]};
            break;
        case OP_CONSTANT:
        case OP_SPEC_CONSTANT:
            // A fifth word holds the upper 32 bits of a 64-bit constant. For a specialisation
            // constant this is its default value.
            if (n >= 4) constant[w[2]] = n >= 5 ? ((uint64_t)w[4] << 32 | w[3]) : w[3];
            break;
        case OP_VARIABLE:
            if (n >= 4) {
                const uint32_t sc = w[3];
                // Other storage classes, such as uniforms and samplers, are not counted.
                if (sc != SC_INPUT && sc != SC_OUTPUT && sc != SC_WORKGROUP && sc != SC_PRIVATE && sc != SC_FUNCTION)
                    break;
                const auto p = pointer.find(w[1]);
                // A variable's type is a pointer, so the size comes from the pointee.
                total = sat_add(total, p == pointer.end() ? STORAGE_UNKNOWN : size_of(p->second.second));
            }
            break;
        default: break;
        }
        // Moving on by the declared length also skips the instructions that the switch does not
        // handle.
        at += n;
    }
    return total;
}

// Returns 1 on a hit, the reverse of the prebuilt reader below, where 0 means accepted. Missing,
// stale and invalid files all read as a miss, and *out is written only on a hit.
int mod_shader_cache_read(const char *spv_path, const char *hash_path, const char *key, std::vector<uint32_t> *out)
{
    std::string line, bytes;
    if (read_capped(hash_path, &line) != 0) return 0;
    const size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    // Only the first 64 characters of the first line count, the length of a hex key.
    if (line.size() > 64) line.resize(64);
    if (line != key) return 0;
    std::vector<uint32_t> w;
    if (read_capped(spv_path, &bytes) != 0 || words_of(bytes, &w) != 0 || !mod_spirv_valid(w.data(), w.size()))
        return 0;
    *out = std::move(w);
    return 1;
}

// Each non-zero result names a different refusal: 1 for no readable sidecar, 2 for a key that
// differs, 3 for words that are missing or invalid. The sidecar is checked first, so words built
// for another interface are not even loaded.
int mod_shader_prebuilt_read(const char *spv_path, const char *ihash_path, const char *ikey,
                             std::vector<uint32_t> *out)
{
    std::string side, bytes;
    if (read_capped(ihash_path, &side) != 0) return 1;
    while (!side.empty() && (side.back() == '\n' || side.back() == '\r')) side.pop_back();
    if (side != ikey) return 2;
    std::vector<uint32_t> w;
    if (read_capped(spv_path, &bytes) != 0 || words_of(bytes, &w) != 0 || !mod_spirv_valid(w.data(), w.size()))
        return 3;
    *out = std::move(w);
    return 0;
}

// Returns the number of words, or 0 on failure with *out left empty. A log is written only when
// parsing or linking fails and log_path is set.
size_t modshader_compile(const char *source, int32_t stage, const char *const include_dirs[2], const char *preamble,
                         const char *log_path, std::vector<uint32_t> *out)
{
    out->clear();
    if (!source) return 0;
    if (!s_sh.glslang_ready) {
        glslang::InitializeProcess();
        s_sh.glslang_ready = 1;
    }
    // Any stage other than vertex is compiled as fragment, so the caller settles the stage
    // beforehand.
    const EShLanguage lang = stage == MOD_SHADER_STAGE_VERTEX ? EShLangVertex : EShLangFragment;
    glslang::TShader shader(lang);
    shader.setStrings(&source, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, lang, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    // The preamble is processed ahead of the source, so its defines are already set when the
    // source's own conditionals are read.
    if (preamble) shader.setPreamble(preamble);
    Includer includer(include_dirs);
    // 450 is the default for a source without a #version line; it does not override one that is
    // there.
    if (!shader.parse(GetDefaultResources(), 450, ENoProfile, false, false, EShMsgDefault, includer)) {
        write_log(log_path, "parse", shader.getInfoLog(), shader.getInfoDebugLog());
        return 0;
    }
    // Declared after the shader so that it is destroyed first, since glslang needs a shader to
    // outlive the program it was added to.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link((EShMessages)(EShMsgSpvRules | EShMsgVulkanRules))) {
        write_log(log_path, "link", program.getInfoLog(), program.getInfoDebugLog());
        return 0;
    }
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    glslang::GlslangToSpv(*program.getIntermediate(lang), *out, &logger, &options);
    const std::string messages = logger.getAllMessages();
    if (!messages.empty()) tindrel_logf(TD_LOG_INFO, MODS_TAG, "shader: glslang: %s", messages.c_str());
    return out->size();
}

// Returns the new handle, or -1 with nothing added to the table. It takes no lock itself;
// shader_register wraps it in the graphics lock.
int32_t mod_shader_register(ModRecord *mod, const char *name)
{
    if (!mod || !mod->id[0] || !mod->folder[0] || !name || !*name) return -1;
    // Refused before any file is touched, because reading and compiling would stall the frame
    // being presented.
    if (mod_render_pure()) {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader_register refused inside a present hook (file IO; register at entry)",
                     mod->id);
        return -1;
    }
    if (strstr(name, "..") || strlen(name) >= MOD_SHADER_NAME_BYTES) return -1;
    const size_t len = strlen(name);
    int32_t stage;
    // The name must end in the suffix exactly, in lower case. A length of 5 is enough, so the
    // suffix may be the whole name.
    if (len >= 5 && strcmp(name + len - 5, ".vert") == 0) stage = MOD_SHADER_STAGE_VERTEX;
    else if (len >= 5 && strcmp(name + len - 5, ".frag") == 0) stage = MOD_SHADER_STAGE_FRAGMENT;
    else {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader %s: unknown stage (want .vert/.frag)", mod->id, name);
        return -1;
    }
    const std::string build = std::string(mod->folder) + "/.build";
    plat_mkdir_p((build + "/shaders").c_str());
    const std::string path = std::string(mod->folder) + "/" + name;
    std::string source;
    std::vector<uint32_t> words, terrain;
    const int read = read_capped(path.c_str(), &source);
    if (read == READ_NOT_A_FILE) {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader %s: not a regular file — refused", mod->id, name);
        return -1;
    }
    if (read == READ_TOO_LARGE) {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader %s: source larger than the %d-byte cap — refused", mod->id,
                     name, (int)MOD_SHADER_FILE_MAX);
        return -1;
    }
    // A source that is present decides the outcome: if it does not compile, registration fails and
    // a prebuilt file beside it is not tried.
    if (read == 0) {
        char key[65];
        mod_shader_source_key(path.c_str(), source, key);
        const std::string own = folder_of(path), sdk = sdk_shaders_dir();
        const char *const dirs[2] = {sdk.c_str(), own.c_str()};
        std::string log;
        if (compile_cached(mod, name, source, stage, key, "", nullptr, dirs, &words, &log) == 0) {
            tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader %s: compile FAILED (see %s) — effect unavailable", mod->id,
                         name, log.c_str());
            return -1;
        }
        // The terrain variant is the same source compiled with an extra define, and only for
        // fragment shaders whose text mentions the material include. Its failure is logged but
        // leaves the main shader usable, with terrain empty.
        if (stage == MOD_SHADER_STAGE_FRAGMENT && source.find("tindrel_psx_material.glsl") != std::string::npos &&
            compile_cached(mod, name, source, stage, key, ".terrain", "#define TD_PROFILE_TERRAIN 1\n", dirs, &terrain,
                           &log) == 0)
            tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader %s: terrain profile FAILED (see %s) — terrain draws stay stock",
                         mod->id, name, log.c_str());
    } else {
        char ikey[65];
        mod_shader_interface_key(ikey);
        const std::string spv = path + ".spv", side = path + ".spv.ihash";
        switch (mod_shader_prebuilt_read(spv.c_str(), side.c_str(), ikey, &words)) {
        case 0: break;
        case 1:
            tindrel_logf(TD_LOG_ERROR, mod->log_tag,
                         "%s: shader %s: no source and no %s.spv.ihash sidecar — refusing the prebuilt (unverifiable interface)",
                         mod->id, name, name);
            return -1;
        case 2:
            tindrel_logf(TD_LOG_ERROR, mod->log_tag,
                         "%s: shader %s: prebuilt .spv was built against a DIFFERENT shader interface — refused (re-issue with the current SDK)",
                         mod->id, name);
            return -1;
        default:
            tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader %s: missing/malformed %s.spv", mod->id, name, name);
            return -1;
        }
        tindrel_logf(TD_LOG_INFO, mod->log_tag, "%s: shader %s: prebuilt .spv accepted (%zu words)", mod->id, name,
                     words.size());
    }
    // Cached, compiled and prebuilt words all pass through here. An oversized terrain variant
    // refuses the whole shader, unlike one that failed to compile.
    for (const std::vector<uint32_t> *w : {&words, &terrain}) {
        if (w->empty()) continue;
        const uint64_t local = mod_spirv_local_storage_bytes(w->data(), w->size());
        if (local <= (uint64_t)MOD_SHADER_LOCAL_STORAGE_MAX) continue;
        if (local == UINT64_MAX)
            tindrel_logf(TD_LOG_ERROR, mod->log_tag,
                         "%s: shader %s: declares shader-local storage of no fixed size, over the %d-byte cap — refused",
                         mod->id, name, (int)MOD_SHADER_LOCAL_STORAGE_MAX);
        else
            tindrel_logf(TD_LOG_ERROR, mod->log_tag,
                         "%s: shader %s: declares %llu bytes of shader-local storage, over the %d-byte cap — refused",
                         mod->id, name, (unsigned long long)local, (int)MOD_SHADER_LOCAL_STORAGE_MAX);
        return -1;
    }
    ready();
    uint32_t *main_words = copy_words(words);
    uint32_t *terrain_words = terrain.empty() ? nullptr : copy_words(terrain);
    // A row is appended only when every needed copy exists, so a failed allocation never leaves a
    // half-filled row behind.
    ModShader *s = main_words && (terrain.empty() || terrain_words) ? (ModShader *)mod_stable_table_append(&s_sh.table)
                                                                    : nullptr;
    if (!s) {
        // Either pointer may be null here, which free accepts.
        free(main_words);
        free(terrain_words);
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: shader table allocation failed", mod->id);
        return -1;
    }
    s->owner = mod->id;
    mods_copy(s->name, sizeof s->name, name);
    s->stage = stage;
    s->spirv = main_words;
    s->words = words.size();
    s->terrain_spirv = terrain_words;
    s->terrain_words = terrain_words ? terrain.size() : 0;
    s->live = 1;
    // Rows are appended and never taken out one by one, so the last index is the new row and works
    // as a lasting handle.
    return (int32_t)(mod_stable_table_count(&s_sh.table) - 1);
}

int32_t shader_register(ModRecord *mod, const char *file_name)
{
    // The lock is held across the read, the compile and the append, so a frame starting on another
    // thread waits until the table is settled.
    const int taken = mod_gfx_lock();
    const int32_t h = mod_shader_register(mod, file_name);
    mod_gfx_unlock(taken);
    return h;
}

// The returned pointer belongs to the row and dies with mod_shaders_remove or a reset, so it must
// be used under the graphics lock or copied.
const uint32_t *mod_shader_spirv(int32_t handle, size_t *words, int32_t *stage)
{
    const ModShader *s = row(handle);
    if (!s || !s->live || !s->spirv) return nullptr;
    if (words) *words = s->words;
    if (stage) *stage = s->stage;
    return s->spirv;
}

const uint32_t *mod_shader_terrain_spirv(int32_t handle, size_t *words)
{
    const ModShader *s = row(handle);
    if (!s || !s->live || !s->terrain_spirv) return nullptr;
    if (words) *words = s->terrain_words;
    return s->terrain_spirv;
}

// Compares addresses, not contents, so it knows only pointers handed out by the two lookups above.
// The name returned is the row's own storage.
const char *mod_shader_name_of(const uint32_t *words)
{
    if (!words || !s_sh.ready) return nullptr;
    for (size_t i = 0; i < mod_stable_table_count(&s_sh.table); i++) {
        const ModShader *s = (const ModShader *)mod_stable_table_get(&s_sh.table, i);
        if (s->live && (s->spirv == words || s->terrain_spirv == words)) return s->name;
    }
    return nullptr;
}

void mod_shaders_remove(const char *mod_id)
{
    if (!mod_id) return;
    ready();
    const int taken = mod_gfx_lock();
    for (size_t i = 0; i < mod_stable_table_count(&s_sh.table); i++) {
        ModShader *s = (ModShader *)mod_stable_table_get(&s_sh.table, i);
        // The live test comes first, so the borrowed owner string of a removed row is no longer
        // read.
        if (!s->live || !s->owner || strcmp(s->owner, mod_id) != 0) continue;
        free(s->spirv);
        free(s->terrain_spirv);
        // Clearing the pointers keeps the later reset from freeing them twice. The row stays, so
        // other mods' handles keep their meaning, and a mod that registers again gets new ones.
        s->spirv = s->terrain_spirv = nullptr;
        s->words = s->terrain_words = 0;
        s->live = 0;
    }
    mod_gfx_unlock(taken);
}

void mod_shaders_key(const char *folder, char out[65])
{
    static const char *const EXTS[] = {".vert", ".frag", ".glsl", ".spv", ".ihash"};
    const std::string dir = std::string(folder ? folder : "") + "/shaders";
    const std::vector<std::string> names = listing(dir, EXTS, 5);
    if (names.empty()) {
        // A folder without matching files gets "-", which can never equal a 64-digit hash.
        mods_copy(out, 65, "-");
        return;
    }
    Sha256Ctx ctx;
    sha256_init(&ctx);
    for (const std::string &name : names) {
        // Names are hashed as well as contents, so renaming a file changes the key. An unreadable
        // file still contributes its name.
        sha256_update(&ctx, name.data(), name.size());
        std::string bytes;
        if (read_capped((dir + "/" + name).c_str(), &bytes) == 0) sha256_update(&ctx, bytes.data(), bytes.size());
    }
    key_hex(&ctx, out);
}

// ---- the graphics lock ----

int mod_gfx_lock(void)
{
    // The frame's thread already holds the lock shared, and asking for it exclusively would
    // deadlock on itself. The result 0 says nothing was taken and must be handed to mod_gfx_unlock
    // unchanged.
    if (s_frame_holder.load(std::memory_order_acquire) == std::this_thread::get_id()) return 0;
    s_gfx.lock();
    return 1;
}

void mod_gfx_unlock(int taken)
{
    if (taken) s_gfx.unlock();
}

void mod_gfx_lock_frame(void)
{
    s_gfx.lock_shared();
    // Set only after the lock is held, so a thread is never let past mod_gfx_lock without it.
    s_frame_holder.store(std::this_thread::get_id(), std::memory_order_release);
}

void mod_gfx_unlock_frame(void)
{
    // The mark is cleared while the lock is still held; otherwise this thread could briefly pass
    // mod_gfx_lock with no lock behind it.
    s_frame_holder.store(std::thread::id(), std::memory_order_release);
    s_gfx.unlock_shared();
}

// ---- retired pipelines ----

void mod_gfx_retire(uintptr_t handle)
{
    // The values 0 and 1 are not queued.
    if (handle < 2) return;
    std::lock_guard<std::mutex> hold(s_retired_mutex);
    // The list is set up on first use, with a zero element size marking it as not yet initialised.
    if (!s_retired.elem_size) mod_vec_init(&s_retired, sizeof(uintptr_t), 64, "postfx_retired", 64);
    uintptr_t *slot = (uintptr_t *)mod_vec_push(&s_retired);
    if (!slot) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "postfx: retirement list allocation failed — a cached pipeline is leaked");
        return;
    }
    *slot = handle;
}

// Hands over the oldest handles first and returns how many. With 5 listed and a capacity of 2, out
// gets the first two, the other three move to the front, and the next call continues from there.
// The caller then owns what it received.
int32_t mod_gfx_take_retired(uintptr_t *out, int32_t capacity)
{
    if (!out || capacity <= 0) return 0;
    std::lock_guard<std::mutex> hold(s_retired_mutex);
    const size_t listed = mod_vec_count(&s_retired);
    const size_t n = listed < (size_t)capacity ? listed : (size_t)capacity;
    for (size_t i = 0; i < n; i++) out[i] = *(const uintptr_t *)mod_vec_get(&s_retired, i);
    uintptr_t *base = (uintptr_t *)mod_vec_data(&s_retired);
    // memmove is needed because the two ranges can overlap.
    if (n) memmove(base, base + n, (listed - n) * sizeof(uintptr_t));
    mod_vec_truncate(&s_retired, listed - n);
    return (int32_t)n;
}

// Frees every row's words, so all handles and pointers handed out before are void. It does not
// take the graphics lock and therefore needs a time when no frame is being recorded and no other
// thread uses the table.
void mod_shaders_reset(void)
{
    if (s_sh.ready) {
        for (size_t i = 0; i < mod_stable_table_count(&s_sh.table); i++) {
            ModShader *s = (ModShader *)mod_stable_table_get(&s_sh.table, i);
            // Removed rows are visited too; their pointers were set to null, so these calls do
            // nothing for them.
            free(s->spirv);
            free(s->terrain_spirv);
        }
        mod_stable_table_free(&s_sh.table);
        s_sh.ready = 0;
    }
    s_frame_holder.store(std::thread::id(), std::memory_order_release);
    std::lock_guard<std::mutex> hold(s_retired_mutex);
    // Handles still waiting in the list are dropped without being destroyed, so they have to be
    // collected with mod_gfx_take_retired beforehand.
    mod_vec_free(&s_retired);
}
