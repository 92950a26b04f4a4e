// core/platform/thread.cpp: pthread names.
#include "core/platform/thread.h"
#include <cstring>
#include <pthread.h>

void plat_set_thread_name(const char *name)
{
    char cut[16];
    strncpy(cut, name ? name : "", sizeof cut - 1);
    cut[sizeof cut - 1] = 0;
    pthread_setname_np(pthread_self(), cut);
}
