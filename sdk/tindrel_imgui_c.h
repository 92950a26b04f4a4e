/* tindrel_imgui_c.h: the C declarations of Dear ImGui's types that the mods' ImGui table uses,
 * for the library the host links (1.86): the scalar and flag types, the vectors, the records the
 * library hands to mods (laid out as the library's), the records a mod reaches only through
 * pointers, and the enums of flags and identifiers. */
#ifndef TINDREL_IMGUI_C_H
#define TINDREL_IMGUI_C_H
#include "imconfig.h"
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These names are also defined by the library's own C++ header, so one source file can include
   that header or this one, not both: the structs and enums would be redefined. */
typedef unsigned int ImGuiID;
typedef signed char ImS8;
typedef unsigned char ImU8;
typedef signed short ImS16;
typedef unsigned short ImU16;
typedef signed int ImS32;
typedef unsigned int ImU32;
typedef signed long long ImS64;
typedef unsigned long long ImU64;
typedef unsigned short ImWchar16;
typedef unsigned int ImWchar32;
#ifdef IMGUI_USE_WCHAR32
/* The character width must agree with the library's build. Glyph ranges are arrays of ImWchar, so
   a 2-byte reader on a 4-byte array would step at the wrong stride. The switch is a macro that
   imconfig.h, included above, can set. */
typedef ImWchar32 ImWchar;
#else
typedef ImWchar16 ImWchar;
#endif
#ifndef ImTextureID
/* The guard lets imconfig.h supply its own ImTextureID as a macro. Any replacement has to match
   the one the library was built with, because texture ids are passed by value. */
typedef void *ImTextureID;
#endif
#ifndef ImDrawIdx
/* With 16-bit indices one draw command can address 65,536 vertices. Larger meshes need either a
   wider ImDrawIdx or a renderer that honours vertex offsets
   (ImGuiBackendFlags_RendererHasVtxOffset). */
typedef unsigned short ImDrawIdx;
#endif

/* The names without a trailing underscore are plain ints; their values are in the enum of the same
   name with the underscore. An int keeps the argument width fixed and lets C++ callers pass A | B
   without a cast, which a real enum type would refuse. The types from here to ImGuiTableBgTarget
   carry one value at a time. */
typedef int ImGuiCol;
typedef int ImGuiCond;
typedef int ImGuiDataType;
typedef int ImGuiDir;
typedef int ImGuiKey;
typedef int ImGuiNavInput;
typedef int ImGuiMouseButton;
typedef int ImGuiMouseCursor;
typedef int ImGuiSortDirection;
typedef int ImGuiStyleVar;
typedef int ImGuiTableBgTarget;
/* From here on the types are bit masks whose enumerators may be combined with |, apart from the
   groups noted at their enums that allow a single choice. */
typedef int ImDrawFlags;
typedef int ImDrawListFlags;
typedef int ImFontAtlasFlags;
typedef int ImGuiBackendFlags;
typedef int ImGuiButtonFlags;
typedef int ImGuiColorEditFlags;
typedef int ImGuiConfigFlags;
typedef int ImGuiComboFlags;
typedef int ImGuiDragDropFlags;
typedef int ImGuiFocusedFlags;
typedef int ImGuiHoveredFlags;
typedef int ImGuiInputTextFlags;
typedef int ImGuiKeyModFlags;
typedef int ImGuiPopupFlags;
typedef int ImGuiSelectableFlags;
typedef int ImGuiSliderFlags;
typedef int ImGuiTabBarFlags;
typedef int ImGuiTabItemFlags;
typedef int ImGuiTableFlags;
typedef int ImGuiTableColumnFlags;
typedef int ImGuiTableRowFlags;
typedef int ImGuiTreeNodeFlags;
typedef int ImGuiViewportFlags;
typedef int ImGuiWindowFlags;

/* C has no constructors for the vectors, so a C mod builds one with an initialiser or a compound
   literal such as (ImVec2){4.0f, 2.0f}. The members must stay floats in this order, since the
   library reads the same bytes. */
typedef struct ImVec2 { float x, y; } ImVec2;
typedef struct ImVec4 { float x, y, z, w; } ImVec4;

/* Reached through pointers only: the library's own layout. */
typedef struct ImDrawCmd ImDrawCmd;
/* These stay incomplete types here: a mod can hold and pass the pointers but cannot take sizeof,
   copy a record or touch a field. That keeps mod code independent of the layouts. */
typedef struct ImDrawData ImDrawData;
typedef struct ImDrawList ImDrawList;
typedef struct ImDrawListSharedData ImDrawListSharedData;
typedef struct ImFont ImFont;
typedef struct ImFontAtlas ImFontAtlas;
typedef struct ImFontConfig ImFontConfig;
typedef struct ImFontGlyph ImFontGlyph;
typedef struct ImGuiContext ImGuiContext;
typedef struct ImGuiIO ImGuiIO;
typedef struct ImGuiStorage ImGuiStorage;
typedef struct ImGuiStyle ImGuiStyle;

/* Records the library hands to mods, laid out as the library's. */
typedef struct ImGuiInputTextCallbackData {
    /* Holds the one callback bit that caused this call, for example
       ImGuiInputTextFlags_CallbackHistory, while Flags holds everything the caller passed to the
       input. A callback registered for several events switches on EventFlag. */
    ImGuiInputTextFlags EventFlag;
    ImGuiInputTextFlags Flags;
    void *UserData;
    /* Meaningful for the character filter event: the callback may replace the character, or set it
       to 0 to drop it. */
    ImWchar EventChar;
    /* Meaningful for the completion and history events, where it tells Tab, the up arrow and the
       down arrow apart. */
    ImGuiKey EventKey;
    /* The text being edited, UTF-8 and zero-terminated. On a resize event the callback may move
       the text to a larger block, and must then store the new pointer here, since the library
       continues with whatever this field holds. */
    char *Buf;
    /* Length in bytes without the terminator, so "abc" gives 3 and needs a BufSize of at least 4.
       A callback that edits Buf directly must keep this in step. */
    int BufTextLen;
    int BufSize;
    /* A callback that changes the text by hand sets this, which makes the library take the edited
       buffer back into its own state; without it the edit can be lost. */
    bool BufDirty;
    /* The cursor and both selection ends are byte offsets into Buf, not character counts: after
       one two-byte UTF-8 character the cursor is at 2. Equal selection ends mean that nothing is
       selected. */
    int CursorPos;
    int SelectionStart;
    int SelectionEnd;
} ImGuiInputTextCallbackData;

/* Passed to a window size constraint callback. The library fills in the position and both sizes;
   the callback answers by changing DesiredSize, for example setting y to x for a square window,
   and the other fields are input. */
typedef struct ImGuiSizeCallbackData {
    void *UserData;
    ImVec2 Pos;
    ImVec2 CurrentSize;
    ImVec2 DesiredSize;
} ImGuiSizeCallbackData;

typedef struct ImGuiPayload {
    /* Points to the library's own copy of the bytes given by the drag source. It belongs to the
       library and lasts no longer than the drag, so a target copies what it wants to keep. */
    void *Data;
    int DataSize;
    ImGuiID SourceId;
    ImGuiID SourceParentId;
    int DataFrameCount;
    /* The type tag is at most 32 characters plus the terminator. Source and target match by
       comparing this string, so both sides must spell it identically. */
    char DataType[32 + 1];
    /* Preview is true while the payload hovers an accepting target, and Delivery once the mouse
       button is released over it. A target that accepts before delivery has to test Delivery
       before acting, or it would act during the hover. */
    bool Preview;
    bool Delivery;
} ImGuiPayload;

/* One sort key of a table. ColumnUserID is the id given when the column was set up and ColumnIndex
   its position in declaration order, so either can select the field to compare. */
typedef struct ImGuiTableColumnSortSpecs {
    ImGuiID ColumnUserID;
    ImS16 ColumnIndex;
    /* Rank among several keys, starting at 0 for the primary one; a table sorted by a single
       column has just the 0. */
    ImS16 SortOrder;
    /* Packed into 8 bits, which the values 0 to 2 fit whether the compiler treats the field as
       signed or not. The width is part of the shared layout and must not change. */
    ImGuiSortDirection SortDirection : 8;
} ImGuiTableColumnSortSpecs;

typedef struct ImGuiTableSortSpecs {
    /* Array of SpecsCount entries owned by the table. The pointer is for use at once, not for
       keeping across frames, because the table may rebuild the array. */
    const ImGuiTableColumnSortSpecs *Specs;
    /* Can be 0 when ImGuiTableFlags_SortTristate allows an unsorted table, and above 1 with
       ImGuiTableFlags_SortMulti, so code must not read Specs[0] without checking. */
    int SpecsCount;
    /* Set by the library when the order has changed. The user sorts the data and then clears it;
       if it stays set, the data is sorted again each frame. */
    bool SpecsDirty;
} ImGuiTableSortSpecs;

typedef struct ImGuiViewport {
    ImGuiViewportFlags Flags;
    ImVec2 Pos;
    ImVec2 Size;
    /* The work area is the viewport without the space taken by main menu bars. With a 20-pixel bar
       at the top of a 1280 by 720 viewport, WorkPos.y is Pos.y + 20 and WorkSize.y is 700. */
    ImVec2 WorkPos;
    ImVec2 WorkSize;
} ImGuiViewport;

/* The return value matters for the character filter event, where nonzero drops the character. The
   function runs inside the input widget's call, so UserData need only live that long. */
typedef int (*ImGuiInputTextCallback)(ImGuiInputTextCallbackData *data);
typedef void (*ImGuiSizeCallback)(ImGuiSizeCallbackData *data);
/* Runs when the renderer reaches the command in the finished draw list, not when it is added. The
   function and the data it uses must therefore stay valid until the frame has been rendered. */
typedef void (*ImDrawCallback)(const ImDrawList *parent_list, const ImDrawCmd *cmd);

enum ImGuiWindowFlags_ {
    ImGuiWindowFlags_None                   = 0,
    ImGuiWindowFlags_NoTitleBar             = 1 << 0,
    ImGuiWindowFlags_NoResize               = 1 << 1,
    ImGuiWindowFlags_NoMove                 = 1 << 2,
    ImGuiWindowFlags_NoScrollbar            = 1 << 3,
    ImGuiWindowFlags_NoScrollWithMouse      = 1 << 4,
    ImGuiWindowFlags_NoCollapse             = 1 << 5,
    ImGuiWindowFlags_AlwaysAutoResize       = 1 << 6,
    ImGuiWindowFlags_NoBackground           = 1 << 7,
    ImGuiWindowFlags_NoSavedSettings        = 1 << 8,
    ImGuiWindowFlags_NoMouseInputs          = 1 << 9,
    ImGuiWindowFlags_MenuBar                = 1 << 10,
    ImGuiWindowFlags_HorizontalScrollbar    = 1 << 11,
    ImGuiWindowFlags_NoFocusOnAppearing     = 1 << 12,
    ImGuiWindowFlags_NoBringToFrontOnFocus  = 1 << 13,
    ImGuiWindowFlags_AlwaysVerticalScrollbar= 1 << 14,
    ImGuiWindowFlags_AlwaysHorizontalScrollbar=1<< 15,
    ImGuiWindowFlags_AlwaysUseWindowPadding = 1 << 16,
    /* Bit 17 is skipped here, as are bits 21 and 22 below; the values are the library's, so the
       gaps must not be closed up. */
    ImGuiWindowFlags_NoNavInputs            = 1 << 18,
    ImGuiWindowFlags_NoNavFocus             = 1 << 19,
    ImGuiWindowFlags_UnsavedDocument        = 1 << 20,
    ImGuiWindowFlags_NoNav                  = ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus,
    /* Equals 1 + 2 + 8 + 32 = 43. It leaves moving and mouse input enabled, so a window with this
       set can still be dragged by its body. */
    ImGuiWindowFlags_NoDecoration           = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse,
    ImGuiWindowFlags_NoInputs               = ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus,
    /* Meant for child windows: keyboard and gamepad navigation then crosses the border between
       parent and child as if they were one window. */
    ImGuiWindowFlags_NavFlattened           = 1 << 23,
    /* The library sets this bit and those up to ChildMenu itself, from its child, tooltip, popup,
       modal and menu calls. Passing them to a plain window would claim a state that was never set
       up. */
    ImGuiWindowFlags_ChildWindow            = 1 << 24,
    ImGuiWindowFlags_Tooltip                = 1 << 25,
    ImGuiWindowFlags_Popup                  = 1 << 26,
    ImGuiWindowFlags_Modal                  = 1 << 27,
    ImGuiWindowFlags_ChildMenu              = 1 << 28
};
/* The character filters take bits 0 to 3 and 17, and the callback events bits 6 to 9, 18 and 19. A
   callback function is called for the events whose bits are set, so giving the function without a
   bit has no effect. */
enum ImGuiInputTextFlags_ {
    ImGuiInputTextFlags_None                = 0,
    ImGuiInputTextFlags_CharsDecimal        = 1 << 0,
    ImGuiInputTextFlags_CharsHexadecimal    = 1 << 1,
    ImGuiInputTextFlags_CharsUppercase      = 1 << 2,
    ImGuiInputTextFlags_CharsNoBlank        = 1 << 3,
    ImGuiInputTextFlags_AutoSelectAll       = 1 << 4,
    /* Changes the return value from "edited" to "Enter was pressed", so a caller that relies on it
       no longer hears of each keystroke through the result. */
    ImGuiInputTextFlags_EnterReturnsTrue    = 1 << 5,
    ImGuiInputTextFlags_CallbackCompletion  = 1 << 6,
    ImGuiInputTextFlags_CallbackHistory     = 1 << 7,
    ImGuiInputTextFlags_CallbackAlways      = 1 << 8,
    ImGuiInputTextFlags_CallbackCharFilter  = 1 << 9,
    ImGuiInputTextFlags_AllowTabInput       = 1 << 10,
    ImGuiInputTextFlags_CtrlEnterForNewLine = 1 << 11,
    ImGuiInputTextFlags_NoHorizontalScroll  = 1 << 12,
    ImGuiInputTextFlags_AlwaysOverwrite     = 1 << 13,
    ImGuiInputTextFlags_ReadOnly            = 1 << 14,
    ImGuiInputTextFlags_Password            = 1 << 15,
    ImGuiInputTextFlags_NoUndoRedo          = 1 << 16,
    ImGuiInputTextFlags_CharsScientific     = 1 << 17,
    /* Needed when the text may outgrow its buffer: the callback gets the wanted size in BufSize
       and supplies the larger block through Buf. */
    ImGuiInputTextFlags_CallbackResize      = 1 << 18,
    ImGuiInputTextFlags_CallbackEdit        = 1 << 19
};
enum ImGuiTreeNodeFlags_ {
    ImGuiTreeNodeFlags_None                 = 0,
    ImGuiTreeNodeFlags_Selected             = 1 << 0,
    ImGuiTreeNodeFlags_Framed               = 1 << 1,
    ImGuiTreeNodeFlags_AllowItemOverlap     = 1 << 2,
    /* An open node normally pushes an id and indent that the caller must pop. With this flag
       nothing is pushed, so the matching TreePop must be left out too. */
    ImGuiTreeNodeFlags_NoTreePushOnOpen     = 1 << 3,
    ImGuiTreeNodeFlags_NoAutoOpenOnLog      = 1 << 4,
    ImGuiTreeNodeFlags_DefaultOpen          = 1 << 5,
    /* Setting this together with OpenOnArrow makes both ways work: a single click on the arrow or
       a double click on the label. With neither, one click anywhere on the node toggles it. */
    ImGuiTreeNodeFlags_OpenOnDoubleClick    = 1 << 6,
    ImGuiTreeNodeFlags_OpenOnArrow          = 1 << 7,
    ImGuiTreeNodeFlags_Leaf                 = 1 << 8,
    ImGuiTreeNodeFlags_Bullet               = 1 << 9,
    ImGuiTreeNodeFlags_FramePadding         = 1 << 10,
    ImGuiTreeNodeFlags_SpanAvailWidth       = 1 << 11,
    ImGuiTreeNodeFlags_SpanFullWidth        = 1 << 12,
    ImGuiTreeNodeFlags_NavLeftJumpsBackHere = 1 << 13,
    /* Equals 2 + 8 + 16 = 26. Since it contains NoTreePushOnOpen, a collapsing header takes no
       TreePop. */
    ImGuiTreeNodeFlags_CollapsingHeader     = ImGuiTreeNodeFlags_Framed | ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_NoAutoOpenOnLog
};
enum ImGuiPopupFlags_ {
    ImGuiPopupFlags_None                    = 0,
    /* Left is 0, the same as None, so it cannot be tested as a bit: mask with MouseButtonMask_ and
       compare. Passing NoOpenOverItems alone selects the left button; for the right one it must be
       NoOpenOverItems | MouseButtonRight, 64 + 1 = 65. */
    ImGuiPopupFlags_MouseButtonLeft         = 0,
    ImGuiPopupFlags_MouseButtonRight        = 1,
    ImGuiPopupFlags_MouseButtonMiddle       = 2,
    ImGuiPopupFlags_MouseButtonMask_        = 0x1F,
    ImGuiPopupFlags_MouseButtonDefault_     = 1,
    ImGuiPopupFlags_NoOpenOverExistingPopup = 1 << 5,
    ImGuiPopupFlags_NoOpenOverItems         = 1 << 6,
    ImGuiPopupFlags_AnyPopupId              = 1 << 7,
    ImGuiPopupFlags_AnyPopupLevel           = 1 << 8,
    /* Equals 128 + 256 = 384: any id and any level of the popup stack. These bits serve the query
       for open popups rather than the calls that open one. */
    ImGuiPopupFlags_AnyPopup                = ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel
};
enum ImGuiSelectableFlags_ {
    ImGuiSelectableFlags_None               = 0,
    /* Picking an item normally closes the popup around it; this flag keeps it open, as lists with
       several choices need. */
    ImGuiSelectableFlags_DontClosePopups    = 1 << 0,
    ImGuiSelectableFlags_SpanAllColumns     = 1 << 1,
    ImGuiSelectableFlags_AllowDoubleClick   = 1 << 2,
    ImGuiSelectableFlags_Disabled           = 1 << 3,
    ImGuiSelectableFlags_AllowItemOverlap   = 1 << 4
};
enum ImGuiComboFlags_ {
    ImGuiComboFlags_None                    = 0,
    ImGuiComboFlags_PopupAlignLeft          = 1 << 0,
    ImGuiComboFlags_HeightSmall             = 1 << 1,
    ImGuiComboFlags_HeightRegular           = 1 << 2,
    ImGuiComboFlags_HeightLarge             = 1 << 3,
    ImGuiComboFlags_HeightLargest           = 1 << 4,
    /* NoArrowButton and NoPreview exclude each other, since together they would leave nothing to
       draw; the library asserts on the pair. */
    ImGuiComboFlags_NoArrowButton           = 1 << 5,
    ImGuiComboFlags_NoPreview               = 1 << 6,
    /* Covers bits 1 to 4, value 30. The height flags are alternatives, so at most one bit under
       this mask may be set. */
    ImGuiComboFlags_HeightMask_             = ImGuiComboFlags_HeightSmall | ImGuiComboFlags_HeightRegular | ImGuiComboFlags_HeightLarge | ImGuiComboFlags_HeightLargest
};
enum ImGuiTabBarFlags_ {
    ImGuiTabBarFlags_None                           = 0,
    ImGuiTabBarFlags_Reorderable                    = 1 << 0,
    ImGuiTabBarFlags_AutoSelectNewTabs              = 1 << 1,
    ImGuiTabBarFlags_TabListPopupButton             = 1 << 2,
    ImGuiTabBarFlags_NoCloseWithMiddleMouseButton   = 1 << 3,
    ImGuiTabBarFlags_NoTabListScrollingButtons      = 1 << 4,
    ImGuiTabBarFlags_NoTooltip                      = 1 << 5,
    ImGuiTabBarFlags_FittingPolicyResizeDown        = 1 << 6,
    ImGuiTabBarFlags_FittingPolicyScroll            = 1 << 7,
    /* The two policies are alternatives for tabs that do not fit. When neither bit under this mask
       is set, the library adds the default, which shrinks the tabs. */
    ImGuiTabBarFlags_FittingPolicyMask_             = ImGuiTabBarFlags_FittingPolicyResizeDown | ImGuiTabBarFlags_FittingPolicyScroll,
    ImGuiTabBarFlags_FittingPolicyDefault_          = ImGuiTabBarFlags_FittingPolicyResizeDown
};
enum ImGuiTabItemFlags_ {
    ImGuiTabItemFlags_None                          = 0,
    ImGuiTabItemFlags_UnsavedDocument               = 1 << 0,
    /* A request for this call, not a lasting state: passing it every frame would pull the
       selection back to this tab each time. */
    ImGuiTabItemFlags_SetSelected                   = 1 << 1,
    ImGuiTabItemFlags_NoCloseWithMiddleMouseButton  = 1 << 2,
    ImGuiTabItemFlags_NoPushId                      = 1 << 3,
    ImGuiTabItemFlags_NoTooltip                     = 1 << 4,
    ImGuiTabItemFlags_NoReorder                     = 1 << 5,
    /* Leading and Trailing pin a tab to opposite ends of the bar, so a tab may carry one or
       neither. */
    ImGuiTabItemFlags_Leading                       = 1 << 6,
    ImGuiTabItemFlags_Trailing                      = 1 << 7
};
enum ImGuiTableFlags_ {
    ImGuiTableFlags_None                       = 0,
    /* A resizable table also gets inner vertical borders, because the user drags those lines to
       change the widths. */
    ImGuiTableFlags_Resizable                  = 1 << 0,
    ImGuiTableFlags_Reorderable                = 1 << 1,
    ImGuiTableFlags_Hideable                   = 1 << 2,
    ImGuiTableFlags_Sortable                   = 1 << 3,
    ImGuiTableFlags_NoSavedSettings            = 1 << 4,
    ImGuiTableFlags_ContextMenuInBody          = 1 << 5,
    ImGuiTableFlags_RowBg                      = 1 << 6,
    ImGuiTableFlags_BordersInnerH              = 1 << 7,
    ImGuiTableFlags_BordersOuterH              = 1 << 8,
    ImGuiTableFlags_BordersInnerV              = 1 << 9,
    ImGuiTableFlags_BordersOuterV              = 1 << 10,
    ImGuiTableFlags_BordersH                   = ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_BordersOuterH,
    ImGuiTableFlags_BordersV                   = ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterV,
    ImGuiTableFlags_BordersInner               = ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersInnerH,
    ImGuiTableFlags_BordersOuter               = ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_BordersOuterH,
    /* The four single borders are bits 7 to 10, so all of them make 128 + 256 + 512 + 1024 = 1920.
       H and V name the direction of the lines, not the side. */
    ImGuiTableFlags_Borders                    = ImGuiTableFlags_BordersInner | ImGuiTableFlags_BordersOuter,
    ImGuiTableFlags_NoBordersInBody            = 1 << 11,
    ImGuiTableFlags_NoBordersInBodyUntilResize = 1 << 12,
    /* The sizing policies are numbers 1 to 4 in a three-bit field, not separate bits: FixedFit |
       FixedSame is 3 << 13, which is StretchProp. Set one, and compare (flags & SizingMask_) with
       a policy to test it. With none set the library picks FixedFit for a table that scrolls
       sideways or sits in an auto-resizing window, and StretchSame otherwise. */
    ImGuiTableFlags_SizingFixedFit             = 1 << 13,
    ImGuiTableFlags_SizingFixedSame            = 2 << 13,
    ImGuiTableFlags_SizingStretchProp          = 3 << 13,
    ImGuiTableFlags_SizingStretchSame          = 4 << 13,
    ImGuiTableFlags_NoHostExtendX              = 1 << 16,
    ImGuiTableFlags_NoHostExtendY              = 1 << 17,
    ImGuiTableFlags_NoKeepColumnsVisible       = 1 << 18,
    ImGuiTableFlags_PreciseWidths              = 1 << 19,
    ImGuiTableFlags_NoClip                     = 1 << 20,
    ImGuiTableFlags_PadOuterX                  = 1 << 21,
    ImGuiTableFlags_NoPadOuterX                = 1 << 22,
    ImGuiTableFlags_NoPadInnerX                = 1 << 23,
    /* Either scroll flag puts the table in a child window of its own, so its outer size then
       limits the visible area instead of following the contents. */
    ImGuiTableFlags_ScrollX                    = 1 << 24,
    ImGuiTableFlags_ScrollY                    = 1 << 25,
    ImGuiTableFlags_SortMulti                  = 1 << 26,
    ImGuiTableFlags_SortTristate               = 1 << 27,
    /* The values 1, 2, 3 and 4 combine to 7, so the mask is 7 << 13 = 57344, bits 13 to 15. */
    ImGuiTableFlags_SizingMask_                = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_SizingFixedSame | ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_SizingStretchSame
};
enum ImGuiTableColumnFlags_ {
    ImGuiTableColumnFlags_None                  = 0,
    ImGuiTableColumnFlags_Disabled              = 1 << 0,
    ImGuiTableColumnFlags_DefaultHide           = 1 << 1,
    ImGuiTableColumnFlags_DefaultSort           = 1 << 2,
    /* WidthStretch and WidthFixed exclude each other. A stretch column's number is a weight, so
       weights 1 and 3 share the free width as a quarter and three quarters; a fixed column's
       number is a width in pixels. */
    ImGuiTableColumnFlags_WidthStretch          = 1 << 3,
    ImGuiTableColumnFlags_WidthFixed            = 1 << 4,
    ImGuiTableColumnFlags_NoResize              = 1 << 5,
    ImGuiTableColumnFlags_NoReorder             = 1 << 6,
    ImGuiTableColumnFlags_NoHide                = 1 << 7,
    ImGuiTableColumnFlags_NoClip                = 1 << 8,
    ImGuiTableColumnFlags_NoSort                = 1 << 9,
    ImGuiTableColumnFlags_NoSortAscending       = 1 << 10,
    ImGuiTableColumnFlags_NoSortDescending      = 1 << 11,
    ImGuiTableColumnFlags_NoHeaderLabel         = 1 << 12,
    ImGuiTableColumnFlags_NoHeaderWidth         = 1 << 13,
    ImGuiTableColumnFlags_PreferSortAscending   = 1 << 14,
    ImGuiTableColumnFlags_PreferSortDescending  = 1 << 15,
    /* With neither indent bit, the library enables indentation for column 0 and disables it for
       the rest. */
    ImGuiTableColumnFlags_IndentEnable          = 1 << 16,
    ImGuiTableColumnFlags_IndentDisable         = 1 << 17,
    /* Bits 24 to 27 are output: the library reports them when a column's flags are queried. They
       do not belong in the flags that set a column up. */
    ImGuiTableColumnFlags_IsEnabled             = 1 << 24,
    ImGuiTableColumnFlags_IsVisible             = 1 << 25,
    ImGuiTableColumnFlags_IsSorted              = 1 << 26,
    ImGuiTableColumnFlags_IsHovered             = 1 << 27,
    ImGuiTableColumnFlags_WidthMask_            = ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_WidthFixed,
    ImGuiTableColumnFlags_IndentMask_           = ImGuiTableColumnFlags_IndentEnable | ImGuiTableColumnFlags_IndentDisable,
    ImGuiTableColumnFlags_StatusMask_           = ImGuiTableColumnFlags_IsEnabled | ImGuiTableColumnFlags_IsVisible | ImGuiTableColumnFlags_IsSorted | ImGuiTableColumnFlags_IsHovered,
    ImGuiTableColumnFlags_NoDirectResize_       = 1 << 30
};
enum ImGuiTableRowFlags_ {
    ImGuiTableRowFlags_None                         = 0,
    ImGuiTableRowFlags_Headers                      = 1 << 0
};
/* One target per call, not a mask: RowBg0 | RowBg1 is 3, which is CellBg. The cell colour is drawn
   over the row colours, and RowBg1 over RowBg0. */
enum ImGuiTableBgTarget_ {
    ImGuiTableBgTarget_None                         = 0,
    ImGuiTableBgTarget_RowBg0                       = 1,
    ImGuiTableBgTarget_RowBg1                       = 2,
    ImGuiTableBgTarget_CellBg                       = 3
};
enum ImGuiFocusedFlags_ {
    ImGuiFocusedFlags_None                          = 0,
    ImGuiFocusedFlags_ChildWindows                  = 1 << 0,
    ImGuiFocusedFlags_RootWindow                    = 1 << 1,
    ImGuiFocusedFlags_AnyWindow                     = 1 << 2,
    ImGuiFocusedFlags_NoPopupHierarchy              = 1 << 3,
    /* Equals 2 + 1 = 3, which asks about the whole tree of windows from the topmost parent down,
       whichever member makes the call. */
    ImGuiFocusedFlags_RootAndChildWindows           = ImGuiFocusedFlags_RootWindow | ImGuiFocusedFlags_ChildWindows
};
/* The first four flags have the same values as their ImGuiFocusedFlags_ namesakes and apply to
   window queries. Bits 4 and 6 are unused. */
enum ImGuiHoveredFlags_ {
    ImGuiHoveredFlags_None                          = 0,
    ImGuiHoveredFlags_ChildWindows                  = 1 << 0,
    ImGuiHoveredFlags_RootWindow                    = 1 << 1,
    ImGuiHoveredFlags_AnyWindow                     = 1 << 2,
    ImGuiHoveredFlags_NoPopupHierarchy              = 1 << 3,
    ImGuiHoveredFlags_AllowWhenBlockedByPopup       = 1 << 5,
    ImGuiHoveredFlags_AllowWhenBlockedByActiveItem  = 1 << 7,
    ImGuiHoveredFlags_AllowWhenOverlapped           = 1 << 8,
    ImGuiHoveredFlags_AllowWhenDisabled             = 1 << 9,
    /* Equals 32 + 128 + 256 = 416. It ignores popups, active items and overlap but does not
       include AllowWhenDisabled, so a disabled item still reports no hover. */
    ImGuiHoveredFlags_RectOnly                      = ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_AllowWhenOverlapped,
    ImGuiHoveredFlags_RootAndChildWindows           = ImGuiHoveredFlags_RootWindow | ImGuiHoveredFlags_ChildWindows
};
/* Bits 0 to 5 are for the source of a drag and bits 10 to 12 for the target, so the two sets
   cannot collide. */
enum ImGuiDragDropFlags_ {
    ImGuiDragDropFlags_None                         = 0,
    ImGuiDragDropFlags_SourceNoPreviewTooltip       = 1 << 0,
    ImGuiDragDropFlags_SourceNoDisableHover         = 1 << 1,
    ImGuiDragDropFlags_SourceNoHoldToOpenOthers     = 1 << 2,
    ImGuiDragDropFlags_SourceAllowNullID            = 1 << 3,
    ImGuiDragDropFlags_SourceExtern                 = 1 << 4,
    ImGuiDragDropFlags_SourceAutoExpirePayload      = 1 << 5,
    ImGuiDragDropFlags_AcceptBeforeDelivery         = 1 << 10,
    ImGuiDragDropFlags_AcceptNoDrawDefaultRect      = 1 << 11,
    ImGuiDragDropFlags_AcceptNoPreviewTooltip       = 1 << 12,
    /* Equals 1024 + 2048 = 3072: the target sees the payload while it hovers and draws its own
       highlight. ImGuiPayload's Delivery then tells a look from a drop. */
    ImGuiDragDropFlags_AcceptPeekOnly               = ImGuiDragDropFlags_AcceptBeforeDelivery | ImGuiDragDropFlags_AcceptNoDrawDefaultRect
};
/* The value tells the scalar widgets how to read their untyped data pointers. It must match the
   real variable: S32 on a 16-bit variable would read and write two bytes too many. The order is
   fixed, from S8 = 0 to Double = 9. */
enum ImGuiDataType_ {
    ImGuiDataType_S8,
    ImGuiDataType_U8,
    ImGuiDataType_S16,
    ImGuiDataType_U16,
    ImGuiDataType_S32,
    ImGuiDataType_U32,
    ImGuiDataType_S64,
    ImGuiDataType_U64,
    ImGuiDataType_Float,
    ImGuiDataType_Double,
    ImGuiDataType_COUNT
};
/* Opposite directions differ in the lowest bit: Left 0 and Right 1, Up 2 and Down 3. None is -1,
   so check for it before using a direction as an array index. */
enum ImGuiDir_ {
    ImGuiDir_None    = -1,
    ImGuiDir_Left    = 0,
    ImGuiDir_Right   = 1,
    ImGuiDir_Up      = 2,
    ImGuiDir_Down    = 3,
    ImGuiDir_COUNT
};
enum ImGuiSortDirection_ {
    ImGuiSortDirection_None         = 0,
    ImGuiSortDirection_Ascending    = 1,
    ImGuiSortDirection_Descending   = 2
};
/* These are the library's 22 logical keys, not key codes. In this version the key state queries
   take the backend's own index, which GetKeyIndex looks up from one of these; passing ImGuiKey_A
   directly would test whatever key has index 16. */
enum ImGuiKey_ {
    ImGuiKey_Tab,
    ImGuiKey_LeftArrow,
    ImGuiKey_RightArrow,
    ImGuiKey_UpArrow,
    ImGuiKey_DownArrow,
    ImGuiKey_PageUp,
    ImGuiKey_PageDown,
    ImGuiKey_Home,
    ImGuiKey_End,
    ImGuiKey_Insert,
    ImGuiKey_Delete,
    ImGuiKey_Backspace,
    ImGuiKey_Space,
    ImGuiKey_Enter,
    ImGuiKey_Escape,
    ImGuiKey_KeyPadEnter,
    ImGuiKey_A,
    ImGuiKey_C,
    ImGuiKey_V,
    ImGuiKey_X,
    ImGuiKey_Y,
    ImGuiKey_Z,
    ImGuiKey_COUNT
};
enum ImGuiKeyModFlags_ {
    ImGuiKeyModFlags_None       = 0,
    ImGuiKeyModFlags_Ctrl       = 1 << 0,
    ImGuiKeyModFlags_Shift      = 1 << 1,
    ImGuiKeyModFlags_Alt        = 1 << 2,
    ImGuiKeyModFlags_Super      = 1 << 3
};
/* Each value indexes a float array of analogue inputs, where 0 is released and 1 fully pressed, so
   a stick can give values between. */
enum ImGuiNavInput_ {
    ImGuiNavInput_Activate,
    ImGuiNavInput_Cancel,
    ImGuiNavInput_Input,
    ImGuiNavInput_Menu,
    ImGuiNavInput_DpadLeft,
    ImGuiNavInput_DpadRight,
    ImGuiNavInput_DpadUp,
    ImGuiNavInput_DpadDown,
    ImGuiNavInput_LStickLeft,
    ImGuiNavInput_LStickRight,
    ImGuiNavInput_LStickUp,
    ImGuiNavInput_LStickDown,
    ImGuiNavInput_FocusPrev,
    ImGuiNavInput_FocusNext,
    ImGuiNavInput_TweakSlow,
    ImGuiNavInput_TweakFast,
    ImGuiNavInput_KeyLeft_,
    ImGuiNavInput_KeyRight_,
    ImGuiNavInput_KeyUp_,
    ImGuiNavInput_KeyDown_,
    ImGuiNavInput_COUNT,
    /* Equals 16, the first of the four Key entries. The library fills those from the keyboard
       itself, so a backend supplies the entries below it. */
    ImGuiNavInput_InternalStart_ = ImGuiNavInput_KeyLeft_
};
/* Wishes of the application, whereas ImGuiBackendFlags_ below states what the backend can do.
   Gamepad navigation, for instance, needs NavEnableGamepad here and HasGamepad there. */
enum ImGuiConfigFlags_ {
    ImGuiConfigFlags_None                   = 0,
    ImGuiConfigFlags_NavEnableKeyboard      = 1 << 0,
    ImGuiConfigFlags_NavEnableGamepad       = 1 << 1,
    ImGuiConfigFlags_NavEnableSetMousePos   = 1 << 2,
    ImGuiConfigFlags_NavNoCaptureKeyboard   = 1 << 3,
    ImGuiConfigFlags_NoMouse                = 1 << 4,
    ImGuiConfigFlags_NoMouseCursorChange    = 1 << 5,
    ImGuiConfigFlags_IsSRGB                 = 1 << 20,
    ImGuiConfigFlags_IsTouchScreen          = 1 << 21
};
enum ImGuiBackendFlags_ {
    ImGuiBackendFlags_None                  = 0,
    ImGuiBackendFlags_HasGamepad            = 1 << 0,
    ImGuiBackendFlags_HasMouseCursors       = 1 << 1,
    ImGuiBackendFlags_HasSetMousePos        = 1 << 2,
    /* States that the renderer adds each command's vertex offset. Together with 16-bit indices
       this allows draw lists of more than 65,536 vertices. */
    ImGuiBackendFlags_RendererHasVtxOffset  = 1 << 3
};
/* Indices into the style's colour array. An entry added or removed in the middle would shift all
   later ones, so a mod would recolour the wrong element. */
enum ImGuiCol_ {
    ImGuiCol_Text,
    ImGuiCol_TextDisabled,
    ImGuiCol_WindowBg,
    ImGuiCol_ChildBg,
    ImGuiCol_PopupBg,
    ImGuiCol_Border,
    ImGuiCol_BorderShadow,
    ImGuiCol_FrameBg,
    ImGuiCol_FrameBgHovered,
    ImGuiCol_FrameBgActive,
    ImGuiCol_TitleBg,
    ImGuiCol_TitleBgActive,
    ImGuiCol_TitleBgCollapsed,
    ImGuiCol_MenuBarBg,
    ImGuiCol_ScrollbarBg,
    ImGuiCol_ScrollbarGrab,
    ImGuiCol_ScrollbarGrabHovered,
    ImGuiCol_ScrollbarGrabActive,
    ImGuiCol_CheckMark,
    ImGuiCol_SliderGrab,
    ImGuiCol_SliderGrabActive,
    ImGuiCol_Button,
    ImGuiCol_ButtonHovered,
    ImGuiCol_ButtonActive,
    ImGuiCol_Header,
    ImGuiCol_HeaderHovered,
    ImGuiCol_HeaderActive,
    ImGuiCol_Separator,
    ImGuiCol_SeparatorHovered,
    ImGuiCol_SeparatorActive,
    ImGuiCol_ResizeGrip,
    ImGuiCol_ResizeGripHovered,
    ImGuiCol_ResizeGripActive,
    ImGuiCol_Tab,
    ImGuiCol_TabHovered,
    ImGuiCol_TabActive,
    ImGuiCol_TabUnfocused,
    ImGuiCol_TabUnfocusedActive,
    ImGuiCol_PlotLines,
    ImGuiCol_PlotLinesHovered,
    ImGuiCol_PlotHistogram,
    ImGuiCol_PlotHistogramHovered,
    ImGuiCol_TableHeaderBg,
    ImGuiCol_TableBorderStrong,
    ImGuiCol_TableBorderLight,
    ImGuiCol_TableRowBg,
    ImGuiCol_TableRowBgAlt,
    ImGuiCol_TextSelectedBg,
    ImGuiCol_DragDropTarget,
    ImGuiCol_NavHighlight,
    ImGuiCol_NavWindowingHighlight,
    ImGuiCol_NavWindowingDimBg,
    ImGuiCol_ModalWindowDimBg,
    /* Works out as 53, the number of colours, and is not a colour itself; valid indices are 0 to
       52. */
    ImGuiCol_COUNT
};
/* Each variable is either one float or an ImVec2, and the push call must use the matching form.
   The two-part ones are WindowPadding, WindowMinSize, WindowTitleAlign, FramePadding, ItemSpacing,
   ItemInnerSpacing, CellPadding and both TextAlign entries; the library asserts on a mismatch. */
enum ImGuiStyleVar_ {
    ImGuiStyleVar_Alpha,
    ImGuiStyleVar_DisabledAlpha,
    ImGuiStyleVar_WindowPadding,
    ImGuiStyleVar_WindowRounding,
    ImGuiStyleVar_WindowBorderSize,
    ImGuiStyleVar_WindowMinSize,
    ImGuiStyleVar_WindowTitleAlign,
    ImGuiStyleVar_ChildRounding,
    ImGuiStyleVar_ChildBorderSize,
    ImGuiStyleVar_PopupRounding,
    ImGuiStyleVar_PopupBorderSize,
    ImGuiStyleVar_FramePadding,
    ImGuiStyleVar_FrameRounding,
    ImGuiStyleVar_FrameBorderSize,
    ImGuiStyleVar_ItemSpacing,
    ImGuiStyleVar_ItemInnerSpacing,
    ImGuiStyleVar_IndentSpacing,
    ImGuiStyleVar_CellPadding,
    ImGuiStyleVar_ScrollbarSize,
    ImGuiStyleVar_ScrollbarRounding,
    ImGuiStyleVar_GrabMinSize,
    ImGuiStyleVar_GrabRounding,
    ImGuiStyleVar_TabRounding,
    ImGuiStyleVar_ButtonTextAlign,
    ImGuiStyleVar_SelectableTextAlign,
    ImGuiStyleVar_COUNT
};
/* Each button's bit is 1 shifted by its ImGuiMouseButton_ id: Middle is id 2 and bit value 4. The
   ids themselves must not be passed as flags. */
enum ImGuiButtonFlags_ {
    ImGuiButtonFlags_None                   = 0,
    ImGuiButtonFlags_MouseButtonLeft        = 1 << 0,
    ImGuiButtonFlags_MouseButtonRight       = 1 << 1,
    ImGuiButtonFlags_MouseButtonMiddle      = 1 << 2,
    ImGuiButtonFlags_MouseButtonMask_       = ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle,
    ImGuiButtonFlags_MouseButtonDefault_    = ImGuiButtonFlags_MouseButtonLeft
};
enum ImGuiColorEditFlags_ {
    ImGuiColorEditFlags_None            = 0,
    ImGuiColorEditFlags_NoAlpha         = 1 << 1,
    ImGuiColorEditFlags_NoPicker        = 1 << 2,
    ImGuiColorEditFlags_NoOptions       = 1 << 3,
    ImGuiColorEditFlags_NoSmallPreview  = 1 << 4,
    ImGuiColorEditFlags_NoInputs        = 1 << 5,
    ImGuiColorEditFlags_NoTooltip       = 1 << 6,
    ImGuiColorEditFlags_NoLabel         = 1 << 7,
    ImGuiColorEditFlags_NoSidePreview   = 1 << 8,
    ImGuiColorEditFlags_NoDragDrop      = 1 << 9,
    ImGuiColorEditFlags_NoBorder        = 1 << 10,
    ImGuiColorEditFlags_AlphaBar        = 1 << 16,
    ImGuiColorEditFlags_AlphaPreview    = 1 << 17,
    ImGuiColorEditFlags_AlphaPreviewHalf= 1 << 18,
    ImGuiColorEditFlags_HDR             = 1 << 19,
    ImGuiColorEditFlags_DisplayRGB      = 1 << 20,
    ImGuiColorEditFlags_DisplayHSV      = 1 << 21,
    ImGuiColorEditFlags_DisplayHex      = 1 << 22,
    ImGuiColorEditFlags_Uint8           = 1 << 23,
    ImGuiColorEditFlags_Float           = 1 << 24,
    ImGuiColorEditFlags_PickerHueBar    = 1 << 25,
    ImGuiColorEditFlags_PickerHueWheel  = 1 << 26,
    ImGuiColorEditFlags_InputRGB        = 1 << 27,
    ImGuiColorEditFlags_InputHSV        = 1 << 28,
    /* Holds one choice from each of the four groups masked below: data type, display, input and
       picker. */
    ImGuiColorEditFlags_DefaultOptions_ = ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_DisplayRGB | ImGuiColorEditFlags_InputRGB | ImGuiColorEditFlags_PickerHueBar,
    /* At most one display format and one input format may be set in a call. Groups left empty are
       filled from the library's current colour options, which the user may have changed from the
       widget's menu. */
    ImGuiColorEditFlags_DisplayMask_    = ImGuiColorEditFlags_DisplayRGB | ImGuiColorEditFlags_DisplayHSV | ImGuiColorEditFlags_DisplayHex,
    ImGuiColorEditFlags_DataTypeMask_   = ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_Float,
    ImGuiColorEditFlags_PickerMask_     = ImGuiColorEditFlags_PickerHueWheel | ImGuiColorEditFlags_PickerHueBar,
    ImGuiColorEditFlags_InputMask_      = ImGuiColorEditFlags_InputRGB | ImGuiColorEditFlags_InputHSV
};
enum ImGuiSliderFlags_ {
    ImGuiSliderFlags_None                   = 0,
    ImGuiSliderFlags_AlwaysClamp            = 1 << 4,
    ImGuiSliderFlags_Logarithmic            = 1 << 5,
    ImGuiSliderFlags_NoRoundToFormat        = 1 << 6,
    ImGuiSliderFlags_NoInput                = 1 << 7,
    /* Covers bits 0 to 3 and 28 to 30, which no slider flag may use; this is why the flags above
       start at bit 4. */
    ImGuiSliderFlags_InvalidMask_           = 0x7000000F
};
enum ImGuiMouseButton_ {
    ImGuiMouseButton_Left = 0,
    ImGuiMouseButton_Right = 1,
    ImGuiMouseButton_Middle = 2,
    /* Five buttons are tracked though three have names, so ids 3 and 4 are valid for extra mouse
       buttons. */
    ImGuiMouseButton_COUNT = 5
};
enum ImGuiMouseCursor_ {
    /* None asks for a hidden cursor and is -1, outside the 0 to 8 range that an array of COUNT
       cursors covers. */
    ImGuiMouseCursor_None = -1,
    ImGuiMouseCursor_Arrow = 0,
    ImGuiMouseCursor_TextInput,
    ImGuiMouseCursor_ResizeAll,
    ImGuiMouseCursor_ResizeNS,
    ImGuiMouseCursor_ResizeEW,
    ImGuiMouseCursor_ResizeNESW,
    ImGuiMouseCursor_ResizeNWSE,
    ImGuiMouseCursor_Hand,
    ImGuiMouseCursor_NotAllowed,
    ImGuiMouseCursor_COUNT
};
/* Powers of two, yet not for combining: the library expects a single condition. None behaves as
   Always. */
enum ImGuiCond_ {
    ImGuiCond_None          = 0,
    ImGuiCond_Always        = 1 << 0,
    ImGuiCond_Once          = 1 << 1,
    ImGuiCond_FirstUseEver  = 1 << 2,
    ImGuiCond_Appearing     = 1 << 3
};
enum ImDrawFlags_ {
    ImDrawFlags_None                        = 0,
    ImDrawFlags_Closed                      = 1 << 0,
    /* Corner bits start at bit 4 and Closed, which joins a path's last point to its first, has bit
       0, so one flags value can carry both. */
    ImDrawFlags_RoundCornersTopLeft         = 1 << 4,
    ImDrawFlags_RoundCornersTopRight        = 1 << 5,
    ImDrawFlags_RoundCornersBottomLeft      = 1 << 6,
    ImDrawFlags_RoundCornersBottomRight     = 1 << 7,
    /* A bit of its own because 0 does not mean square corners: with no bit under RoundCornersMask_
       set, the library rounds all four corners if the rounding is above 0. */
    ImDrawFlags_RoundCornersNone            = 1 << 8,
    ImDrawFlags_RoundCornersTop             = ImDrawFlags_RoundCornersTopLeft | ImDrawFlags_RoundCornersTopRight,
    ImDrawFlags_RoundCornersBottom          = ImDrawFlags_RoundCornersBottomLeft | ImDrawFlags_RoundCornersBottomRight,
    ImDrawFlags_RoundCornersLeft            = ImDrawFlags_RoundCornersBottomLeft | ImDrawFlags_RoundCornersTopLeft,
    ImDrawFlags_RoundCornersRight           = ImDrawFlags_RoundCornersBottomRight | ImDrawFlags_RoundCornersTopRight,
    ImDrawFlags_RoundCornersAll             = ImDrawFlags_RoundCornersTopLeft | ImDrawFlags_RoundCornersTopRight | ImDrawFlags_RoundCornersBottomLeft | ImDrawFlags_RoundCornersBottomRight,
    ImDrawFlags_RoundCornersDefault_        = ImDrawFlags_RoundCornersAll,
    /* Equals 240 + 256 = 496, the four corners and the None bit, which is what tells "nothing
       chosen" from "no corners". */
    ImDrawFlags_RoundCornersMask_           = ImDrawFlags_RoundCornersAll | ImDrawFlags_RoundCornersNone
};
/* Anti-aliasing costs extra vertices along edges. AntiAliasedLinesUseTex draws lines from the font
   atlas instead, so it relies on an atlas built without ImFontAtlasFlags_NoBakedLines. */
enum ImDrawListFlags_ {
    ImDrawListFlags_None                    = 0,
    ImDrawListFlags_AntiAliasedLines        = 1 << 0,
    ImDrawListFlags_AntiAliasedLinesUseTex  = 1 << 1,
    ImDrawListFlags_AntiAliasedFill         = 1 << 2,
    ImDrawListFlags_AllowVtxOffset          = 1 << 3
};
enum ImFontAtlasFlags_ {
    ImFontAtlasFlags_None               = 0,
    ImFontAtlasFlags_NoPowerOfTwoHeight = 1 << 0,
    ImFontAtlasFlags_NoMouseCursors     = 1 << 1,
    ImFontAtlasFlags_NoBakedLines       = 1 << 2
};
enum ImGuiViewportFlags_ {
    ImGuiViewportFlags_None                     = 0,
    ImGuiViewportFlags_IsPlatformWindow         = 1 << 0,
    ImGuiViewportFlags_IsPlatformMonitor        = 1 << 1,
    ImGuiViewportFlags_OwnedByApp               = 1 << 2
};
/* Second names for the corner flags above, with the same values: All is 240. Hard-coded numbers
   must not stand in for them, and None is 256, so omitting the argument is not the same as passing
   None. */
enum ImDrawCornerFlags_ {
    ImDrawCornerFlags_None      = ImDrawFlags_RoundCornersNone,
    ImDrawCornerFlags_TopLeft   = ImDrawFlags_RoundCornersTopLeft,
    ImDrawCornerFlags_TopRight  = ImDrawFlags_RoundCornersTopRight,
    ImDrawCornerFlags_BotLeft   = ImDrawFlags_RoundCornersBottomLeft,
    ImDrawCornerFlags_BotRight  = ImDrawFlags_RoundCornersBottomRight,
    ImDrawCornerFlags_All       = ImDrawFlags_RoundCornersAll,
    ImDrawCornerFlags_Top       = ImDrawCornerFlags_TopLeft | ImDrawCornerFlags_TopRight,
    ImDrawCornerFlags_Bot       = ImDrawCornerFlags_BotLeft | ImDrawCornerFlags_BotRight,
    ImDrawCornerFlags_Left      = ImDrawCornerFlags_TopLeft | ImDrawCornerFlags_BotLeft,
    ImDrawCornerFlags_Right     = ImDrawCornerFlags_TopRight | ImDrawCornerFlags_BotRight
};

#ifdef __cplusplus
}
#endif
#endif
