// bench/mods_build_bench.cpp: the mod build key of a 4 MiB source set (16 files of 256 KiB)
// against `sha256sum` of the same files in the same run (goal: at least 0.8 of its rate), and
// the build decision (key and cache check) for 32 up-to-date mods against a goal of 20 ms.
// Everything lives in a scratch folder under $TMPDIR (else /tmp), removed at the end.
#include "core/host/base/run_command.h"
#include "core/mods/mod_build.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string s_root, s_sdk;
static std::vector<std::string> s_sources;
static const int SOURCE_FILES = 16, SOURCE_BYTES = 256 << 10, UP_TO_DATE_MODS = 32;

// Writes exactly the given number of bytes of generated declarations, the last one cut where the
// size is reached. The same seed gives the same text on every run.
static void write_file(const std::string &path, size_t bytes, uint64_t seed)
{
    fs::create_directories(fs::path(path).parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    std::string text;
    // Xorshift never leaves zero, so the low bit is forced on; seeds 78 and 79 therefore give the
    // same text.
    uint64_t x = seed | 1;
    while (text.size() < bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        text += "int v" + std::to_string(x % 1000000) + ";\n";
    }
    fwrite(text.data(), 1, bytes, f);
    fclose(f);
}

static void setup(void)
{
    const char *tmp = getenv("TMPDIR");
    s_root = std::string(tmp && *tmp ? tmp : "/tmp") + "/tindrel-mods-bench";
    // Clears what an interrupted run left, old cache files included.
    fs::remove_all(s_root);
    s_sdk = s_root + "/program/sdk";
    fs::create_directories(s_sdk);
    fs::copy(std::string(TD_SOURCE_DIR) + "/sdk", s_sdk, fs::copy_options::recursive);
    mods_set_program_dir((s_root + "/program").c_str());
    for (int i = 0; i < SOURCE_FILES; i++) {
        const std::string p = s_root + "/big/src/f" + std::to_string(i) + ".c";
        write_file(p, SOURCE_BYTES, 77 + i);
        s_sources.push_back(p);
    }
    // Up-to-date mods: a source each, an object and the key's hash file beside it.
    for (int m = 0; m < UP_TO_DATE_MODS; m++) {
        const std::string dir = s_root + "/mods/m" + std::to_string(m);
        write_file(dir + "/src/main.c", 4096, 1000 + m);
        char key[65];
        // Taken after the source is written, since the key depends on it. A mod whose key fails
        // gets no cache files, and the decision benchmark then counts fewer than 32.
        if (mod_build_key(dir.c_str(), s_sdk.c_str(), key) != 0) continue;
        write_file(dir + "/.build/m" + std::to_string(m) + ".so", 64, 1);
        FILE *f = fopen((dir + "/.build/m" + std::to_string(m) + ".hash").c_str(), "wb");
        if (f) fprintf(f, "%s\n", key), fclose(f);
    }
}

static void BM_sha256sum(benchmark::State &state)
{
    // The list borrows the strings of s_sources, which must not change while it is in use; the
    // double dash stops a path from being read as an option.
    std::vector<const char *> argv = {"sha256sum", "--"};
    for (const std::string &s : s_sources) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    std::vector<char> out(8192);
    for (auto _ : state)
        if (win32_run_command_capture(argv.data(), out.data(), out.size()) != 0) {
            // SkipWithError doesn't leave the loop by itself, hence the break.
            state.SkipWithError("sha256sum failed");
            break;
        }
    state.SetBytesProcessed((int64_t)state.iterations() * SOURCE_FILES * SOURCE_BYTES);
}

static void BM_build_key(benchmark::State &state)
{
    char key[65];
    for (auto _ : state) {
        mod_build_key((s_root + "/big").c_str(), s_sdk.c_str(), key);
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * SOURCE_FILES * SOURCE_BYTES);
}

static void BM_decide_32_up_to_date(benchmark::State &state)
{
    // One iteration decides all 32 mods, key included, so its time compares directly with the 20
    // ms goal.
    for (auto _ : state) {
        int up = 0;
        for (int m = 0; m < UP_TO_DATE_MODS; m++) {
            const std::string dir = s_root + "/mods/m" + std::to_string(m);
            char key[65];
            if (mod_build_key(dir.c_str(), s_sdk.c_str(), key) == 0)
                up += mod_build_up_to_date(dir.c_str(), ("m" + std::to_string(m)).c_str(), key);
        }
        if (up != UP_TO_DATE_MODS) state.SkipWithError("a mod is not up to date");
    }
}

// The fixed 20 iterations and the real time become part of the benchmark names that main looks up,
// so change both together. Real time is needed because sha256sum works in a child process, whose
// CPU time would not be counted.
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_build_key)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_decide_32_up_to_date)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Failed runs stay out of the map, while the base class still prints them.
        for (const Run &r : runs)
            if (!r.error_occurred) real[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    setup();
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    fs::remove_all(s_root);
    // A run that failed or was filtered out has no entry, and operator[] then yields 0, which the
    // checks below use to skip its line.
    const double ref = keep.real["BM_sha256sum/iterations:20/real_time"];
    const double key = keep.real["BM_build_key/iterations:20/real_time"];
    const double decide = keep.real["BM_decide_32_up_to_date/iterations:20/real_time"];
    // Both handle the same bytes, so the inverse ratio of the times is the ratio of the rates: 10
    // ms for sha256sum against 12.5 ms for the key gives 0.80.
    if (ref > 0 && key > 0) printf("build key vs sha256sum: throughput ratio %.2f (goal >= 0.8)\n", ref / key);
    if (decide > 0) printf("build decision, 32 up-to-date mods: %.2f ms (goal < 20 ms)\n", decide);
    benchmark::Shutdown();
    return 0;
}
