// core/platform/thread.cpp: pthread names.
#include "core/platform/thread.h"
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

// Thin wrappers over Linux calls that act on the calling thread; names pass through 16 bytes,
// terminator included.
long plat_thread_id(void) { return (long)syscall(SYS_gettid); }

void plat_set_thread_name(const char *name)
{
    char cut[16];
    strncpy(cut, name ? name : "", sizeof cut - 1);
    // strncpy writes no terminator when the name fills its 15 bytes.
    cut[sizeof cut - 1] = 0;
    pthread_setname_np(pthread_self(), cut);
}

void plat_thread_name(char out[16])
{
    if (pthread_getname_np(pthread_self(), out, 16) != 0) out[0] = 0;
}
