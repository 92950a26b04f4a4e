// pace-dump's reader over arbitrary bytes: the header's sizes against the file, every record.
#include "tools/pace-dump/pace_dump.h"
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    char err[160];
    if (sink) pace_dump_format(data, size, sink, err, sizeof err);
    return 0;
}
