// core/platform/driver_keep.cpp: sanitizer builds only: what the leak check at exit needs of
// the outside drivers. The GL and Vulkan drivers (and the LLVM inside them) are kept mapped when
// their loaders close them, so that the allocations they keep past the end of a run are reported
// with the driver's name, which the leak checker's suppressions (tests/support/lsan.supp) match;
// an unmapped driver's allocations would show as an unknown module that no suppression can name.
// Every other library closes as usual. And the leak check leaves the drivers' dynamic TLS alone
// (below).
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
    // glibc declares the handle non-null, yet a caller may pass null (the real dlclose answers
    // it with an error): tested through a copy, which the declaration does not cover.
    void *const h = handle;
    if (h && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        for (const char *k : KEPT)
            if (strstr(map->l_name, k)) return 0;
    return next(handle);
}

// This toolchain's sanitizer runtime (GCC 12) takes a dynamic TLS block that malloc placed 16
// bytes into a page for one carrying a pre-2.25 glibc header: it reads the allocator's chunk
// header in front of the block as the block's start and size, and the leak check's tracer then
// dies scanning that range ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal
// error", exit 1) after a clean run. Which block lands there depends on the order of the
// threads' allocations, so a loaded machine meets it now and then. Dynamic TLS is only that of
// libraries loaded at run time: LLVM under the GL driver, the Vulkan layers; the game module and
// the mods hold none, so the leak check loses no root of ours. LSAN_OPTIONS still overrides.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options(void)
{
    return "intercept_tls_get_addr=0";
}
#endif
