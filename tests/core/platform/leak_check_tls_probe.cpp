// leak_check_tls_probe LIB: loads LIB (a library with dynamic TLS), starts threads that touch its
// TLS until one gets its block 16 bytes into a page, keeps that thread alive and exits, so the
// sanitizer build's leak check walks a thread holding such a block. Prints the block's address;
// exit 0, or 2 when the library cannot be loaded or no block landed there.
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <future>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
    void *lib = argc == 2 ? dlopen(argv[1], RTLD_NOW) : nullptr;
    typedef char *(*TouchFn)(void);
    const TouchFn touch = lib ? (TouchFn)dlsym(lib, "leak_check_tls_touch") : nullptr;
    if (!touch) {
        fprintf(stderr, "leak_check_tls_probe: cannot load %s\n", argc == 2 ? argv[1] : "(none)");
        return 2;
    }
    for (int i = 0; i < 8192; i++) {
        std::promise<uintptr_t> at;
        std::future<uintptr_t> got = at.get_future();
        std::thread t([&at, touch] {
            const uintptr_t block = (uintptr_t)touch();
            at.set_value(block);
            if (block % 4096 != 16) return;
            for (;;) pause(); // alive, holding the block, until the process ends
        });
        const uintptr_t block = got.get();
        if (block % 4096 == 16) {
            t.detach();
            printf("thread %d holds the TLS block at %#lx\n", i, (unsigned long)block);
            fflush(stdout);
            return 0;
        }
        t.join();
    }
    fprintf(stderr, "leak_check_tls_probe: no TLS block landed 16 bytes into a page\n");
    return 2;
}
