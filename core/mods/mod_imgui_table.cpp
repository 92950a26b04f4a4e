// core/mods/mod_imgui_table.cpp: see mod_imgui_table.h.
#include "core/mods/mod_imgui_table.h"
#include "core/host/base/log.h"
#include <imgui.h>
#include <imgui_internal.h>
#include <cstdarg>
#include <cstring>

// Stands between a mod's UI section and ImGui, so that a misplaced call is refused or balanced
// before it reaches the library. A stack per thread records the open calls: room is asked first,
// then the call is recorded, and a close is matched against the stack. Argument checks are picked
// by a tag type for each entry and test the library's current table or columns. Refusals are
// counted as errors, and finishing the section closes what is still open and hands the count back.
// The end of the code publishes the function table with its version and size figures.
static const char TAG[] = "mods";

// The result of a refused call: T{} is 0, false, null or a zeroed struct. The void version lets
// the same return expression serve entries without a result.
template <class T> static inline T td_imgui_zero() { return T{}; }
template <> inline void td_imgui_zero<void>() {}

// Once the list is full, a new pair of owner and entry is no longer remembered and is logged at
// each refusal.
enum { REFUSED_KEYS = 64 };
struct RefusedKey {
    int32_t owner;
    const char *entry; // the entry's constant name, compared as text
};
// One per thread, like the guard: the open calls of the section on this thread.
struct PairStack {
    // Index 0 is the outermost open call and depth - 1 the innermost.
    ModImGuiPair open[MOD_IMGUI_PAIR_DEPTH];
    int depth;
    int forced; // calls the host closed because a later close passed over them
    // Refused calls, plus one for a section that left calls open or had them closed by the host;
    // mod_imgui_section_finish takes the sum and sets it to 0.
    int errors;
    RefusedKey refused[REFUSED_KEYS];
    int refused_count;
};
// constinit requires a constant initial value, so a thread's stack starts zeroed without running
// code at first use.
static constinit thread_local PairStack s_pairs = {};

// Undoes exactly one stack entry: the Pop functions with a count parameter use its default of 1.
static void close_family(ModImGuiPair family)
{
    switch (family) {
    case MOD_IMGUI_PAIR_WINDOW: ImGui::End(); break;
    case MOD_IMGUI_PAIR_CHILD: ImGui::EndChild(); break;
    case MOD_IMGUI_PAIR_CHILD_FRAME: ImGui::EndChildFrame(); break;
    case MOD_IMGUI_PAIR_GROUP: ImGui::EndGroup(); break;
    case MOD_IMGUI_PAIR_TOOLTIP: ImGui::EndTooltip(); break;
    case MOD_IMGUI_PAIR_DISABLED: ImGui::EndDisabled(); break;
    case MOD_IMGUI_PAIR_COMBO: ImGui::EndCombo(); break;
    case MOD_IMGUI_PAIR_LIST_BOX: ImGui::EndListBox(); break;
    case MOD_IMGUI_PAIR_MENU_BAR: ImGui::EndMenuBar(); break;
    case MOD_IMGUI_PAIR_MAIN_MENU_BAR: ImGui::EndMainMenuBar(); break;
    case MOD_IMGUI_PAIR_MENU: ImGui::EndMenu(); break;
    case MOD_IMGUI_PAIR_POPUP: ImGui::EndPopup(); break;
    case MOD_IMGUI_PAIR_TABLE: ImGui::EndTable(); break;
    case MOD_IMGUI_PAIR_TAB_BAR: ImGui::EndTabBar(); break;
    case MOD_IMGUI_PAIR_TAB_ITEM: ImGui::EndTabItem(); break;
    case MOD_IMGUI_PAIR_DRAG_DROP_SOURCE: ImGui::EndDragDropSource(); break;
    case MOD_IMGUI_PAIR_DRAG_DROP_TARGET: ImGui::EndDragDropTarget(); break;
    case MOD_IMGUI_PAIR_TREE: ImGui::TreePop(); break;
    case MOD_IMGUI_PAIR_FONT: ImGui::PopFont(); break;
    case MOD_IMGUI_PAIR_STYLE_COLOR: ImGui::PopStyleColor(); break;
    case MOD_IMGUI_PAIR_STYLE_VAR: ImGui::PopStyleVar(); break;
    case MOD_IMGUI_PAIR_ALLOW_KEYBOARD_FOCUS: ImGui::PopAllowKeyboardFocus(); break;
    case MOD_IMGUI_PAIR_BUTTON_REPEAT: ImGui::PopButtonRepeat(); break;
    case MOD_IMGUI_PAIR_ITEM_WIDTH: ImGui::PopItemWidth(); break;
    case MOD_IMGUI_PAIR_TEXT_WRAP_POS: ImGui::PopTextWrapPos(); break;
    case MOD_IMGUI_PAIR_ID: ImGui::PopID(); break;
    case MOD_IMGUI_PAIR_CLIP_RECT: ImGui::PopClipRect(); break;
    // Not an opened call, so nothing is closed. Without a default label, compilers that check enum
    // switches can report a new family that has no case.
    case MOD_IMGUI_PAIR_FAMILIES: break;
    }
}

// Once per (section owner, entry) on this thread while fewer than 64 are remembered, like the
// guard's dropped calls.
static void refuse(const char *entry, const char *what)
{
    PairStack &p = s_pairs;
    // Counted before the search for a duplicate, so a repeated refusal still shows in the
    // section's error count although it is not logged again.
    p.errors++;
    const int32_t owner = mod_ui_guard.owner;
    for (int i = 0; i < p.refused_count; i++)
        if (p.refused[i].owner == owner && strcmp(p.refused[i].entry, entry) == 0) return;
    // Keeps the pointer, not a copy, so entry has to be a string that outlives the thread's list,
    // such as a literal.
    if (p.refused_count < REFUSED_KEYS) p.refused[p.refused_count++] = RefusedKey{owner, entry};
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s %s in the UI section — refused", mod_ui_mod_name(owner), entry, what);
}

// To be asked before the opening call goes to ImGui: a 0 means the call must be dropped, as its
// close could not be recorded.
int mod_imgui_pair_room(const char *entry)
{
    if (s_pairs.depth < MOD_IMGUI_PAIR_DEPTH) return 1;
    refuse(entry, "nests deeper than the open calls allowed");
    return 0;
}

// Writes without a bounds check, so it relies on mod_imgui_pair_room having returned 1 for this
// call.
void mod_imgui_pair_open(ModImGuiPair family) { s_pairs.open[s_pairs.depth++] = family; }

// The style-like pushes live on stacks of their own in the library, so closing one passes over the
// others; windows, containers, trees and ids nest, and a close passes over none of them.
static bool independent(ModImGuiPair family)
{
    return family == MOD_IMGUI_PAIR_FONT || family == MOD_IMGUI_PAIR_STYLE_COLOR || family == MOD_IMGUI_PAIR_STYLE_VAR ||
           family == MOD_IMGUI_PAIR_ALLOW_KEYBOARD_FOCUS || family == MOD_IMGUI_PAIR_BUTTON_REPEAT ||
           family == MOD_IMGUI_PAIR_ITEM_WIDTH || family == MOD_IMGUI_PAIR_TEXT_WRAP_POS ||
           family == MOD_IMGUI_PAIR_CLIP_RECT;
}

// Answers 1 when the caller may forward the closing call to ImGui and 0 when it must drop it. The
// stack is already updated on return, so after a 1 the call has to be forwarded.
int mod_imgui_pair_close(ModImGuiPair family, int count, const char *entry)
{
    PairStack &p = s_pairs;
    int at = -1, found = 0;
    // Searches from the innermost call outward for the count-th of the family. If there are fewer,
    // at stays -1 and the whole call is refused; popping 3 colors with 2 open pops none.
    for (int i = p.depth - 1; i >= 0 && found < count; i--)
        if (p.open[i] == family && ++found == count) at = i;
    if (count < 1 || at < 0) {
        refuse(entry, "without its opening call");
        return 0;
    }
    // From the top down to the count-th open call of the family: the family's own are closed by the
    // forwarded call, what nests inside them is closed here first, the rest stays open.
    ModImGuiPair kept[MOD_IMGUI_PAIR_DEPTH];
    int kept_n = 0;
    for (int i = p.depth - 1; i >= at; i--) {
        // These are left for the forwarded call, which closes all count of them at once.
        if (p.open[i] == family) continue;
        // Both sides must be independent: a style color left open inside a child window is popped
        // when the child closes, but stays when only a style variable is popped.
        if (independent(p.open[i]) && independent(family)) {
            kept[kept_n++] = p.open[i];
            continue;
        }
        close_family(p.open[i]);
        // Remembered so that mod_imgui_section_finish reports it even when the stack is empty by
        // then.
        p.forced++;
    }
    // Cuts the stack at the count-th call and puts the kept ones back in their old order. With
    // window, color, var, color open, popping 2 colors gives at = 1, keeps var and leaves window,
    // var.
    p.depth = at;
    while (kept_n > 0) p.open[p.depth++] = kept[--kept_n];
    return 1;
}

int mod_imgui_section_finish(const char *mod_id)
{
    PairStack &p = s_pairs;
    // Taken before the loop below empties the stack. It adds the calls closed early by
    // mod_imgui_pair_close to those still open now.
    const int left = p.depth + p.forced;
    while (p.depth > 0) close_family(p.open[--p.depth]);
    p.forced = 0;
    if (left > 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: UI section left %d call(s) open — closed", mod_id, left);
        // One error for the section, however many calls were left.
        p.errors++;
    }
    // Read and cleared together so the next section on this thread starts from 0. The list of
    // refused entries stays, which keeps a mistake made every frame from filling the log.
    const int errors = p.errors;
    p.errors = 0;
    return errors;
}

// ---- the arguments ImGui 1.86 asserts on ----
// An assertion in the library aborts the program, so what a mod hands the table, tree and column
// entries is checked against the library's own asserts (and the indexes it reads unchecked)
// before the call: a refused call returns its zero result, with one line per (mod, entry).

// Every entry without a check of its own.
template <class Tag, class... A> static inline bool td_imgui_args_ok(Tag *, const char *, const A &...) { return true; }

static bool refuse_args(const char *entry, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static bool refuse_args(const char *entry, const char *fmt, ...)
{
    // Longer messages are cut by vsnprintf. The text plays no part in the duplicate test, so a
    // second reason for the same entry and owner is counted but not logged.
    char what[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    refuse(entry, what);
    // Always false, so a check can log and fail in a single return statement.
    return false;
}

// The table the next table call goes to, or null with the refusal logged.
static ImGuiTable *open_table(const char *entry)
{
    // For entries that need a table; the checks that call GetCurrentTable directly let a missing
    // table through, because the library answers those calls itself.
    ImGuiTable *t = ImGui::GetCurrentTable();
    if (!t) refuse_args(entry, "outside a table");
    return t;
}

// A column argument of a table entry (negative: the current column) inside the table's columns;
// extra admits the one past the last (ImGui answers it for the hover flags).
static bool table_column_ok(const char *entry, const ImGuiTable *t, int column_n, int extra)
{
    // CurrentColumn is -1 until the row's first column is entered, so asking for the current
    // column at that point is refused below.
    const int c = column_n < 0 ? t->CurrentColumn : column_n;
    // With 3 columns, extra 0 admits 0 to 2 and extra 1 also admits 3.
    if (c >= 0 && c < t->ColumnsCount + extra) return true;
    return refuse_args(entry, "with column %d of a %d-column table", c, t->ColumnsCount);
}

static bool columns_count_ok(const char *entry, int count)
{
    if (count >= 1 && count <= IMGUI_TABLE_MAX_COLUMNS) return true;
    return refuse_args(entry, "with %d columns (1 to %d)", count, IMGUI_TABLE_MAX_COLUMNS);
}

// The tags are never defined; only pointers to them are passed, to choose an overload. An overload
// must take exactly the entry's argument types: if one needs a conversion, the general template
// matches better and the call passes unchecked.
struct t_ImGui_BeginTable;
struct t_ImGui_BeginTableEx;
struct t_ImGui_TableNextRow;
struct t_ImGui_TableNextRowEx;
struct t_ImGui_TableSetColumnIndex;
struct t_ImGui_TableSetupColumn;
struct t_ImGui_TableSetupColumnEx;
struct t_ImGui_TableSetupScrollFreeze;
struct t_ImGui_TableHeadersRow;
struct t_ImGui_TableHeader;
struct t_ImGui_TableGetColumnName;
struct t_ImGui_TableGetColumnNameEx;
struct t_ImGui_TableGetColumnFlags;
struct t_ImGui_TableGetColumnFlagsEx;
struct t_ImGui_TableSetColumnEnabled;
struct t_ImGui_TableSetBgColor;
struct t_ImGui_TableSetBgColorEx;
struct t_ImGui_ColumnsEx;
struct t_ImGui_GetColumnWidth;
struct t_ImGui_GetColumnWidthEx;
struct t_ImGui_SetColumnWidth;
struct t_ImGui_GetColumnOffset;
struct t_ImGui_GetColumnOffsetEx;
struct t_ImGui_SetColumnOffset;

// Shared by both forms of BeginTable. The id is tested first because GetID below hashes it.
static bool begin_table_ok(const char *entry, const char *str_id, int column, float inner_width)
{
    if (!str_id) return refuse_args(entry, "without an id");
    if (!columns_count_ok(entry, column)) return false;
    // Written as a negated comparison so that NaN is refused too.
    if (!(inner_width >= 0.0f)) return refuse_args(entry, "with inner width %g (0 or more)", (double)inner_width);
    // The same id again in one frame must keep its column count.
    const ImGuiTable *same = ImGui::TableFindByID(ImGui::GetID(str_id));
    // A table last active in an earlier frame may change its column count; only a second use
    // within the same frame is held to the first.
    if (same && same->LastFrameActive == ImGui::GetFrameCount() && same->ColumnsCount != column)
        return refuse_args(entry, "with %d columns where this frame's table of the same id has %d", column,
                           same->ColumnsCount);
    return true;
}
static bool td_imgui_args_ok(t_ImGui_BeginTable *, const char *entry, const char *str_id, int column, ImGuiTableFlags)
{
    return begin_table_ok(entry, str_id, column, 0.0f);
}
static bool td_imgui_args_ok(t_ImGui_BeginTableEx *, const char *entry, const char *str_id, int column, ImGuiTableFlags,
                             ImVec2, float inner_width)
{
    return begin_table_ok(entry, str_id, column, inner_width);
}
static bool td_imgui_args_ok(t_ImGui_TableNextRow *, const char *entry, ImGuiTableRowFlags)
{
    return open_table(entry) != nullptr;
}
static bool td_imgui_args_ok(t_ImGui_TableNextRowEx *, const char *entry, ImGuiTableRowFlags, float)
{
    return open_table(entry) != nullptr;
}
static bool td_imgui_args_ok(t_ImGui_TableSetColumnIndex *, const char *entry, int column_n)
{
    const ImGuiTable *t = ImGui::GetCurrentTable();
    if (!t) return true; // answered false by the library itself
    // A negative index does not mean the current column here, unlike in table_column_ok, so -1 is
    // refused.
    if (column_n >= 0 && column_n < t->ColumnsCount) return true;
    return refuse_args(entry, "with column %d of a %d-column table", column_n, t->ColumnsCount);
}
static bool setup_column_ok(const char *entry, ImGuiTableColumnFlags flags, float init_width_or_weight)
{
    const ImGuiTable *t = open_table(entry);
    if (!t) return false;
    // The library locks the layout when the first row begins, and column setup must come before
    // that.
    if (t->IsLayoutLocked) return refuse_args(entry, "after the table's first row");
    // DeclColumnsCount is the number of columns set up so far: in a table of 3 the fourth setup is
    // refused.
    if (t->DeclColumnsCount >= t->ColumnsCount)
        return refuse_args(entry, "once more than the table's %d columns", t->ColumnsCount);
    const int width = flags & ImGuiTableColumnFlags_WidthMask_, indent = flags & ImGuiTableColumnFlags_IndentMask_;
    // v & (v - 1) clears the lowest set bit, so it is 0 for no policy or one and not 0 for two: 8
    // & 7 is 0, while 24 & 23 is 16. Status bits are output of the library and not accepted as
    // input.
    if ((flags & ImGuiTableColumnFlags_StatusMask_) || (width & (width - 1)) || (indent & (indent - 1)))
        return refuse_args(entry, "with column flags 0x%x (status bits, or two width or indent policies)", (unsigned)flags);
    if (init_width_or_weight > 0.0f && t->IsDefaultSizingPolicy && !width && !(t->Flags & ImGuiTableFlags_ScrollX))
        return refuse_args(entry, "with a width or weight but no sizing policy of the table's or the column's");
    return true;
}
static bool td_imgui_args_ok(t_ImGui_TableSetupColumn *, const char *entry, const char *, ImGuiTableColumnFlags flags)
{
    // This form has no width argument; 0 leaves the width test without effect.
    return setup_column_ok(entry, flags, 0.0f);
}
static bool td_imgui_args_ok(t_ImGui_TableSetupColumnEx *, const char *entry, const char *, ImGuiTableColumnFlags flags,
                             float init_width_or_weight, ImGuiID)
{
    return setup_column_ok(entry, flags, init_width_or_weight);
}
static bool td_imgui_args_ok(t_ImGui_TableSetupScrollFreeze *, const char *entry, int cols, int rows)
{
    const ImGuiTable *t = open_table(entry);
    if (!t) return false;
    if (t->IsLayoutLocked) return refuse_args(entry, "after the table's first row");
    // At most one less than the column maximum can be frozen; 0 columns and 0 rows are valid and
    // freeze nothing.
    if (cols < 0 || cols >= IMGUI_TABLE_MAX_COLUMNS || rows < 0 || rows >= 128)
        return refuse_args(entry, "with %d columns and %d rows (0 to %d and 0 to 127)", cols, rows,
                           IMGUI_TABLE_MAX_COLUMNS - 1);
    return true;
}
static bool td_imgui_args_ok(t_ImGui_TableHeadersRow *, const char *entry) { return open_table(entry) != nullptr; }
static bool td_imgui_args_ok(t_ImGui_TableHeader *, const char *entry, const char *)
{
    const ImGuiTable *t = open_table(entry);
    if (!t) return false;
    // A header is drawn into the current cell, so a column must have been entered first;
    // refuse_args supplies the false.
    return t->CurrentColumn != -1 || refuse_args(entry, "before the row's first column");
}
static bool td_imgui_args_ok(t_ImGui_TableGetColumnName *, const char *entry)
{
    const ImGuiTable *t = ImGui::GetCurrentTable();
    // Without a table the library returns null for the name, so only an open table has an index to
    // check.
    return !t || table_column_ok(entry, t, -1, 0);
}
static bool td_imgui_args_ok(t_ImGui_TableGetColumnNameEx *, const char *entry, int column_n)
{
    const ImGuiTable *t = ImGui::GetCurrentTable();
    return !t || table_column_ok(entry, t, column_n, 0);
}
static bool td_imgui_args_ok(t_ImGui_TableGetColumnFlags *, const char *entry)
{
    const ImGuiTable *t = ImGui::GetCurrentTable();
    return !t || table_column_ok(entry, t, -1, 1);
}
static bool td_imgui_args_ok(t_ImGui_TableGetColumnFlagsEx *, const char *entry, int column_n)
{
    const ImGuiTable *t = ImGui::GetCurrentTable();
    // The extra index equals the column count and asks about the area to the right of the last
    // column, so it must not be refused.
    return !t || table_column_ok(entry, t, column_n, 1);
}
static bool td_imgui_args_ok(t_ImGui_TableSetColumnEnabled *, const char *entry, int column_n, bool)
{
    const ImGuiTable *t = open_table(entry);
    if (!t) return false;
    // Showing or hiding a column is only allowed when the table was begun with this flag, and the
    // library asserts on it.
    if (!(t->Flags & ImGuiTableFlags_Hideable)) return refuse_args(entry, "in a table without ImGuiTableFlags_Hideable");
    return table_column_ok(entry, t, column_n, 0);
}
static bool set_bg_ok(const char *entry, ImGuiTableBgTarget target, int column_n)
{
    const ImGuiTable *t = open_table(entry);
    if (!t) return false;
    if (target == ImGuiTableBgTarget_CellBg) return table_column_ok(entry, t, column_n, 0);
    if (target != ImGuiTableBgTarget_RowBg0 && target != ImGuiTableBgTarget_RowBg1)
        return refuse_args(entry, "with background target %d (1 to 3)", target);
    // A row background covers the whole row, so a column other than -1 is refused instead of being
    // ignored.
    return column_n == -1 || refuse_args(entry, "with a row target and column %d (-1)", column_n);
}
static bool td_imgui_args_ok(t_ImGui_TableSetBgColor *, const char *entry, ImGuiTableBgTarget target, ImU32)
{
    // The short form has no column argument and passes -1, the value that a row target requires.
    return set_bg_ok(entry, target, -1);
}
static bool td_imgui_args_ok(t_ImGui_TableSetBgColorEx *, const char *entry, ImGuiTableBgTarget target, ImU32,
                             int column_n)
{
    return set_bg_ok(entry, target, column_n);
}
static bool td_imgui_args_ok(t_ImGui_ColumnsEx *, const char *entry, int count, const char *, bool)
{
    // Legacy columns share the table's range of 1 to IMGUI_TABLE_MAX_COLUMNS.
    return columns_count_ok(entry, count);
}
// A legacy-columns index (negative: the current column) of the window's columns, up to past
// indexes beyond the last (an offset has one more). No columns: true where the library answers
// that itself.
static bool old_column_ok(const char *entry, int column_index, int past, bool needs_columns)
{
    const ImGuiOldColumns *c = ImGui::GetCurrentWindow()->DC.CurrentColumns;
    if (!c) return !needs_columns || refuse_args(entry, "outside columns");
    // Negative values are replaced by the current column before the range test, so the message
    // below shows the index that was really checked.
    const int i = column_index < 0 ? c->Current : column_index;
    // With 3 columns, past 0 admits 0 to 2. Past 1 also admits 3, since 3 columns have 4 edges and
    // an offset names an edge.
    if (i >= 0 && i < c->Count + past) return true;
    return refuse_args(entry, "with column %d of %d columns", i, c->Count);
}
// A width is the distance between two edges, so the last column is the highest valid index and
// past is 0.
static bool td_imgui_args_ok(t_ImGui_GetColumnWidth *, const char *entry) { return old_column_ok(entry, -1, 0, false); }
static bool td_imgui_args_ok(t_ImGui_GetColumnWidthEx *, const char *entry, int column_index)
{
    return old_column_ok(entry, column_index, 0, false);
}
static bool td_imgui_args_ok(t_ImGui_SetColumnWidth *, const char *entry, int column_index, float)
{
    return old_column_ok(entry, column_index, 0, false);
}
static bool td_imgui_args_ok(t_ImGui_GetColumnOffset *, const char *entry) { return old_column_ok(entry, -1, 1, false); }
static bool td_imgui_args_ok(t_ImGui_GetColumnOffsetEx *, const char *entry, int column_index)
{
    return old_column_ok(entry, column_index, 1, false);
}
static bool td_imgui_args_ok(t_ImGui_SetColumnOffset *, const char *entry, int column_index, float)
{
    // Setting an edge has no meaning without columns, so unlike reading one it is refused outside
    // them.
    return old_column_ok(entry, column_index, 1, true);
}

#include "mod_imgui_entries.inc"
#include "mod_imgui_figures.h"

// Stops the build when the table's size and the published byte count disagree, for example after a
// slot was added without updating the figures.
static_assert(sizeof(s_table) == MOD_IMGUI_TABLE_BYTES, "one pointer a slot");
// mod_imgui_slot_name checks its index against MOD_IMGUI_SLOT_COUNT only, so the name array must
// have exactly that length.
static_assert(sizeof(s_slot_names) / sizeof(s_slot_names[0]) == MOD_IMGUI_SLOT_COUNT, "one name a slot");

// Keeps the table's address together with the ImGui version, size, slot count and fingerprint, so
// a reader can compare these before using a slot.
static const ModImGuiHostTable s_builtin = {&s_table,         IMGUI_VERSION_NUM,     IMGUI_VERSION,
                                            MOD_IMGUI_TABLE_BYTES, MOD_IMGUI_SLOT_COUNT, MOD_IMGUI_FINGERPRINT};

// Points to static data, so the caller does not free it and may keep it while the program runs.
const ModImGuiHostTable *mod_imgui_builtin_table(void) { return &s_builtin; }

// Null for an index past the last slot; the index is unsigned, so one comparison covers the range.
const char *mod_imgui_slot_name(uint32_t slot) { return slot < MOD_IMGUI_SLOT_COUNT ? s_slot_names[slot] : nullptr; }
