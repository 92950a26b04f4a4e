// core/platform/dynlib.h: shared libraries loaded at run time.
#pragma once
#include <cstddef>

// Loads path with every symbol bound now and none made global (RTLD_NOW | RTLD_LOCAL). The
// handle, or null with the loader's message in err (when given).
void *plat_dl_open(const char *path, char *err, size_t err_size);
// The address of a symbol the library defines or pulls in, or null.
void *plat_dl_sym(void *handle, const char *name);
// Releases a handle from plat_dl_open; null does nothing.
void plat_dl_close(void *handle);
