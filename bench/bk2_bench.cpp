// bk2_bench: a two-player movie of 216,000 rows (an hour of VBLs) written by the movie writer
// against Info-ZIP's `zip -6` of the same two texts (goal: at most 1.5x its time), and loaded by
// the movie reader against `unzip -p` of its input log read to the end and dropped, which is
// inflating alone (goal: at most 1.5x). Best of several runs each.
//   bk2_bench [FOLDER]      the files go to FOLDER (default $TMPDIR or /tmp)
#include "core/host/app/bk2.h"
#include "core/host/app/input.h"
#include "core/host/base/log.h"
#include "core/host/base/run_command.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static const int64_t ROWS = 216000;
static const int RUNS = 5;

static double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class F> static double best(F f)
{
    double b = 1e30;
    for (int i = 0; i < RUNS; i++) {
        const double t0 = now_s();
        f();
        b = std::min(b, now_s() - t0);
    }
    return b;
}

static void run(const std::vector<const char *> &argv)
{
    std::vector<const char *> v = argv;
    v.push_back(nullptr);
    char sink[2];
    if (win32_run_command(v.data(), sink, sizeof sink) != 0) {
        fprintf(stderr, "bk2_bench: %s failed\n", argv[0]);
        exit(1);
    }
}

int main(int argc, char **argv)
{
    tindrel_log_parse_levels("bk2:warn,bk2-record:warn");
    const char *tmp = getenv("TMPDIR");
    const std::string dir = (argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp")) + std::string("/bk2_bench");
    const std::string movie = dir + "/m.bk2", repack = dir + "/z.bk2";
    const char *mkdir_argv[] = {"mkdir", "-p", dir.c_str(), nullptr};
    win32_run_command_nocapture(mkdir_argv);

    // Both players press a changing pattern and move their sticks, as a played hour would.
    std::vector<PsxPadRecord> entries((size_t)ROWS * 4);
    for (int64_t i = 0; i < ROWS; i++)
        for (int p = 0; p < 2; p++) {
            PsxPadRecord &r = entries[(size_t)(i * 4 + p)];
            const uint32_t c = (uint32_t)(i / 7 + p * 13);
            r.buttons = (uint16_t)~(1u << (c % 16));
            for (int s = 0; s < 4; s++) r.sticks[s] = (uint8_t)(0x80 + (int)((c * (s + 3)) % 61) - 30);
            r.valid = 1;
        }

    const double write = best([&] {
        if (bk2_write(movie.c_str(), entries.data(), ROWS, 0) != 0) abort();
    });
    run({"unzip", "-o", "-q", movie.c_str(), "-d", dir.c_str()});
    const double zip6 = best([&] {
        remove(repack.c_str());
        run({"zip", "-q", "-6", "-j", repack.c_str(), (dir + "/Header.txt").c_str(),
             (dir + "/Input Log.txt").c_str(), (dir + "/SyncSettings.json").c_str()});
    });
    Bk2Movie m = {};
    const double load = best([&] {
        bk2_free(&m);
        if (bk2_load(movie.c_str(), &m) != 0 || m.frame_count != ROWS) abort();
    });
    bk2_free(&m);
    const double unzip_p = best([&] { run({"unzip", "-p", movie.c_str(), "Input Log.txt"}); });

    printf("bk2 write:  %.1f ms, zip -6 %.1f ms: %.2fx (goal <= 1.5x)\n", write * 1e3, zip6 * 1e3,
           write / zip6);
    printf("bk2 load:   %.1f ms, unzip -p %.1f ms: %.2fx (goal <= 1.5x)\n", load * 1e3,
           unzip_p * 1e3, load / unzip_p);
    const char *rm_argv[] = {"rm", "-rf", dir.c_str(), nullptr};
    win32_run_command_nocapture(rm_argv);
    return 0;
}
