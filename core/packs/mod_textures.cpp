// core/packs/mod_textures.cpp: see mod_textures.h.
#include "core/packs/mod_textures.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps one RGBA-sized image per 16-bit id, supplied by a mod through a call or as PNG files in
// its own folder, and hands the pixels to the draw side. Registering copies the image into a table
// under one mutex. The lookup for drawing returns a bare pointer that outlives the lock, so an
// image that has been handed out is retained when replaced instead of freed. A generation number,
// readable without the lock, rises on each replacement so that caches keyed by address can drop
// the old image.
const char TAG[] = "mods";
enum { SIDE_MAX = 1024, STEM_MAX = 15, SUPERSEDED_WARN = 32 };

struct ModTexture {
    uint16_t id;
    int32_t width, height;
    uint8_t *pixels; // owned
    // Kept as a bare pointer and read at later draws, so the string has to outlive the record.
    const char *owner; // not owned
    // The mods generation plus 1 at the last owner check; 0 forces a check at the next draw.
    uint32_t seen;
    uint8_t owner_disabled;
    uint8_t disabled_noted;
    // Belongs to the current pixels: set once they are handed out, cleared when new ones replace
    // them.
    uint8_t drawn;
    // Belongs to the id and survives a replacement, so the first draw is logged once.
    uint8_t first_noted;
};

struct ModTextureState {
    std::mutex lock;
    ModStableTable table;
    int ready;
    // Replaced images that were drawn before; they stay allocated until the test reset.
    std::vector<uint8_t *> superseded;
    int superseded_warned;
    std::atomic<uint32_t> generation;
};
ModTextureState s_mt;

// The caller holds the lock. The ready test keeps the search off a table that is not initialised
// yet.
ModTexture *find(uint16_t id)
{
    if (!s_mt.ready) return nullptr;
    const size_t n = mod_stable_table_count(&s_mt.table);
    for (size_t i = 0; i < n; i++) {
        ModTexture *t = (ModTexture *)mod_stable_table_get(&s_mt.table, i);
        if (t && t->id == id) return t;
    }
    return nullptr;
}

// "%4x%c" reads exactly one hex number of at most four characters with nothing after it.
int parse_id(const char *stem, uint16_t *id)
{
    unsigned value = 0;
    char extra = 0;
    // The result must be exactly 1: "1a2b" gives 1, "12345" gives 2 because the 5 lands in extra,
    // and "xyz" gives 0. A signed "-1" converts to a huge value, which the range test turns away.
    if (sscanf(stem, "%4x%c", &value, &extra) != 1 || value > 0xFFFF) return 0;
    *id = (uint16_t)value;
    return 1;
}

} // namespace

int mod_texture_register(const char *owner, uint16_t id, const uint8_t *pixels, int width, int height)
{
    if (!pixels || width < 1 || width > SIDE_MAX || height < 1 || height > SIDE_MAX) return -1;
    std::lock_guard<std::mutex> held(s_mt.lock);
    ModTexture *t = find(id);
    if (!t) {
        if (!s_mt.ready) {
            mod_stable_table_init(&s_mt.table, sizeof(ModTexture), 64, "mod_texture", 64);
            s_mt.ready = 1;
        }
        t = (ModTexture *)mod_stable_table_append(&s_mt.table);
        if (!t) return -1;
        t->id = id;
    }
    const size_t bytes = (size_t)width * (size_t)height * 4;
    // The copy is made before the old image is touched, so when memory runs out an id that had an
    // image keeps it.
    uint8_t *copy = (uint8_t *)malloc(bytes);
    if (!copy) return -1;
    memcpy(copy, pixels, bytes);
    if (t->pixels) {
        // The HD cache keys images by their address: it drops the old one before memory is reused.
        s_mt.generation.fetch_add(1, std::memory_order_acq_rel);
        // A drawn image may still be in use through the pointer given out, so it is kept; one that
        // was never handed out can go at once.
        if (t->drawn) {
            s_mt.superseded.push_back(t->pixels);
            if ((int)s_mt.superseded.size() >= SUPERSEDED_WARN && !s_mt.superseded_warned) {
                s_mt.superseded_warned = 1;
                tindrel_logf(TD_LOG_WARN, TAG,
                             "texture: %d superseded images retained — register textures at entry, not per tick",
                             SUPERSEDED_WARN);
            }
        } else {
            free(t->pixels);
        }
    }
    t->owner = owner;
    t->pixels = copy;
    t->width = width;
    t->height = height;
    // The new pixels have not been handed out, so replacing them before a draw frees them.
    t->drawn = 0;
    // The owner may be another one now, so its state is asked afresh at the next draw.
    t->seen = 0;
    tindrel_logf(TD_LOG_INFO, TAG, "texture: id %#06x %dx%d registered by %s", (unsigned)id, width, height,
                 owner ? owner : "?");
    return 0;
}

// Returns how many files were registered. A bad name, a failed decode or a failed registration
// skips that file and the rest go on.
int mod_textures_load_own(const char *root, const char *owner)
{
    if (!root) return 0;
    char folder[1100];
    // A path that would be cut short is refused, since it could name a different folder.
    if ((size_t)snprintf(folder, sizeof folder, "%s/textures/own", root) >= sizeof folder) return 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // A missing or unreadable folder is no error: a mod without own textures simply yields 0.
    if (ec) return 0;
    // Only names of at most 15 characters before ".png" can be own textures.
    struct Name {
        // 15 characters, ".png" and the terminator make 20.
        char text[STEM_MAX + 5];
    };
    std::vector<Name> names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        // The comparison is case-sensitive, so "1a.PNG" is passed over without a warning.
        if (dot == std::string::npos || name.compare(dot, std::string::npos, ".png") != 0) continue;
        if (dot < 1 || dot > STEM_MAX) continue;
        Name n;
        snprintf(n.text, sizeof n.text, "%s", name.c_str());
        names.push_back(n);
    }
    // In name order, so which of two names of one id wins does not depend on the file system.
    std::sort(names.begin(), names.end(), [](const Name &a, const Name &b) { return strcmp(a.text, b.text) < 0; });
    // Counts files, not ids: two names of one id both count.
    int count = 0;
    // The last name of an id wins: "001a.png" sorts before "1a.png", both mean 0x001a, and the
    // second replaces the first.
    for (const Name &entry : names) {
        const char *name = entry.text;
        char stem[STEM_MAX + 1];
        snprintf(stem, sizeof stem, "%.*s", (int)(strlen(name) - 4), name);
        uint16_t id = 0;
        if (!parse_id(stem, &id)) {
            tindrel_logf(TD_LOG_WARN, TAG, "texture: %s/%s: filename is not a 16-bit hex id — skipped", folder,
                         name);
            continue;
        }
        // The name is a hex number and ".png", so the path stays inside the folder.
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        int w = 0, h = 0;
        uint8_t *pixels = texpack_png_decode_file(path, &w, &h);
        if (!pixels) {
            tindrel_logf(TD_LOG_ERROR, TAG, "texture: %s: PNG decode failed — skipped", path);
            continue;
        }
        if (w < 1 || w > SIDE_MAX || h < 1 || h > SIDE_MAX || mod_texture_register(owner, id, pixels, w, h) != 0)
            tindrel_logf(TD_LOG_ERROR, TAG, "texture: %s: register failed (dims/table)", path);
        else
            count++;
        // Registration made its own copy, so the decoder's buffer is released whatever the
        // outcome.
        texpack_png_free(pixels);
    }
    return count;
}

const uint8_t *mod_texture_for_draw(uint32_t id, int32_t *width, int32_t *height)
{
    // Without this test the cast below would fold 0x1001A onto id 0x001A.
    if (id > 0xFFFF) return nullptr;
    std::lock_guard<std::mutex> held(s_mt.lock);
    ModTexture *t = find((uint16_t)id);
    if (!t) return nullptr;
    const uint32_t seen = pack_host()->mods_generation() + 1;
    // The owner is looked up once per mods generation, which also limits the log line below to one
    // for each.
    if (t->seen != seen) {
        t->seen = seen;
        if (t->owner) {
            // The flag feeds the log alone; the image of a disabled owner is still returned.
            t->owner_disabled = pack_host()->mod_enabled(t->owner) == 0;
            t->disabled_noted = 0;
            if (t->owner_disabled) {
                t->disabled_noted = 1;
                tindrel_logf(TD_LOG_INFO, TAG,
                             "texture: id %#06x still drawn while owner %s is disabled — the faces selecting it "
                             "are that mod's guest writes, and revert with them",
                             (unsigned)t->id, t->owner);
            }
        } else {
            t->owner_disabled = t->disabled_noted = 0;
        }
    }
    // Set under the lock, before the pointer leaves, so a registration that follows retains this
    // image instead of freeing it.
    t->drawn = 1;
    if (!t->first_noted) {
        t->first_noted = 1;
        tindrel_logf(TD_LOG_INFO, TAG, "texture: id %#06x first drawn (owner %s)", (unsigned)t->id,
                     t->owner ? t->owner : "?");
    }
    if (width) *width = t->width;
    if (height) *height = t->height;
    return t->pixels;
}

// The acquire load pairs with the release half of the increments, so no lock is needed.
uint32_t mod_texture_image_generation(void) { return s_mt.generation.load(std::memory_order_acquire); }

int mod_texture_count(void)
{
    std::lock_guard<std::mutex> held(s_mt.lock);
    return s_mt.ready ? (int)mod_stable_table_count(&s_mt.table) : 0;
}

int mod_texture_superseded_count(void)
{
    std::lock_guard<std::mutex> held(s_mt.lock);
    return (int)s_mt.superseded.size();
}

void mod_textures_reset_for_test(void)
{
    std::lock_guard<std::mutex> held(s_mt.lock);
    // Raised before anything is freed, as in registration. The reset frees drawn and superseded
    // images too, so pointers handed out earlier are dead after it.
    s_mt.generation.fetch_add(1, std::memory_order_acq_rel);
    if (s_mt.ready) {
        const size_t n = mod_stable_table_count(&s_mt.table);
        for (size_t i = 0; i < n; i++) free(((ModTexture *)mod_stable_table_get(&s_mt.table, i))->pixels);
        mod_stable_table_free(&s_mt.table);
        s_mt.ready = 0;
    }
    for (uint8_t *p : s_mt.superseded) free(p);
    s_mt.superseded.clear();
    s_mt.superseded_warned = 0;
}
