// refcore/refx_standalone.cpp: the program services of refx_imports.h for users of RefCore
// outside the program (our tools and tests). The program links its own instead.
#include "refcore/refx_imports.h"
#include <cctype>
#include <cstring>

uint32_t tindrel_frame;

int screenshot_path_is_png(const char *path)
{
    if (!path) return 0;
    const size_t n = strlen(path);
    if (n < 4) return 0;
    const char *ext = path + n - 4;
    return ext[0] == '.' && tolower((unsigned char)ext[1]) == 'p' &&
           tolower((unsigned char)ext[2]) == 'n' && tolower((unsigned char)ext[3]) == 'g';
}
