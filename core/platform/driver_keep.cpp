// core/platform/driver_keep.cpp: sanitizer builds only. The GL and Vulkan drivers (and the LLVM
// inside them) are kept mapped when their loaders close them, so that the allocations they keep
// past the end of a run are reported with the driver's name, which the leak checker's
// suppressions (tests/support/lsan.supp) match; an unmapped driver's allocations would show as
// an unknown module that no suppression can name. Every other library closes as usual.
#if TD_SANITIZE
#include <cstring>
#include <dlfcn.h>
#include <link.h>

static const char *const KEPT[] = {"libvulkan_lvp", "libVkLayer_", "libGLX_mesa", "libEGL_mesa",
                                   "_dri.so",       "libgallium",  "libLLVM"};

extern "C" int dlclose(void *handle)
{
    static int (*const next)(void *) = (int (*)(void *))dlsym(RTLD_NEXT, "dlclose");
    struct link_map *map = nullptr;
    if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        for (const char *k : KEPT)
            if (strstr(map->l_name, k)) return 0;
    return next(handle);
}
#endif
