// disc_cache_bench: how fast the disc cache loads a 700 MB image that is in the page cache,
// against `cat image > /dev/null` on the same file, best of three runs each. The cache exists
// once per process, so each of its runs is a child process of this program.
// The two do different work, so their ratio moves with the machine: cat copies every byte out
// of the page cache (bound by memory bandwidth), the cache maps the page cache's pages into its
// memory without a copy (bound by the kernel's page mapping). The bench measures both bounds in
// the same run (a memcpy of the same size, the cache's time per 4 KiB page) and how much of the
// image the page cache held, so the figure can be read on any machine.
//   disc_cache_bench [IMAGE]      without IMAGE a 700 MB image is made in $TMPDIR and removed
#include "core/disc/disc_cache.h"
#include "core/host/base/log.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/mman.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
extern char **environ;

static const uint64_t IMAGE_BYTES = 700ull * 1000 * 1000;

static double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs argv with stdout to out_fd (or /dev/null when -1); returns the exit status.
static int run(const std::vector<std::string> &args, int out_fd)
{
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static double time_cat(const std::string &image)
{
    const double t0 = now_s();
    if (run({"/bin/cat", image}, -1) != 0) return -1;
    return now_s() - t0;
}

// Child: opens the cache and prints the seconds from the open call to the loader's end.
static int child(const char *image)
{
    tindrel_log_configure(TD_LOG_PLAIN, "cd:warn,boot:warn");
    const double t0 = now_s();
    if (disc_cache_open(image) != 1) return 1;
    int64_t fill_ns = 0;
    while (disc_cache_stats(nullptr, nullptr, nullptr, &fill_ns), fill_ns == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    printf("%.6f\n", now_s() - t0);
    disc_cache_stop();
    return 0;
}

static double time_cache(const std::string &self, const std::string &image)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const int rc = run({self, "--child", image}, fds[1]);
    close(fds[1]);
    char buf[64] = {0};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    return rc == 0 && n > 0 ? atof(buf) : -1;
}

// The share of the file's pages the page cache holds now, 0..1 (-1 when it cannot be told).
static double resident_share(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::error_code ec;
    const size_t size = (size_t)fs::file_size(path, ec);
    void *map = ec || size == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return -1;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), pages = (size_t)(size + page - 1) / page;
    std::vector<unsigned char> in(pages);
    double share = -1;
    if (mincore(map, size, in.data()) == 0) {
        size_t held = 0;
        for (unsigned char v : in) held += v & 1;
        share = (double)held / (double)pages;
    }
    munmap(map, size);
    return share;
}

// Seconds to copy bytes of memory, already faulted in, through a 128 KiB buffer (the size of
// cat's reads, which stays in the processor's cache), best of three: cat's work without the
// kernel, bound by how fast memory is read on this machine now.
static double time_copy_out(size_t bytes)
{
    const size_t step = 128 * 1024;
    std::vector<char> from(bytes, 1), to(step, 2);
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        const double t0 = now_s();
        for (size_t at = 0; at < bytes; at += step)
            memcpy(to.data(), from.data() + at, std::min(step, bytes - at));
        best = std::min(best, now_s() - t0);
        from[(size_t)i] = to[(size_t)i + 1]; // keeps the copies from being dropped
    }
    return best;
}

static bool make_image(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 131 + 7);
    for (uint64_t at = 0; at < IMAGE_BYTES; at += block.size()) {
        const size_t n = (size_t)std::min<uint64_t>(block.size(), IMAGE_BYTES - at);
        if (fwrite(block.data(), 1, n, f) != n) {
            fclose(f);
            return false;
        }
    }
    return fclose(f) == 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return child(argv[2]);
    std::string image = argc > 1 ? argv[1] : "";
    std::string made;
    if (image.empty()) {
        made = (fs::temp_directory_path() / ("disc_cache_bench-" + std::to_string(getpid()) +
                                             ".bin")).string();
        if (!make_image(made)) {
            fprintf(stderr, "disc_cache_bench: cannot write %s\n", made.c_str());
            return 1;
        }
        image = made;
    }
    std::error_code ec;
    const double mb = (double)fs::file_size(image, ec) / 1e6;
    time_cat(image); // brings the image into the page cache
    const double held = resident_share(image);
    double cat_best = 1e9, cache_best = 1e9;
    for (int i = 0; i < 3; i++) {
        const double c = time_cat(image), d = time_cache(argv[0], image);
        if (c < 0 || d < 0) {
            fprintf(stderr, "disc_cache_bench: a run failed\n");
            if (!made.empty()) fs::remove(made, ec);
            return 1;
        }
        cat_best = std::min(cat_best, c);
        cache_best = std::min(cache_best, d);
    }
    const double held_after = resident_share(image);
    if (!made.empty()) fs::remove(made, ec);
    const double copy_s = time_copy_out((size_t)(mb * 1e6));
    const double pages = mb * 1e6 / 4096.0;
    printf("disc cache load: %.0f MB in %.3f s (%.0f MB/s)\n", mb, cache_best, mb / cache_best);
    printf("cat > /dev/null: %.0f MB in %.3f s (%.0f MB/s)\n", mb, cat_best, mb / cat_best);
    printf("ratio (disc cache / cat throughput): %.2f (goal >= 1.50)\n", cat_best / cache_best);
    printf("what bounds them on this machine now:\n");
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        double load = 0;
        if (fscanf(f, "%lf", &load) == 1)
            printf("  load: %.1f runnable over the last minute on %ld processor(s) (both share "
                   "memory bandwidth and the kernel with it)\n", load, sysconf(_SC_NPROCESSORS_ONLN));
        fclose(f);
    }
    if (held >= 0)
        printf("  page cache: %.1f %% of the image resident before the runs, %.1f %% after "
               "(below 100 %% both read the disk)\n", held * 100, held_after * 100);
    printf("  memory read: %.0f MB/s (%.0f MB copied through a 128 KiB buffer, best of 3); cat "
           "reaches %.0f %% of it: it copies every byte, bound by memory bandwidth\n",
           mb / copy_s, mb, copy_s / cat_best * 100);
    printf("  page mapping: the cache takes %.0f ns a 4 KiB page (%.0f pages): no copy, bound by "
           "the kernel mapping the page cache's pages\n", cache_best * 1e9 / pages, pages);
    return 0;
}
