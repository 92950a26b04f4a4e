// The README's "Playing" section shows rows of the program's own --keys-report: each run of
// lines between its "..." marks must stand in the report as it is, in the README's order, so
// a changed binding, description or column fails here instead of leaving the README behind.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char BEGIN[] = "<!-- readme_keys_test: the block below is the program's own report -->";
const char END[] = "<!-- /readme_keys_test -->";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The README's block as runs of report lines (the code block's four-space indent taken off),
// split at the "..." lines.
std::vector<std::vector<std::string>> readme_runs(const std::string &readme)
{
    std::vector<std::vector<std::string>> runs(1);
    const size_t begin = readme.find(BEGIN), end = readme.find(END);
    EXPECT_NE(begin, std::string::npos) << "README.md has no report block";
    EXPECT_NE(end, std::string::npos) << "README.md's report block has no end";
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    const size_t from = readme.find('\n', begin) + 1;
    for (const std::string &line : lines_of(readme.substr(from, end - from))) {
        if (line == "    ...") {
            if (!runs.back().empty()) runs.emplace_back();
            continue;
        }
        EXPECT_TRUE(line.empty() || line.compare(0, 4, "    ") == 0)
            << "not a line of the indented block: " << line;
        runs.back().push_back(line.empty() ? line : line.substr(4));
    }
    if (runs.back().empty()) runs.pop_back();
    return runs;
}

TEST(ReadmeKeys, ThePlayingSectionShowsTheKeysReport)
{
    const std::string readme = test_read_file(test_source_dir() + "/README.md");
    const std::vector<std::vector<std::string>> runs = readme_runs(readme);
    ASSERT_FALSE(runs.empty());

    const std::string home = test_make_dir("readme-keys");
    const std::string mods = test_make_dir("readme-keys-mods");
    const RunResult r = run_program(home, {"--no-config", "--mods-dir", mods, "--keys-report"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> report = lines_of(r.output);

    size_t at = 0;
    for (const auto &run : runs) {
        size_t found = std::string::npos;
        for (size_t i = at; i + run.size() <= report.size() && found == std::string::npos; i++) {
            size_t k = 0;
            while (k < run.size() && report[i + k] == run[k]) k++;
            if (k == run.size()) found = i;
        }
        std::string shown;
        for (const std::string &line : run) shown += line + "\n";
        ASSERT_NE(found, std::string::npos)
            << "README.md shows these lines, but the report (after line " << at
            << ") does not have them so:\n"
            << shown << "\nthe report:\n"
            << r.output;
        at = found + run.size();
    }
}

} // namespace
