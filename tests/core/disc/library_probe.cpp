// library_probe PATH: one ingest of PATH into the per-user library, screens off.
#include "core/disc/library.h"
#include "core/host/settings/cli.h"
#include "core/host/base/paths.h"
#include "core/host/app/splash.h"

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    paths_set_portable(0);
    splash_set_enabled(0);
    HostOptions o;
    cli_options_init(&o);
    o.ingest = argv[1];
    return library_resolve_disc(&o, nullptr, 0) == 0 ? 0 : 1;
}
