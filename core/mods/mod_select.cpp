// core/mods/mod_select.cpp: the mods folder, its scan, and the selection from --mods,
// TINDREL_MODS or enabled.txt.
#include "core/mods/mod_select.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/mods/mod_zip.h"
#include "core/mods/mods_internal.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Turns a folder of mods into the ordered rows that take part in a run. The selection scans the
// folder for usable ids, takes a list from the request, the environment or enabled.txt, and
// matches the two; without a list it enables whatever the scan found, in id order. Ids travel
// through two temporary ModVecs, and a row gets its folder path only when it is appended. A bad
// entry or a failed allocation costs that entry alone, and the rest carries on. The quiet flag is
// the one piece of state kept between calls, and it has no lock.
enum { LIST_PIECE_MAX = 127, LIST_LINE_MAX = 511 };
// Set during mods_select_quietly: its refusals are the boot's selection's to say.
static int s_quiet;

static void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void refuse(const char *fmt, ...)
{
    if (s_quiet) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because it can hold a file name with a percent sign,
    // which would otherwise be read as a conversion.
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s", text);
}

int mods_dir(const ModsRequest *request, char *out, size_t size)
{
    // An empty string in the request counts as not given, so the environment variable is still
    // consulted.
    const char *given = request && request->mods_dir && *request->mods_dir ? request->mods_dir
                                                                           : mods_env(ENV_MODS_DIR);
    if (given) {
        // The path must fit both the caller's buffer and MOD_PATH_BYTES, terminator included. A
        // longer one fails here, since a shortened path would name another folder.
        if (strlen(given) >= size || strlen(given) >= MOD_PATH_BYTES) return -1;
        mods_copy(out, size, given);
        return 0;
    }
    char buf[MOD_PATH_BYTES];
    if (paths_writable_dir_for("mods", buf, sizeof buf, 0) != 0 || strlen(buf) >= size) return -1;
    mods_copy(out, size, buf);
    return 0;
}

static int ids_contain(const ModVec *ids, const char *id)
{
    for (size_t i = 0; i < mod_vec_count(ids); i++)
        if (!strcmp(((const ModId *)mod_vec_get(ids, i))->id, id)) return 1;
    return 0;
}

// Callers check the length first: an id of MOD_ID_BYTES or more would not fit the slot whole.
static int push_id(ModVec *ids, const char *id)
{
    ModId *slot = (ModId *)mod_vec_push(ids);
    if (!slot) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "mods scan: id list allocation failed — \"%s\" skipped", id);
        return -1;
    }
    mods_copy(slot->id, sizeof slot->id, id);
    return 0;
}

int mods_scan(const char *mods_folder, const char *game_id, ModVec *ids)
{
    mod_zip_sweep_partials(mods_folder);
    std::error_code ec;
    fs::directory_iterator it(mods_folder, ec), end;
    // A folder that cannot be opened, a missing one included, counts as holding no mods.
    if (ec) return 0;
    int found = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::string id;
        const std::string folder = std::string(mods_folder) + "/" + name;
        if (mods_is_dir(folder.c_str())) {
            // A folder without mod.toml does not claim its id, so a zip of the same name can still
            // supply the mod.
            if (!mods_is_file((folder + "/mod.toml").c_str())) continue;
            id = name;
        } else if (name.size() >= 5 && name.compare(name.size() - 4, 4, ".zip") == 0 &&
                   mods_is_file(folder.c_str())) {
            // The size test above leaves at least one character here: "a.zip" has 5 characters and
            // gives the id "a".
            id = name.substr(0, name.size() - 4);
        } else {
            continue;
        }
        // The name is the id: one cut short would be another mod's name, or none.
        if (id.size() >= MOD_ID_BYTES) {
            refuse("mods/%.32s...: the id exceeds %d characters — skipped",
                         name.c_str(), MOD_ID_BYTES - 1);
            continue;
        }
        // From here on, anything that is not a directory is an archive, as the branches above let
        // nothing else through.
        if (!mods_is_dir(folder.c_str())) {
            if (mods_is_file((std::string(mods_folder) + "/" + id + "/mod.toml").c_str())) {
                refuse("%s: both mods/%s/ and %s.zip exist — the folder is used",
                             id.c_str(), id.c_str(), id.c_str());
                continue;
            }
            // Unpacking comes before the target check, so an archive for another game is unpacked
            // too and only then left out.
            if (!mod_zip_unpack(mods_folder, id.c_str())) continue;
        }
        // The caller's vector may already hold ids; one found again is neither appended nor
        // counted.
        if (ids_contain(ids, id.c_str())) continue;
        if (!mod_targets_this_game(mods_folder, id.c_str(), game_id)) continue;
        if (push_id(ids, id.c_str()) != 0) continue;
        found++;
    }
    return found;
}

void mod_locate(const char *mods_folder, const char *id, ModSelectionRow *row)
{
    mods_copy(row->id, sizeof row->id, id);
    // The extra 96 bytes hold what follows the folder: a slash, an id of up to 63 characters,
    // "/mod.toml" and the terminator come to 74.
    char manifest[MOD_PATH_BYTES + 96];
    snprintf(manifest, sizeof manifest, "%s/%s/mod.toml", mods_folder, id);
    // The fallback path is written without checking that it exists, so callers pass ids that a
    // scan has accepted.
    if (mods_is_file(manifest)) snprintf(row->folder, sizeof row->folder, "%s/%s", mods_folder, id);
    else snprintf(row->folder, sizeof row->folder, "%s/.unpacked/%s", mods_folder, id);
}

static std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return s.substr(b, e - b);
}

static void push_listed(ModVec *ids, const std::string &id, const char *source)
{
    if (ids_contain(ids, id.c_str())) {
        refuse("%s lists \"%s\" twice — later entry skipped", source,
                     id.c_str());
        return;
    }
    push_id(ids, id.c_str());
}

// Splits a --mods value into ids.
static void parse_mods_value(const char *value, ModVec *ids)
{
    const std::string text = value;
    size_t start = 0;
    // The bound includes text.size(), so a trailing comma just gives one last empty piece. For "a,
    // b" the first comma is at 1, the next search ends at the size, 4, and start becomes 5, which
    // ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        // The cut comes before the trim, so leading blanks count towards LIST_PIECE_MAX.
        const std::string piece = trim(text.substr(start, std::min(comma - start, (size_t)LIST_PIECE_MAX)));
        start = comma + 1;
        if (piece.empty()) continue;
        if (piece.size() >= MOD_ID_BYTES) {
            refuse("--mods: id \"%.32s...\" exceeds %d characters — skipped",
                         piece.c_str(), MOD_ID_BYTES - 1);
            continue;
        }
        push_listed(ids, piece, "--mods");
    }
}

int mod_enabled_list_parse(const char *text, size_t size, ModVec *ids)
{
    const size_t before = mod_vec_count(ids);
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') end++;
        std::string line(text + pos, end - pos);
        // For a last line without a newline this steps one past size, which the loop condition
        // accepts as the end.
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const std::string id = trim(line);
        // Tested before the length checks, so a comment of any length is passed over without a
        // warning.
        if (id.empty() || id[0] == '#') continue;
        // Measures the line with its surrounding blanks, unlike the id check below, which uses the
        // trimmed text.
        if (line.size() > LIST_LINE_MAX) {
            refuse("enabled.txt: line starting \"%.32s\" is longer than %d characters — skipped",
                         line.c_str(), LIST_LINE_MAX);
            continue;
        }
        if (id.size() >= MOD_ID_BYTES) {
            refuse("enabled.txt: id \"%.32s...\" exceeds %d characters — skipped",
                         id.c_str(), MOD_ID_BYTES - 1);
            continue;
        }
        push_listed(ids, id, "enabled.txt");
    }
    // Counts only what this call added, as ids may arrive with entries in it.
    return (int)(mod_vec_count(ids) - before);
}

static int push_row(ModVec *rows, const char *mods_folder, const char *id, uint32_t enabled)
{
    ModSelectionRow *row = (ModSelectionRow *)mod_vec_push(rows);
    if (!row) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "mods scan: id list allocation failed — \"%s\" skipped", id);
        return -1;
    }
    mod_locate(mods_folder, id, row);
    row->enabled = enabled;
    return 0;
}

static int row_has(const ModVec *rows, const char *id)
{
    for (size_t i = 0; i < mod_vec_count(rows); i++)
        if (!strcmp(((const ModSelectionRow *)mod_vec_get(rows, i))->id, id)) return 1;
    return 0;
}

int mods_select_enabled(const ModsRequest *request, const char *mods_folder, ModVec *rows,
                        int *from_mods_list)
{
    // Here an empty request list still counts as given: it enables nothing and keeps enabled.txt
    // from being read.
    const char *list = request && request->mods ? request->mods : env_switch_text(ENV_MODS);
    if (from_mods_list) *from_mods_list = list != nullptr;
    const char *source = list ? "--mods" : "enabled.txt";
    ModVec available, listed;
    mod_vec_init(&available, sizeof(ModId), 16, nullptr, 0);
    mod_vec_init(&listed, sizeof(ModId), 16, nullptr, 0);
    const size_t before = mod_vec_count(rows);
    mods_scan(mods_folder, request ? request->game_id : nullptr, &available);
    std::vector<std::string> sorted;
    for (size_t i = 0; i < mod_vec_count(&available); i++)
        sorted.push_back(((const ModId *)mod_vec_get(&available, i))->id);
    // Directory order varies between systems; sorting by bytes gives the same selection for the
    // same folder.
    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });

    int list_exists = 1;
    // With no usable mod there is nothing to match, so the list is not parsed and no warning is
    // given about its entries.
    if (sorted.empty()) {
        list_exists = 0;
    } else if (list) {
        parse_mods_value(list, &listed);
        if (!mod_vec_count(&listed))
            refuse("--mods lists no mods — none enabled (mods dir: %s)",
                         mods_folder);
    } else {
        const std::string path = std::string(mods_folder) + "/enabled.txt";
        std::string text;
        if (mods_read_file(path.c_str(), &text) == 0) mod_enabled_list_parse(text.data(), text.size(), &listed);
        else list_exists = 0;
    }

    if (!sorted.empty() && (list || list_exists)) {
        // Rows follow the order of the list, not the sorted order, because row order is selection
        // order.
        for (size_t i = 0; i < mod_vec_count(&listed); i++) {
            const char *id = ((const ModId *)mod_vec_get(&listed, i))->id;
            if (ids_contain(&available, id)) {
                push_row(rows, mods_folder, id, 1);
                continue;
            }
            // Only a plain id may name a path to look at.
            const std::string folder = std::string(mods_folder) + "/" + id;
            char cause[400];
            // The id check stands first in the condition, so an id such as "../x" skips both
            // lookups and gets the general message at the end.
            if (mod_id_is_safe(id) && mod_zip_refusal(mods_folder, id, cause, sizeof cause))
                refuse("%s names \"%s\" but %s.zip did not unpack (%s) — skipped",
                             source, id, id, cause);
            else if (mod_id_is_safe(id) && mods_is_dir(folder.c_str()))
                refuse("%s names \"%s\" but mods/%s/ has no mod.toml — skipped",
                             source, id, id);
            else
                refuse("%s names \"%s\" but there is no mods/%s/ folder (or <id>.zip) here — skipped (mods dir: %s)",
                             source, id, id, mods_folder);
        }
        // Unlisted mods are added as disabled only for a non-headless run driven by enabled.txt; a
        // --mods list leaves them out altogether.
        if (!list && request && !request->headless)
            for (const std::string &id : sorted)
                if (!row_has(rows, id.c_str())) push_row(rows, mods_folder, id.c_str(), 0);
    } else if (!sorted.empty()) {
        // No list was given and enabled.txt could not be read, so each mod found is enabled. An
        // enabled.txt that is present but empty goes the other way and enables none.
        for (const std::string &id : sorted) push_row(rows, mods_folder, id.c_str(), 1);
    }
    mod_vec_free(&available);
    mod_vec_free(&listed);
    return (int)(mod_vec_count(rows) - before);
}

int mods_select_quietly(const ModsRequest *request, const char *mods_folder, ModVec *rows)
{
    // The flag must return to 0 before leaving, or the later selection at boot would lose its
    // warnings.
    s_quiet = 1;
    const int n = mods_select_enabled(request, mods_folder, rows, nullptr);
    s_quiet = 0;
    return n;
}
