// bench/sha256_bench.cpp: SHA-256 of a 1 GiB file in the page cache, against sha256sum on the
// same file in the same run. Prints each engine's throughput as a ratio to sha256sum's (goal:
// at least 1.0). The file goes to $TMPDIR (else /tmp) and is removed at the end.
#include "core/host/base/run_command.h"
#include "core/host/base/sha256.h"
#include "core/host/base/sha256_internal.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Writes a file of pseudo-random data, then times three ways of hashing it: the sha256sum command,
// the hash code as selected by default, and the same code forced to its portable path. The hashing
// functions share the file through s_path, so make_file must succeed before any benchmark runs.
// Keep stores each real time under the benchmark's full name, and main divides those times after
// the run.
static const size_t FILE_BYTES = (size_t)1 << 30;
static std::string s_path;

static int make_file(void)
{
    // An empty TMPDIR counts as unset.
    const char *tmp = getenv("TMPDIR");
    s_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tindrel-sha256-bench.bin";
    FILE *f = fopen(s_path.c_str(), "wb");
    if (!f) return -1;
    // 131,072 words make a 1 MiB chunk, so 1,024 writes fill the file exactly.
    std::vector<uint64_t> chunk((1 << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < FILE_BYTES; done += chunk.size() * 8) {
        for (auto &w : chunk) {
            // A xorshift step never reaches zero from a nonzero seed, and the fixed seed gives the
            // same bytes on every run.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        if (fwrite(chunk.data(), 8, chunk.size(), f) != chunk.size()) {
            fclose(f);
            return -1;
        }
    }
    // Buffered data may only reach the disk here, so a failed close counts as a failed write.
    return fclose(f) == 0 ? 0 : -1;
}

static void hash_file(benchmark::State &state, int portable)
{
    // This setting outlives the call, hence the reset to 0 after the loop, which the error break
    // also reaches.
    sha256_force_portable(portable);
    std::vector<unsigned char> buf(1 << 20);
    for (auto _ : state) {
        FILE *f = fopen(s_path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("cannot open the file");
            break;
        }
        Sha256Ctx ctx;
        sha256_init(&ctx);
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) sha256_update(&ctx, buf.data(), n);
        fclose(f);
        uint8_t d[32];
        sha256_final(&ctx, d);
        benchmark::DoNotOptimize(d);
    }
    sha256_force_portable(0);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)FILE_BYTES);
}

static void BM_sha256sum(benchmark::State &state)
{
    // The "--" stops a path that begins with a dash from being read as an option.
    const char *argv[] = {"sha256sum", "--", s_path.c_str(), nullptr};
    char out[256];
    for (auto _ : state) {
        if (win32_run_command_capture(argv, out, sizeof out) != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)FILE_BYTES);
}
static void BM_sha256_selected(benchmark::State &state) { hash_file(state, 0); }
static void BM_sha256_portable(benchmark::State &state) { hash_file(state, 1); }

// Hashing happens in a child process, so real time is what counts. Iterations(3) and UseRealTime
// also add "/iterations:3/real_time" to the name that main looks up, so the two must change
// together.
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_sha256_selected)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_sha256_portable)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratios.
class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Failed runs stay out of the map, so their lookup gives 0 and main prints no ratio.
        for (const Run &r : runs)
            if (!r.error_occurred) real[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (make_file() != 0) {
        fprintf(stderr, "sha256_bench: cannot write %s\n", s_path.c_str());
        return 1;
    }
    const char *warm[] = {"cat", s_path.c_str(), nullptr};
    char sink[2];
    win32_run_command_capture(warm, sink, sizeof sink); // into the page cache
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    remove(s_path.c_str());
    const double ref = keep.real["BM_sha256sum/iterations:3/real_time"];
    printf("sha256: the CPU's SHA extensions are %s\n",
           sha256_shani_available() ? "present" : "absent (selected = portable)");
    for (const char *name : {"BM_sha256_selected", "BM_sha256_portable"}) {
        const double t = keep.real[std::string(name) + "/iterations:3/real_time"];
        // Time for the same bytes is inverse to throughput: 600 ms for sha256sum against 500 ms
        // here prints 1.20. Adding 3 to name skips "BM_".
        if (ref > 0 && t > 0)
            printf("%s vs sha256sum: throughput ratio %.2f (goal >= 1.0)\n", name + 3, ref / t);
    }
    benchmark::Shutdown();
    return 0;
}
