// core/ui/fillpick.cpp: the fill-tag picker's pick list, undo list, session file and inspector.
#include "core/ui/fillpick.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/platform/safe_write.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <imgui.h>
#include <mutex>

// Keeps the fill verdicts picked for faces during a run and shows them in an ImGui inspector. A
// target set from outside names the face under the crosshair; recording a verdict stores it in a
// fixed array, moves it to the end of the undo list, bumps the generation and rewrites the session
// file, and undo follows the same path backwards. One non-recursive mutex guards the pick state:
// functions ending in _locked expect it held, while the public ones that touch that state take it
// themselves and must not be called under it.
enum { TEST_RECTS = 4 };

// The undo list holds each live entry's index exactly once, so undo_count equals count between
// calls and neither array can outgrow the other.
struct FillPick { // under s_lock, but the generation
    int enabled, preview;
    FillPickTarget target;
    FillPickVerdict entries[FILLPICK_MAX_ENTRIES];
    int count;
    int undo[FILLPICK_MAX_ENTRIES]; // entry indices in the order of their last change
    int undo_count;
    char path[FILLPICK_PATH_MAX];
    int path_resolved;
    int kept_earlier; // the earlier run's file was kept as "<path>.1" (or there was none)
};
static std::mutex s_lock;
static FillPick s_pick;
// Atomic so that readers can poll for changes without the lock. Switching the picker or the
// preview and changing verdicts bump it; a new target does not.
static std::atomic<uint32_t> s_generation{0};

struct TestRect {
    const char *label;
    float r[4];
};
static TestRect s_rects[TEST_RECTS]; // overlay thread

static void bump(void) { s_generation.fetch_add(1, std::memory_order_acq_rel); }

static const char *verdict_word(int v) { return v == 1 ? "FILL" : v == 0 ? "NOFILL" : "CLEAR"; }

// The path is settled on first use and then stays until a reset; an unset or empty switch falls
// back to the default name in the working directory.
static void resolve_path_locked(void)
{
    if (s_pick.path_resolved) return;
    const char *out = env_switch_text(ENV_FILLPICK_OUT);
    snprintf(s_pick.path, sizeof s_pick.path, "%s", out && *out ? out : "fill-tags.session");
    s_pick.path_resolved = 1;
}

void fillpick_reset(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    s_pick = FillPick{};
    s_generation.store(0);
}

int fillpick_enabled(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return s_pick.enabled;
}

// The preview flag survives switching the picker off, but counts only while it is on.
int fillpick_preview_active(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return s_pick.enabled && s_pick.preview;
}

uint32_t fillpick_generation(void) { return s_generation.load(std::memory_order_acquire); }

void fillpick_set_target(const FillPickTarget *target)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (target) s_pick.target = *target;
    else s_pick.target = FillPickTarget{};
}

// The target is copied out even when it is not valid; the return value tells which.
int fillpick_get_target(FillPickTarget *out)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (out) *out = s_pick.target;
    return s_pick.target.valid;
}

// A face is identified by level, sector and face together; the label plays no part.
static int find_locked(uint32_t level, int32_t sector, int32_t face)
{
    for (int i = 0; i < s_pick.count; i++) {
        const FillPickVerdict &e = s_pick.entries[i];
        if (e.level == level && e.sector == sector && e.face == face) return i;
    }
    return -1;
}

// -1 stands both for a face with no entry and for one whose entry was cleared.
int fillpick_verdict_of(uint32_t level, int32_t sector, int32_t face)
{
    std::lock_guard<std::mutex> hold(s_lock);
    const int i = find_locked(level, sector, face);
    return i < 0 ? -1 : s_pick.entries[i].verdict;
}

void fillpick_set_enabled(int on)
{
    on = on ? 1 : 0;
    std::lock_guard<std::mutex> hold(s_lock);
    // Returning on no change avoids a needless generation bump and keeps the current target.
    if (s_pick.enabled == on) return;
    s_pick.enabled = on;
    // A target from before the switch must not be picked by the next verdict. Recorded entries
    // stay.
    s_pick.target = FillPickTarget{};
    bump();
    if (on) {
        resolve_path_locked();
        tindrel_logf(TD_LOG_INFO, "fillpick",
                     "ON \u2014 crosshair picks the LP face under it. H preview all LP faces, "
                     "Y=FILL N=NOFILL B=clear U=undo. session -> %s",
                     s_pick.path);
    } else {
        tindrel_logf(TD_LOG_INFO, "fillpick", "OFF (%d session verdict(s) held)", s_pick.count);
    }
}

void fillpick_toggle(void)
{
    fillpick_set_enabled(!fillpick_enabled());
}

void fillpick_set_preview(int on)
{
    on = on ? 1 : 0;
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_pick.preview == on) return;
    s_pick.preview = on;
    bump();
    tindrel_logf(TD_LOG_INFO, "fillpick", "preview (draw untagged LP candidates) %s",
                 on ? "ON" : "OFF");
}

// Writes the label as a single field without blanks, so a session line keeps its four columns: "A
// 1" becomes "A_1" and an empty label "_". Reading bytes as unsigned lets those above 0x7F through
// unchanged; as negative chars they would count as below a space.
static void write_label(FILE *f, const char *label)
{
    if (!*label) fputc('_', f);
    for (const unsigned char *p = (const unsigned char *)label; *p; p++)
        fputc(*p <= ' ' || *p == 0x7F ? '_' : *p, f);
}

// The earlier run's file is kept as "<path>.1" before this run's first rewrite.
static void keep_earlier_locked(void)
{
    if (s_pick.kept_earlier) return;
    // Set before anything can fail, so the rename is tried once per run. A later attempt would
    // move this run's own file over the earlier one's.
    s_pick.kept_earlier = 1;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(s_pick.path, ec)) return;
    char old[FILLPICK_PATH_MAX + 4];
    snprintf(old, sizeof old, "%s.1", s_pick.path);
    if (rename(s_pick.path, old) != 0)
        tindrel_logf(TD_LOG_WARN, "fillpick", "cannot keep %s as %s: %s", s_pick.path, old,
                     strerror(errno));
}

// Rewrites the whole file from the entries and returns 1 once it is committed. The verdict
// functions ignore a failure: the change stays in memory and the next one writes everything again.
static int write_session_locked(void)
{
    resolve_path_locked();
    keep_earlier_locked();
    PlatSafeFile sf = {};
    if (plat_safe_open(&sf, s_pick.path) != 0) {
        tindrel_logf(TD_LOG_WARN, "fillpick", "cannot write %s", s_pick.path);
        return 0;
    }
    FILE *f = sf.f;
    fputs("# tindrel fill-tag pick session \u2014 verdicts recorded in-game with the P-key "
          "inspector.\n",
          f);
    fputs("# While the run that recorded them lasts, these verdicts override the built-in fill "
          "list.\n",
          f);
    fprintf(f, "# %s is rewritten after every change; the program does not read it back.\n",
            s_pick.path);
    fputs("# verdict level sector face\n", f);
    // Walking the undo list puts the lines in order of last change, newest at the end.
    for (int k = 0; k < s_pick.undo_count; k++) {
        const FillPickVerdict &e = s_pick.entries[s_pick.undo[k]];
        // A cleared entry is kept in memory only so that undo can bring its verdict back.
        if (e.verdict == -1) continue;
        fprintf(f, "%-6s ", verdict_word(e.verdict));
        write_label(f, e.label);
        fprintf(f, " %d %d\n", e.sector, e.face);
    }
    if (plat_safe_commit(&sf) != 0) {
        tindrel_logf(TD_LOG_WARN, "fillpick", "cannot write %s", s_pick.path);
        return 0;
    }
    return 1;
}

int fillpick_write_session(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return write_session_locked();
}

// Closes the gap in place and keeps the order of the others; an index not in the list changes
// nothing.
static void undo_remove_locked(int index)
{
    int w = 0;
    for (int k = 0; k < s_pick.undo_count; k++)
        if (s_pick.undo[k] != index) s_pick.undo[w++] = s_pick.undo[k];
    s_pick.undo_count = w;
}

// Stores 1, 0 or clear for the current target, with any other value taken as clear. Each entry
// remembers one earlier verdict: FILL then NOFILL leaves verdict 0 and previous 1.
void fillpick_record_verdict(int v)
{
    if (v != 1 && v != 0) v = -1;
    std::lock_guard<std::mutex> hold(s_lock);
    const FillPickTarget &t = s_pick.target;
    if (!t.valid) {
        tindrel_logf(TD_LOG_WARN, "fillpick", "%s", "nothing under the crosshair");
        return;
    }
    int i = find_locked(t.level, t.sector, t.face);
    if (i >= 0) {
        s_pick.entries[i].previous = s_pick.entries[i].verdict;
    } else {
        // A face without an entry has nothing to clear, so no slot is spent on it.
        if (v == -1) return;
        if (s_pick.count == FILLPICK_MAX_ENTRIES) {
            tindrel_logf(TD_LOG_WARN, "fillpick", "session full (%d entries)", FILLPICK_MAX_ENTRIES);
            return;
        }
        i = s_pick.count++;
        FillPickVerdict &e = s_pick.entries[i];
        e = FillPickVerdict{};
        e.level = t.level;
        e.sector = t.sector;
        e.face = t.face;
        e.previous = -1;
        // The precision bounds the read, so the target's label need not be null-terminated.
        snprintf(e.label, sizeof e.label, "%.*s", (int)sizeof t.label, t.label);
    }
    FillPickVerdict &e = s_pick.entries[i];
    e.verdict = v;
    // Removing the index before appending it keeps it in the list once and makes this entry the
    // next to be undone.
    undo_remove_locked(i);
    s_pick.undo[s_pick.undo_count++] = i;
    bump();
    write_session_locked();
    tindrel_logf(TD_LOG_INFO, "fillpick", "%s %s sec=%d face=%d  (%d session verdict(s))",
                 verdict_word(v), e.label, e.sector, e.face, s_pick.count);
}

// Takes back the newest change. After FILL then NOFILL on one face, the first undo restores FILL
// and the second removes the entry, because only one earlier verdict is remembered.
void fillpick_undo(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_pick.undo_count == 0) {
        tindrel_logf(TD_LOG_WARN, "fillpick", "nothing to undo");
        return;
    }
    const int i = s_pick.undo[--s_pick.undo_count];
    // A copy, because the slot may be overwritten below while the log line still needs the old
    // label and face.
    FillPickVerdict e = s_pick.entries[i];
    int reported;
    if (e.previous == -1) {
        reported = -1;
        const int last = --s_pick.count;
        // The last entry fills the hole, so its index in the undo list must follow. With three
        // entries and undo order 2, 0, 1, undoing 1 moves entry 2 into slot 1 and leaves the order
        // 1, 0.
        if (i != last) {
            s_pick.entries[i] = s_pick.entries[last];
            for (int k = 0; k < s_pick.undo_count; k++)
                if (s_pick.undo[k] == last) s_pick.undo[k] = i;
        }
    } else {
        FillPickVerdict &live = s_pick.entries[i];
        live.verdict = live.previous;
        live.previous = -1;
        reported = live.verdict;
        // The entry is still live, so its popped index goes back on top; the list would otherwise
        // lose it, and the session file with it.
        s_pick.undo[s_pick.undo_count++] = i;
    }
    bump();
    write_session_locked();
    tindrel_logf(TD_LOG_INFO, "fillpick", "undo -> %s %s sec=%d face=%d", verdict_word(reported),
                 e.label, e.sector, e.face);
}

int fillpick_session_count(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return s_pick.count;
}

// Rows follow the undo list, so row 0 is the oldest change. Null outputs are skipped; a given
// label buffer must hold FILLPICK_LABEL_BYTES.
int fillpick_session_row(int row, uint32_t *level, char *label, int32_t *sector, int32_t *face,
                         int32_t *verdict)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (row < 0 || row >= s_pick.undo_count) return 0;
    const FillPickVerdict &e = s_pick.entries[s_pick.undo[row]];
    if (level) *level = e.level;
    if (label) snprintf(label, FILLPICK_LABEL_BYTES, "%s", e.label);
    if (sector) *sector = e.sector;
    if (face) *face = e.face;
    if (verdict) *verdict = e.verdict;
    return 1;
}

const char *fillpick_session_path(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    resolve_path_locked();
    return s_pick.path;
}

// ---- The inspector ----

int fillpick_sightline(const FillPickTarget *t, char *buf, size_t size)
{
    if (!t->hp_valid) {
        snprintf(buf, size, "no HP on this sightline -> LP is the only cover");
        return 2;
    }
    if (t->hp_depth > t->lp_depth) {
        snprintf(buf, size, "HP s%d/f%d is %.0f BEHIND the LP -> LP punches through", t->hp_sector,
                 t->hp_face, t->hp_depth - t->lp_depth);
        return 0;
    }
    snprintf(buf, size, "HP s%d/f%d is %.0f in front -> LP is hidden anyway", t->hp_sector,
             t->hp_face, t->lp_depth - t->hp_depth);
    return 1;
}

static void crosshair(void)
{
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    const ImVec2 c(d.x * 0.5f, d.y * 0.5f);
    ImDrawList *dl = ImGui::GetForegroundDrawList();
    const float dirs[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const ImU32 colours[2] = {IM_COL32(0, 0, 0, 200), IM_COL32(255, 255, 0, 220)};
    // The dark pass is shifted by one unit and drawn first, so it shadows the yellow one. The arms
    // run from 4 to 14 units off the centre, leaving the picked point uncovered.
    for (int pass = 0; pass < 2; pass++) {
        const float off = pass == 0 ? 1.0f : 0.0f;
        for (const auto &v : dirs)
            dl->AddLine(ImVec2(c.x + v[0] * 4 + off, c.y + v[1] * 4 + off),
                        ImVec2(c.x + v[0] * 14 + off, c.y + v[1] * 14 + off), colours[pass], 1.5f);
    }
}

// Draws a button and notes its rectangle in the slot already holding its label, or else in the
// first free one. The label pointer is stored, so it must outlive the call, as string literals do.
// The table has room for the four labels used below.
static int button(const char *label)
{
    const int pressed = ImGui::Button(label);
    for (TestRect &r : s_rects) {
        if (r.label && strcmp(r.label, label) != 0) continue;
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        r = {label, {a.x, a.y, b.x, b.y}};
        break;
    }
    return pressed;
}

// Works from a copy taken under the lock, because the preview switch and the row reads inside the
// window lock the same mutex and would deadlock if it were still held.
void fillpick_draw_inspector(void)
{
    FillPickTarget t;
    int preview, count;
    char path[FILLPICK_PATH_MAX];
    {
        std::lock_guard<std::mutex> hold(s_lock);
        resolve_path_locked();
        t = s_pick.target;
        preview = s_pick.preview;
        count = s_pick.count;
        memcpy(path, s_pick.path, sizeof path);
    }
    crosshair();
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(d.x - 400, 24), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(376, 340), ImGuiCond_FirstUseEver);
    // -2 means no button was pressed, since -1 already means clear.
    int verdict = -2, undo = 0;
    if (ImGui::Begin("fill-tag inspector (P)", nullptr, ImGuiWindowFlags_NoNav)) {
        bool pv = preview != 0;
        if (ImGui::Checkbox("preview untagged LP candidates (H)", &pv)) fillpick_set_preview(pv);
        ImGui::TextUnformatted("green = listed FILL   magenta = candidate   yellow = picked");
        ImGui::Separator();
        if (!t.valid) {
            ImGui::TextUnformatted("no terrain face under the crosshair");
        } else {
            char label[sizeof t.label + 1];
            snprintf(label, sizeof label, "%.*s", (int)sizeof t.label, t.label);
            ImGui::Text("%s  sector %d  face %d%s", label, t.sector, t.face,
                        t.lp_id2 ? "  (quad)" : "  (tri)");
            ImGui::Text("verdict: %s%s",
                        t.tag == 1   ? "FILL"
                        : t.tag == 0 ? "NOFILL"
                                     : "clear",
                        t.has_verdict ? "   [session]" : "   [frozen list]");
            ImGui::Text("LP view-Z at crosshair: %.0f", t.lp_depth);
            char line[160];
            const int kind = fillpick_sightline(&t, line, sizeof line);
            const ImVec4 colours[3] = {ImVec4(1.0f, 0.6f, 0.2f, 1), ImVec4(0.6f, 0.6f, 0.6f, 1),
                                       ImVec4(0.3f, 0.9f, 0.3f, 1)};
            ImGui::TextColored(colours[kind], "%s", line);
            if (button("FILL (Y)")) verdict = 1;
            ImGui::SameLine();
            if (button("NOFILL (N)")) verdict = 0;
            ImGui::SameLine();
            if (button("clear (B)")) verdict = -1;
        }
        ImGui::Separator();
        ImGui::Text("session: %d verdict(s)", count);
        ImGui::SameLine();
        if (button("undo (U)")) undo = 1;
        ImGui::TextDisabled("%s", path);
        if (ImGui::BeginChild("##fpsession", ImVec2(0, 0), true)) {
            // Newest change first. Each row takes the lock anew, so a row that has gone since the
            // count was copied is skipped.
            for (int row = count - 1; row >= 0; row--) {
                char label[FILLPICK_LABEL_BYTES];
                int32_t sector = 0, face = 0, v = -1;
                if (!fillpick_session_row(row, nullptr, label, &sector, &face, &v)) continue;
                ImGui::Text("%-6s %s %d %d", v == 1 ? "FILL" : v == 0 ? "NOFILL" : "clear", label,
                            sector, face);
            }
        }
        // ImGui wants EndChild and End called whatever their Begin calls returned.
        ImGui::EndChild();
    }
    ImGui::End();
    // Applied after the window is finished, so the list does not change while it is being drawn.
    if (verdict != -2) fillpick_record_verdict(verdict);
    if (undo) fillpick_undo();
}

int fillpick_test_rect(const char *label, float out[4])
{
    for (const TestRect &r : s_rects)
        if (r.label && !strcmp(r.label, label)) {
            memcpy(out, r.r, sizeof r.r);
            return 1;
        }
    return 0;
}
