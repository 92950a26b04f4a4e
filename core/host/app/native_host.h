// core/host/app/native_host.h: the native renderer as the program's display: RefCore starts
// with its hidden window, the native renderer comes up in its Vulkan window and shows RefCore's
// picture of VRAM, and RefCore's own window is shown instead when the native renderer cannot
// come up. Also the native display table of the presents, the renderer's part of the pace
// statistics and the native screenshots at the frames the options name. Simulation thread,
// except start and shutdown (main thread).
#pragma once
#include "core/host/app/display.h"

struct HostOptions;

// The native display's table.
extern const DisplayOps host_native_display;
// The window size of the boot: --window, else 640 x 448; with the native renderer, a positive
// --aspect and no --window the width follows the aspect. Logs the aspect and FOV policy lines
// and hands --fov to the renderer. Boot thread.
void host_native_window_size(const HostOptions *opts, int *w, int *h);
// Installs the renderer's native display table and its pace statistics (start does once the
// renderer is up; tests after a bring-up of their own). Boot thread.
void host_native_install_display(void);
// Exit report lines: the swapchain line and the present census (native renderer up), the
// overlays' census (notifications composited while they are on, version lines drawn) and the
// gpu-audit lines.
void host_native_report_swapchain(void);
void host_native_report_overlay_census(void);
void host_native_report_gpu_audit(void);
// The player's screenshot (the screenshot key), at a canonical present: the displayed native
// picture to the next free screenshot name, the present thread paused around it. Without the
// native renderer it warns that there is nothing to capture. 0, or -1 (logged).
int host_native_player_screenshot(void);
