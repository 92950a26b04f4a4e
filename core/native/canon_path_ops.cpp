// core/native/canon_path_ops.cpp: the render paths' entry table and its idle answers.
#include "core/native/canon_path_ops.h"
#include "core/host/base/ops_idle.h"

// Keeps one table of function pointers in static storage, so its entries are null before start-up
// code runs. canon_path_ops hands out a reference to it, through which entries are both filled and
// called, and a caller tests an entry for null before calling it, as canon_drawn_list does.
// canon_path_ops_idle_entries gives the entries to the idle listing one by one.
static CanonPathOps s_ops;

CanonPathOps &canon_path_ops(void)
{
    return s_ops;
}

// Count and pointer agree on return: a positive count comes with a non-null list and everything
// else is 0 with null, so a caller can loop on the count alone. list itself must not be null,
// since it is written first.
int32_t canon_drawn_list(const uint32_t **list)
{
    *list = nullptr;
    if (!s_ops.moby_native_drawn_list) return 0;
    const int32_t n = s_ops.moby_native_drawn_list(list);
    // The entry may leave a pointer behind with a count of 0, or return a count without a pointer.
    // Both become the empty answer: 5 with a null list gives 0.
    if (n <= 0 || !*list) {
        *list = nullptr;
        return 0;
    }
    return n;
}

void canon_path_ops_idle_entries(OpsIdleList *out)
{
    // One line per table entry, in the order of the struct. An entry added to CanonPathOps needs
    // its own line here, or the listing cannot report it.
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), moby_native_drawn_list);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), text_moby_key);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_anchor);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_recdbg_frame);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), transition_native_replay);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), cyclorama_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), portal_native_replay);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), terrain_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), moby_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), shadow_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), shadow_kelto_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), particle_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), flame_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), tracer_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_set_alpha);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_set_anchors);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), moby_native_set_cam_turn);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), moby_native_set_alpha);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), flame_record_lerp);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_records_begin);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_records_end);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_set_epoch);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_model_record);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_model_pair);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_model_pair2);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_model_lerps);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_shadow_count);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_shadow_record);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_shadow_pair);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_set_lerp_pair);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_set_record_index);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_model_table_addr);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_native_inter);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_recdbg_present);
    OPS_IDLE_NOTE(out, s_ops, (CanonPathOps{}), player_recdbg_shadow);
}
