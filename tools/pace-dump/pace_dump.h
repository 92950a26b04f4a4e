// tools/pace-dump/pace_dump.h: the text form of a "TDPL" pace log: the header's fields, the
// environment text, one line per record with its kind's name and fields, and a count per kind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Writes the dump of the log in data (size bytes) to out. 0 when the whole file was read;
// -1 with the reason in err when the header is unusable (nothing is written then) or the file
// ends inside a record (everything before it is written).
int pace_dump_format(const uint8_t *data, size_t size, FILE *out, char *err, size_t err_size);
