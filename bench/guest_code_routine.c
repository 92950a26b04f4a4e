/* bench/guest_code_routine.c: the CPU-bound guest routine of guest_code_bench, plain C as a game
 * would write it: a table filled from a generator, a shell sort, a checksum through a small
 * function with a switch, a byte pass. Built three ways: natively into the benchmark, and with
 * the demo's MIPS flags for qemu-mipsel and for PSXRecomp (the entry __start only there). */
#define WORDS (48u * 1024u)
#define BYTES (64u * 1024u)

static unsigned data[WORDS];
static unsigned char bytes[BYTES];
static unsigned seed;

static unsigned next(void)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 7;
}

__attribute__((noinline)) static unsigned mix(unsigned h, unsigned v)
{
    switch (v & 7u) {
    case 0: return h * 31u + v;
    case 1: return (h ^ v) + (h << 5);
    case 2: return h + (v >> 3);
    case 3: return h - v * 7u;
    case 4: return (h << 3) ^ (v + 1u);
    case 5: return h ^ (v * 13u);
    case 6: return h + v + 0x9E3779B9u;
    default: return (h >> 1) ^ v;
    }
}

__attribute__((noinline)) static void shell_sort(unsigned *a, unsigned n)
{
    static const unsigned gaps[] = {10961u, 4861u, 1750u, 701u, 301u, 132u, 57u, 23u, 10u, 4u, 1u};
    for (unsigned g = 0; g < sizeof gaps / sizeof gaps[0]; g++) {
        const unsigned gap = gaps[g];
        for (unsigned i = gap; i < n; i++) {
            const unsigned t = a[i];
            unsigned j = i;
            for (; j >= gap && a[j - gap] > t; j -= gap)
                a[j] = a[j - gap];
            a[j] = t;
        }
    }
}

__attribute__((noinline)) unsigned guest_code_routine(void)
{
    seed = 1u;
    for (unsigned i = 0; i < WORDS; i++)
        data[i] = next();
    for (unsigned i = 0; i < BYTES; i++)
        bytes[i] = (unsigned char)(next() >> 3);
    shell_sort(data, WORDS);
    unsigned h = 0;
    for (unsigned i = 0; i < WORDS; i++)
        h = mix(h, data[i]);
    unsigned short s1 = 1, s2 = 0;
    for (unsigned i = 0; i < BYTES; i++) {
        s1 = (unsigned short)(s1 + bytes[i]);
        s2 = (unsigned short)(s2 + s1);
        if (bytes[i] == 0x5Au)
            bytes[i] = (unsigned char)s2;
    }
    return h ^ ((unsigned)s2 << 16 | s1);
}

#ifdef __mips__
/* qemu-mipsel's entry: GUEST_ITERATIONS runs, then the last result on fd 1 and exit(0). */
__attribute__((section(".text.start"))) void __start(void)
{
    static unsigned result;
    for (int i = 0; i < GUEST_ITERATIONS; i++)
        result = guest_code_routine();
    register int v0 __asm__("$2") = 4004;
    register int a0 __asm__("$4") = 1;
    register const void *a1 __asm__("$5") = &result;
    register int a2 __asm__("$6") = 4;
    __asm__ volatile("syscall" : "+r"(v0) : "r"(a0), "r"(a1), "r"(a2) : "$3", "$7", "memory");
    register int e0 __asm__("$2") = 4001;
    register int e1 __asm__("$4") = 0;
    __asm__ volatile("syscall" : "+r"(e0) : "r"(e1) : "memory");
    for (;;) {}
}
#endif
