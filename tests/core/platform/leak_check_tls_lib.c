/* A library with dynamic TLS of its own, as LLVM under the GL driver has. */
__thread char leak_check_tls_block[40];

char *leak_check_tls_touch(void)
{
    leak_check_tls_block[0] = 1;
    return leak_check_tls_block;
}
