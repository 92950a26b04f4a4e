// library_bench [IMAGE]: the library's copy-and-hash of a disc image (700 MB of generated
// bytes when no image is given) against `cp` and against `sha256sum` of the same file, both in
// the page cache. Prints each time and the ingest's ratio to the slower of the two (goal: at
// most 1.0).
#include "core/disc/library.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double run(const std::vector<std::string> &argv)
{
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int main(int argc, char **argv)
{
    const std::string dir = fs::temp_directory_path() / ("library-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string image = argc > 1 ? argv[1] : dir + "/image.bin";
    if (argc <= 1) {
        FILE *f = fopen(image.c_str(), "wb");
        std::vector<unsigned char> block(1 << 20);
        for (int mb = 0; mb < 700; mb++) {
            for (size_t i = 0; i < block.size(); i++) block[i] = (unsigned char)(i * 31 + mb);
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }
    run({"cat", image}); // into the page cache
    double best_ingest = 1e9, best_cp = 1e9, best_sum = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        char hex[65];
        auto t0 = Clock::now();
        library_copy_disc(image.c_str(), (dir + "/copy-ingest.bin").c_str(), hex);
        best_ingest = std::min(best_ingest, std::chrono::duration<double>(Clock::now() - t0).count());
        best_cp = std::min(best_cp, run({"cp", image, dir + "/copy-cp.bin"}));
        best_sum = std::min(best_sum, run({"sha256sum", image}));
    }
    const double slower = std::max(best_cp, best_sum);
    printf("ingest (copy + SHA-256): %.3f s\ncp: %.3f s\nsha256sum: %.3f s\n", best_ingest, best_cp,
           best_sum);
    printf("ratio ingest / slower of cp and sha256sum: %.2f (goal at most 1.0)\n", best_ingest / slower);
    fs::remove_all(dir);
    return 0;
}
