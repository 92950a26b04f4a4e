// library_probe PATH: one ingest of PATH into the per-user library, with no task table (the
// copy runs inline).
#include "core/disc/library.h"
#include "core/host/base/paths.h"

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    paths_set_portable(0);
    LibraryRequest request = {};
    request.ingest = argv[1];
    LibraryChoice choice;
    return library_resolve_disc(&request, &choice) == 0 ? 0 : 1;
}
