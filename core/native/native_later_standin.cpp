// core/native/native_later_standin.cpp: idle answers for the native renderer parts that come
// later (see native_later.h); each is replaced by its own module.
#include "core/native/native_later.h"
#include <cstring>

const NativePresentedSlot *native_ring_presented_slot(void)
{
    return nullptr;
}
uint32_t native_scene_id(void)
{
    return 0;
}
int32_t native_capture_area_frame(void)
{
    return 0;
}
void fbsnap_on_move(int, int, int, int, int, int) {}
int native_occlusion_grid_ready(void)
{
    return 0;
}
int native_vertex_precision_integer(void)
{
    return 0;
}
int native_snap_exempt(void)
{
    return 0;
}
float native_fov_override_tan(void)
{
    return 0.0f;
}
int native_fps_in_record_setting(void)
{
    return -1;
}
int native_background_mode(void)
{
    return 0;
}
void native_live_layout(int32_t out[8])
{
    memset(out, 0, 8 * sizeof out[0]);
}
