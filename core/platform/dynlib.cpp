// core/platform/dynlib.cpp: see dynlib.h.
#include "core/platform/dynlib.h"
#include <cstdio>
#include <dlfcn.h>

void *plat_dl_open(const char *path, char *err, size_t err_size)
{
    // Reading dlerror() also clears it, so a message left by an earlier loader call is gone before
    // this load.
    dlerror();
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h && err && err_size) {
        const char *e = dlerror();
        snprintf(err, err_size, "%s", e ? e : "unknown error");
    }
    return h;
}

// In glibc a null handle is RTLD_DEFAULT, so without the test dlsym would search the program's
// global symbols.
void *plat_dl_sym(void *handle, const char *name) { return handle ? dlsym(handle, name) : nullptr; }

void plat_dl_close(void *handle)
{
    if (handle) dlclose(handle);
}
